#!/bin/bash
# While our ping runs, the stack answers the kernel's own echo requests.
. "$KIWA_INTEROP_LIB"
need ping
make_tap tap0 10.9.0.1/24
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0"
export KIWA_PKTDRV=tap:tap0

timeout 60 "$BUILD/programs/ping/ping" -c 12 -w 0.5 10.9.0.1 >ours.txt 2>&1 &
ours=$!
wait_until 20 grep -q "PING receipt # 1" ours.txt || fail "our ping never got going: $(cat ours.txt)"
ping -n -c 3 -i 0.5 -W 2 10.9.0.2 >kernel.txt 2>&1
krc=$?
cat kernel.txt
wait $ours
orc=$?
[ $krc = 0 ] || fail "the kernel's ping got no answer (status $krc)"
grep -q "3 packets transmitted, 3 received" kernel.txt || fail "not all three answered"
[ $orc = 1 ] || fail "our ping ended with status $orc"
grep -qx "  Received    : 12" ours.txt || fail "our ping lost replies meanwhile"
pass "the kernel's ping was answered while ours ran"
