#!/bin/bash
# Another host on the link claims the stack's address with a gratuitous ARP
# request and reply: the stack never caches its own address for that host,
# and at debug level 1 it traces the conflict.
. "$KIWA_INTEROP_LIB"
OUR=10.9.5.2
THIEF=02:66:66:66:66:66
make_tap ga0 10.9.5.1/24
write_cfg KIWANO.CFG "MY_IP = $OUR" "NETMASK = 255.255.255.0" "DEBUG = 1"
KIWA_PKTDRV=tap:ga0 timeout 60 "$BUILD/interop/arp_peer" serve 4 >stack.out 2>&1 &
stack=$!
wait_until 10 ping -c 1 -W 1 $OUR || fail "the kernel never reached the stack: $(cat stack.out)"
/usr/bin/python3 "$SRC/tests/interop/blind_peer.py" garp ga0 $OUR $THIEF || fail "could not forge"
# the kernel still reaches the stack at its own hardware address
ping -c 2 -W 1 $OUR >/dev/null || fail "the stack stopped answering after the claim"
wait $stack || fail "the stack ended badly: $(cat stack.out)"
grep -q "Address conflict from $OUR ($THIEF)" stack.out || fail "no conflict traced: $(cat stack.out)"
! grep -q "^cached $OUR " stack.out || fail "our own address was cached: $(grep ^cached stack.out)"
grep -q "^cached 10.9.5.1 " stack.out || fail "the kernel's entry is missing: $(cat stack.out)"
pass "a gratuitous claim of our address is traced and never cached"
