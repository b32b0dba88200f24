#!/bin/bash
# The resolver against dnsmasq over a TAP device: A, AAAA and CNAME records of
# a test zone, the domain suffix search, and a name that does not exist.
. "$KIWA_INTEROP_LIB"
need dnsmasq
make_tap tap0 10.9.0.1/24
dnsmasq --keep-in-foreground --no-resolv --no-hosts --bind-interfaces --listen-address=10.9.0.1 \
  --user=root --pid-file= --local=/kiwa.test/ \
  --host-record=www.kiwa.test,10.9.0.1,fd00:9::1 --cname=alias.kiwa.test,www.kiwa.test \
  --log-queries --log-facility="$PWD/dnsmasq.log" &
dp=$!
wait_until 10 grep -q "started" dnsmasq.log || fail "dnsmasq did not start: $(cat dnsmasq.log 2>&1)"
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0" "NAMESERVER = 10.9.0.1" \
  "DOMAIN.SUFFIX = kiwa.test" "DOMAIN.TIMEOUT = 10"
export KIWA_PKTDRV=tap:tap0
probe="$BUILD/interop/udpprobe"

# expect WANT ARGS...: the probe's output line must be WANT.
expect() {
  local want=$1; shift
  local got
  got=$(timeout 30 "$probe" "$@" 2>&1 | tr -d '\r' | tail -1)
  [ "$got" = "$want" ] || fail "$*: got '$got', want '$want' (log: $(tail -5 dnsmasq.log))"
}

expect "10.9.0.1" resolve www.kiwa.test
expect "10.9.0.1 cname www.kiwa.test" resolve alias.kiwa.test
expect "10.9.0.1" resolve www
expect "FD00:9::1" resolve6 www.kiwa.test
expect "Name not found" resolve nope.kiwa.test
# ping takes host names through the resolver.
ping="$BUILD/programs/ping/ping"
timeout 30 "$ping" -c 2 www.kiwa.test >ping.out 2>&1
rc=$?
[ $rc = 1 ] || fail "ping www.kiwa.test: status $rc: $(cat ping.out)"
tr -d '\r' <ping.out | grep -q "^Resolving \`www.kiwa.test'...\[10.9.0.1\]$" || fail "no resolving line: $(cat ping.out)"
grep -q "  Received    : 2" ping.out || fail "no replies: $(cat ping.out)"
timeout 30 "$ping" -c 1 nope.kiwa.test >ping.out 2>&1
rc=$?
[ $rc = 3 ] || fail "ping nope.kiwa.test: status $rc, want 3: $(cat ping.out)"
[ "$(tr -d '\r' <ping.out | grep -v '^Warning')" = "Resolving \`nope.kiwa.test'...Name not found" ] \
  || fail "missing name: $(cat ping.out)"

grep -q "query\[A\] www.kiwa.test from 10.9.0.2" dnsmasq.log || fail "dnsmasq saw no query from the stack"
kill $dp
pass "A, AAAA and CNAME answers, the suffix search, a missing name, ping by name"
