#!/bin/bash
# README's first command on the default user-mode network, with no
# configuration file: the address comes from slirp's BOOTP reply (BOOTP is
# tried first, DHCP is the fall-back) and the virtual gateway answers, on
# every run; BOOTP keeps no lease. This runs in the runner's own network namespace, so nothing leaves
# the machine.
. "$KIWA_INTEROP_LIB"
first=$(grep -m1 "^    scripts/setup && " "$SRC/README.md") || fail "README has no first command"
cmd=${first##*&& }
[[ $cmd == "build/default/programs/ping/ping -c 3 10.0.2.2" ]] || fail "README's first command pings otherwise now: '$cmd'"
cmd=${cmd/build\/default\//$BUILD/}
unset KIWA_PKTDRV KIWANO_CFG
[ ! -e "$BUILD/programs/ping/kiwano.cfg" ] || fail "a configuration file lies beside ping"

for run in 1 2; do
  timeout 60 $cmd >out$run.txt 2>err$run.txt
  rc=$?
  cat out$run.txt
  [ $rc = 1 ] || fail "run $run: exit status $rc (stderr: $(cat err$run.txt))"
  for n in 1 2 3; do
    grep -q "PING receipt # $n : response time" out$run.txt || fail "run $run: no receipt $n"
  done
  grep -qx "  Received    : 3" out$run.txt || fail "run $run: received count"
done
for run in 1 2; do
  grep -q "^Configuring through BOOTP..okay" out$run.txt || fail "run $run did not take its address by BOOTP"
  ! grep -q "Configuring through DHCP" out$run.txt || fail "run $run asked DHCP too"
done
[ ! -e "$TEMP/K32DHCP.TMP" ] || fail "a DHCP lease was kept: $(cat "$TEMP/K32DHCP.TMP")"
pass "3 replies from slirp's gateway with no configuration file, twice"
