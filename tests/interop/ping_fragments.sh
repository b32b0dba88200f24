#!/bin/bash
# A request too large for one frame goes out as fragments that the kernel
# reassembles and answers; its fragmented replies are reassembled here.
. "$KIWA_INTEROP_LIB"
make_tap tap0 10.9.0.1/24
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0"
export KIWA_PKTDRV=tap:tap0

reasm0=$(snmp Ip ReasmOKs); echo0=$(snmp Icmp InEchos); rep0=$(snmp Icmp OutEchoReps)
timeout 60 "$BUILD/programs/ping/ping" -f -c 3 10.9.0.1 4000 >out.txt 2>&1
rc=$?
cat out.txt
reasm=$(( $(snmp Ip ReasmOKs) - reasm0 ))
echos=$(( $(snmp Icmp InEchos) - echo0 ))
reps=$(( $(snmp Icmp OutEchoReps) - rep0 ))
echo "kernel: $reasm reassembled, $echos echo requests, $reps echo replies"
grep -qx "  Sent        : 3" out.txt || fail "sent count (status $rc)"
grep -qx "  Received    : 3" out.txt || fail "our ping got no reassembled replies (status $rc)"
[ $rc = 1 ] || fail "exit status $rc, want 1 (a reply arrived)"
[ "$reasm" = 3 ] || fail "the kernel reassembled $reasm datagrams, want 3"
[ "$echos" = 3 ] || fail "the kernel saw $echos echo requests, want 3"
[ "$reps" = 3 ] || fail "the kernel answered $reps, want 3"
pass "three 4000-byte requests reassembled and answered by the kernel, its replies reassembled here"
