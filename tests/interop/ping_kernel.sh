#!/bin/bash
# ping against the Linux kernel over a TAP device: five requests, five
# replies, the program's own lines and exit status 1 (a reply arrived).
. "$KIWA_INTEROP_LIB"
make_tap tap0 10.9.0.1/24
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0"
export KIWA_PKTDRV=tap:tap0

timeout 60 "$BUILD/programs/ping/ping" -c 5 10.9.0.1 >out.txt 2>err.txt
rc=$?
cat out.txt
[ $rc = 1 ] || fail "exit status $rc, want 1 (stderr: $(cat err.txt))"
grep -qx "pinging 5 times once every 1.000s" out.txt || fail "no 'pinging 5 times' line"
for n in 1 2 3 4 5; do
  grep -q "^sent PING # $n PING receipt # $n : response time [0-9]*\.[0-9][0-9][0-9] seconds" out.txt \
    || fail "request $n: no in-order receipt line"
done
grep -qx "Ping Statistics" out.txt || fail "no statistics heading"
grep -qx "  Sent        : 5" out.txt || fail "sent count"
grep -qx "  Received    : 5" out.txt || fail "received count"
grep -qx "  Success     : 100.0 %" out.txt || fail "success line"
grep -q "^  Average RTT : [0-9]\.[0-9][0-9][0-9] sec$" out.txt || fail "average line"
grep -q "^  Std Dev     : [0-9]\.[0-9][0-9][0-9] sec$" out.txt || fail "deviation line"
pass "5 of 5 replies from the kernel"
