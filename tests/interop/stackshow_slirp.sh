#!/bin/bash
# stackshow on the default backend, libslirp's user-mode network, with the
# command line the README gives and no configuration file: the address,
# gateway and name server come from slirp's BOOTP reply (BOOTP is tried
# first, DHCP is the fall-back), and the report's BOOTP block says so. Inside this test's
# own namespace (slirp's NAT reaches no real network from here).
source "$KIWA_INTEROP_LIB"
unset KIWA_PKTDRV KIWANO_CFG
cmd=$(awk '/^The report program on the same backend:/ { on = 1; next } on && /^    / { print substr($0, 5); exit }' \
  "$SRC/README.md")
[[ $cmd == "build/default/programs/stackshow/stackshow" ]] || fail "README runs the report otherwise now: '$cmd'"
cd "$SRC" || fail "no source tree"
out=$(KIWA_ROOT=. timeout 60 "${cmd/build\/default\//$BUILD/}" </dev/null) || fail "stackshow failed: $out"
out=$(tr -d '\r' <<<"$out")
expect() { grep -qxF -- "$1" <<<"$out" || fail "no line '$1' in:"$'\n'"$out"; }
expect "Configuring through BOOTP..okay"
expect "BOOTP            : Enabled and SUCCEEDED"
expect "BOOTP Server     : 255.255.255.255"
expect "PKTDRVR Name     : KiwaPKT, version 1.00, API 1.11, intr 0x60"
expect "IP Address       : 10.0.2.15"
expect "Network Mask     : 255.255.255.0"
expect "Gateways         : GATEWAY'S IP     SUBNET           SUBNET MASK"
expect "                 : 10.0.2.2         DEFAULT          DEFAULT        "
expect "Nameserver       : 10.0.2.3  Timeout 120s"
! grep -q $'\a' <<<"$out" || fail "a warning in:"$'\n'"$out"
! grep -q "Warning\|failed" <<<"$out" || fail "start-up complained:"$'\n'"$out"
pass "stackshow reports slirp's network as BOOTP gave it, with no configuration file"

# Asked for by MY_IP = DHCP (and no saved lease), the report names the
# server that gave the address.
mkdir -p "$KIWA_TEST_WORK/cfg" "$KIWA_TEST_WORK/fresh"
write_cfg "$KIWA_TEST_WORK/cfg/KIWANO.CFG" "MY_IP = DHCP"
out=$(KIWA_ROOT=. KIWANO_CFG=$KIWA_TEST_WORK/cfg TEMP=$KIWA_TEST_WORK/fresh timeout 60 \
      "$BUILD/programs/stackshow/stackshow" </dev/null | tr -d '\r') || fail "stackshow failed: $out"
expect "DHCP             : Enabled and SUCCEEDED"
expect "DHCP Server      : 10.0.2.2"
pass "stackshow names slirp's DHCP server"
