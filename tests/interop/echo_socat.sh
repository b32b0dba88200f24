#!/bin/bash
# The echo and discard services against the kernel's sockets over a TAP
# device: UDP echo answers two clients from two addresses, each at its own;
# 1 MB over a TCP echo connection comes back byte for byte, and a second
# connection is served after the first; discard takes 1 MB and sends
# nothing back. The TCP client reads before it closes: the stack answers a
# half-close with its own FIN.
. "$KIWA_INTEROP_LIB"
need socat
make_tap tap0 10.9.0.1/24
ip addr add 10.9.0.3/24 dev tap0
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0" "ECHO.DAEMON = 1" "DISCARD.DAEMON = 1"
export KIWA_PKTDRV=tap:tap0 KIWANO_CFG=$PWD
"$BUILD/interop/poll_for" 60 >stack.out 2>&1 &
sp=$!
wait_until 15 grep -q '^up' stack.out || fail "the stack did not start: $(cat stack.out)"

for from in 10.9.0.1 10.9.0.3; do
  echo "hello from $from" >u.$from
  timeout 10 socat -T 2 - UDP4:10.9.0.2:7,bind=$from <u.$from >back.$from || fail "UDP echo from $from failed"
  cmp -s u.$from back.$from || fail "UDP echo to $from: '$(cat back.$from)'"
done
pass "UDP echo answers 10.9.0.1 and then 10.9.0.3, each at its own address"

head -c 1000000 /dev/urandom >data
for n in 1 2; do
  timeout 60 /usr/bin/python3 "$SRC/tests/interop/echo_client.py" 10.9.0.1 10.9.0.2 7 data 1000000 back$n ||
    fail "TCP echo connection $n failed"
  cmp -s data back$n || fail "TCP echo connection $n: $(stat -c %s back$n) bytes came back, not the same"
  sleep 1   # the service listens again at its daemon's next run, within 500 ms
done
pass "1 MB over TCP echo byte-exact, then a second connection the same"
sleep 1

timeout 60 /usr/bin/python3 "$SRC/tests/interop/echo_client.py" 10.9.0.1 10.9.0.2 9 data 1 dback ||
  fail "TCP discard connection failed"
[ ! -s dback ] || fail "discard sent $(stat -c %s dback) bytes back"
kill -0 $sp || fail "the stack ended: $(cat stack.out)"
pass "discard took 1 MB and sent nothing back"
kill $sp
