#!/bin/bash
# On the default user-mode network the virtual gateway answers. This runs in
# the runner's own network namespace, so nothing leaves the machine.
. "$KIWA_INTEROP_LIB"
write_cfg KIWANO.CFG "MY_IP = 10.0.2.15" "NETMASK = 255.255.255.0" "GATEWAY = 10.0.2.2"
unset KIWA_PKTDRV

timeout 60 "$BUILD/programs/ping/ping" -c 3 10.0.2.2 >out.txt 2>err.txt
rc=$?
cat out.txt
[ $rc = 1 ] || fail "exit status $rc (stderr: $(cat err.txt))"
for n in 1 2 3; do
  grep -q "PING receipt # $n : response time" out.txt || fail "no receipt $n"
done
grep -qx "  Received    : 3" out.txt || fail "received count"
pass "3 replies from slirp's gateway"
