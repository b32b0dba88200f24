#!/bin/bash
# Host lookups against dnsmasq over a TAP device: names and addresses both
# ways for IPv4 and IPv6, answers kept in the host cache (dnsmasq sees each
# question once), an address DNS has no name for remembered as "*unknown*",
# and DYNAMIC_HOST naming the host in stackshow's report.
. "$KIWA_INTEROP_LIB"
need dnsmasq
make_tap tap0 10.9.0.1/24
# --local-ttl: dnsmasq's own default of 0 would make the answers permanent here.
dnsmasq --keep-in-foreground --no-resolv --no-hosts --bind-interfaces --listen-address=10.9.0.1 \
  --user=root --pid-file= --local=/kiwa.test/ --local=/0.9.10.in-addr.arpa/ --local-ttl=300 \
  --host-record=www.kiwa.test,10.9.0.1,fd00:9::1 --host-record=station.kiwa.test,10.9.0.2 \
  --ptr-record=5.0.9.10.in-addr.arpa,ptr-only.kiwa.test \
  --log-queries --log-facility="$PWD/dnsmasq.log" &
dp=$!
wait_until 10 grep -q "started" dnsmasq.log || fail "dnsmasq did not start: $(cat dnsmasq.log 2>&1)"
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0" "GATEWAY = 10.9.0.1" \
  "NAMESERVER = 10.9.0.1" "DOMAIN.SUFFIX = kiwa.test" "DOMAIN.TIMEOUT = 10"
export KIWA_PKTDRV=tap:tap0
probe="$BUILD/interop/nameprobe"

# expect WANT ARGS...: the probe's lines must be WANT.
expect() {
  local want=$1; shift
  local got
  got=$(timeout 60 "$probe" "$@" 2>&1 | tr -d '\r' | grep -v '^Warning')
  [ "$got" = "$want" ] || fail "$*: got '$got', want '$want' (log: $(tail -5 dnsmasq.log))"
}
# asked N TYPE NAME: dnsmasq saw the question N times (its log is written
# a moment after the answer).
asked() {
  local n
  wait_until 5 sh -c "[ \$(grep -c 'query\[$2\] $3 from 10.9.0.2' dnsmasq.log) -ge $1 ]"
  n=$(grep -c "query\[$2\] $3 from 10.9.0.2" dnsmasq.log)
  [ "$n" = "$1" ] || fail "dnsmasq saw $2 $3 $n times, want $1: $(grep query dnsmasq.log)"
}

expect "www.kiwa.test 10.9.0.1 www.kiwa.test
www.kiwa.test 10.9.0.1 www.kiwa.test
station 10.9.0.2 station" byname www.kiwa.test www.kiwa.test station
asked 1 A www.kiwa.test
asked 1 A station.kiwa.test

expect "nope.kiwa.test failed
nope.kiwa.test failed" byname nope.kiwa.test nope.kiwa.test
asked 1 A nope.kiwa.test

expect "10.9.0.1 www.kiwa.test
10.9.0.1 www.kiwa.test
10.9.0.5 ptr-only.kiwa.test
10.9.0.77 failed
10.9.0.77 *unknown*" byaddr 10.9.0.1 10.9.0.1 10.9.0.5 10.9.0.77 10.9.0.77
asked 1 PTR 1.0.9.10.in-addr.arpa
asked 1 PTR 77.0.9.10.in-addr.arpa
grep -q "77.0.9.10.in-addr.arpa is NXDOMAIN" dnsmasq.log || fail "no NXDOMAIN for 10.9.0.77: $(tail dnsmasq.log)"

expect "www.kiwa.test FD00:9::1 www.kiwa.test" byname6 www.kiwa.test
asked 1 AAAA www.kiwa.test
expect "fd00:9::1 www.kiwa.test" byaddr6 fd00:9::1
asked 1 PTR 1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.9.0.0.0.0.0.d.f.ip6.arpa

# DYNAMIC_HOST: the start-up names the host by what DNS calls its address.
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0" "GATEWAY = 10.9.0.1" \
  "NAMESERVER = 10.9.0.1" "DOMAIN.TIMEOUT = 10" "DYNAMIC_HOST = 1"
out=$(KIWA_ROOT=. timeout 60 "$BUILD/programs/stackshow/stackshow" </dev/null) || fail "stackshow failed: $out"
grep -qx "Host name        : station.kiwa.test" <<<"$out" || fail "host not named: $out"
grep -qx "Domain name      : kiwa.test" <<<"$out" || fail "domain not named: $out"
grep -q "Cannot reverse resolve" <<<"$out" && fail "the start-up says it found no name: $out"
asked 1 PTR 2.0.9.10.in-addr.arpa
kill $dp
pass "names and addresses both ways for IPv4 and IPv6, cached; *unknown* after NXDOMAIN; DYNAMIC_HOST names the host"
