#!/bin/bash
# The stack resolves the kernel's address and, through the gateway table, the
# hardware address serving off-subnet hosts, with the blocking resolver and
# with the non-blocking lookups; a gateway that never answers is given up for
# the next one, and a silent neighbour after the time-out.
source "$KIWA_INTEROP_LIB"
source "$(dirname "$0")/pktdrv_common.bash"
need tshark
make_tap kb0 10.9.5.1/24
KMAC=$(ip -br link show kb0 | awk '{print $3}')
write_cfg KIWANO.CFG MY_IP=10.9.5.2 NETMASK=255.255.255.0 GATEWAY=10.9.5.99 GATEWAY=10.9.5.1
export KIWA_PKTDRV=tap:kb0 KIWANO_CFG="$PWD"
peer="$BUILD/interop/arp_peer"

for how in resolve lookup; do
  out=$(timeout 30 "$peer" $how 10.9.5.1 192.0.2.7) || fail "$how: $out"
  echo "$out" | grep -qx "10.9.5.1 is at $KMAC" || fail "$how: kernel not resolved: $out"
  # the first gateway (10.9.5.99) is silent: the route moves on to 10.9.5.1
  echo "$out" | grep -qx "192.0.2.7 is at $KMAC" || fail "$how: gateway not resolved: $out"
  pass "$how: the kernel's address and the gateway's"
done

capture_start kb0 silent.pcap
start=$SECONDS
out=$(timeout 30 "$peer" resolve 10.9.5.77)
rc=$?
took=$((SECONDS - start))
capture_stop
[ $rc = 1 ] || fail "a silent neighbour resolved (status $rc): $out"
echo "$out" | grep -qx "10.9.5.77 not resolved" || fail "no failure line: $out"
[ $took -le 10 ] || fail "the resolver waited ${took}s"
asked=$(tshark -r silent.pcap -Y "arp.opcode == 1 && eth.dst == ff:ff:ff:ff:ff:ff && arp.dst.proto_ipv4 == 10.9.5.77" 2>/dev/null | wc -l)
[ "$asked" -ge 6 ] && [ "$asked" -le 10 ] || fail "$asked requests for a silent neighbour"
pass "a silent neighbour is given up after $asked requests"
