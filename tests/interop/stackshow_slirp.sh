#!/bin/bash
# stackshow on the default backend, libslirp's user-mode network, with the
# example configuration and the command line the README gives, inside this
# test's own namespace (slirp's NAT reaches no real network from here).
source "$KIWA_INTEROP_LIB"
unset KIWA_PKTDRV
cd "$SRC" || fail "no source tree"
out=$(KIWA_ROOT=. KIWANO_CFG=programs/stackshow/slirp timeout 60 \
      "$BUILD/programs/stackshow/stackshow" </dev/null) || fail "stackshow failed: $out"
expect() { grep -qxF -- "$1" <<<"$out" || fail "no line '$1' in:"$'\n'"$out"; }
expect "Reading configuration file \`programs/stackshow/slirp\\kiwano.cfg'"
expect "PKTDRVR Name     : KiwaPKT, version 1.00, API 1.11, intr 0x60"
expect "IP Address       : 10.0.2.15"
expect "Network Mask     : 255.255.255.0"
expect "Gateways         : GATEWAY'S IP     SUBNET           SUBNET MASK"
expect "                 : 10.0.2.2         DEFAULT          DEFAULT        "
expect "Nameserver       : 10.0.2.3  Timeout 120s"
! grep -q $'\a' <<<"$out" || fail "a warning in:"$'\n'"$out"
! grep -q "Warning\|failed" <<<"$out" || fail "start-up complained:"$'\n'"$out"
pass "stackshow reports the static set-up on slirp's network"
