#!/bin/bash
# International names against dnsmasq over a TAP device: a name typed in the
# DOS code page is asked in its ASCII-compatible form, and a canonical name in
# that form comes back in the code page.
. "$KIWA_INTEROP_LIB"
need dnsmasq
make_tap tap0 10.9.0.1/24
dnsmasq --keep-in-foreground --no-resolv --no-hosts --bind-interfaces --listen-address=10.9.0.1 \
  --user=root --pid-file= --local=/kiwa.test/ \
  --host-record=xn--bcher-kva.kiwa.test,10.9.0.7 --cname=alias.kiwa.test,xn--bcher-kva.kiwa.test \
  --log-queries --log-facility="$PWD/dnsmasq.log" &
dp=$!
wait_until 10 grep -q "started" dnsmasq.log || fail "dnsmasq did not start: $(cat dnsmasq.log 2>&1)"
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0" "NAMESERVER = 10.9.0.1" \
  "DOMAIN.TIMEOUT = 10"
export KIWA_PKTDRV=tap:tap0
probe="$BUILD/interop/udpprobe"

# expect PAGE WANT NAME: with the code page active, the probe's line for NAME.
expect() {
  local got
  got=$(KIWA_CODE_PAGE=$1 timeout 30 "$probe" resolve "$3" 2>&1 | tr -d '\r' | tail -1)
  [ "$got" = "$2" ] || fail "CP$1 $3: got '$got', want '$2' (log: $(tail -5 dnsmasq.log))"
}

# u-umlaut is 0x81 in both pages.
for page in 850 437; do
  expect $page "10.9.0.7" $'b\x81cher.kiwa.test'
  expect $page $'10.9.0.7 cname b\x81cher.kiwa.test' alias.kiwa.test
done
grep -c "query\[A\] xn--bcher-kva.kiwa.test from 10.9.0.2" dnsmasq.log | grep -qx 2 \
  || fail "dnsmasq was not asked the ACE form twice: $(grep query dnsmasq.log)"
# Code page 1252 has no character at 0x81: nothing is asked.
expect 1252 "IDNA convertion failed" $'b\x81cher.kiwa.test'
grep -q "query\[A\] b" dnsmasq.log && fail "a name that did not convert was asked: $(grep query dnsmasq.log)"
kill $dp
pass "CP850 and CP437 names asked in ACE form, canonical names shown in the code page, CP1252 refuses 0x81"
