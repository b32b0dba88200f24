#!/bin/bash
# libslirp's virtual gateway answers ARP and ICMP echo on its user-mode
# network. The runner's network namespace keeps slirp's NAT off every real
# network.
source "$KIWA_INTEROP_LIB"
out=$(KIWA_PKTDRV=slirp timeout 30 "$BUILD/interop/link_roundtrip" arp 10.0.2.15 10.0.2.2) \
  || fail "round trip with slirp: $out"
echo "$out" | grep -q "ARP reply: 10.0.2.2 is at" || fail "no ARP reply from slirp: $out"
pass "frames round-trip with slirp"
