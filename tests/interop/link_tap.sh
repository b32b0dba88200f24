#!/bin/bash
# The Linux kernel answers ARP and an ICMP echo request that the link layer
# frames on an Ethernet TAP device; its echo reply goes to the address it
# learnt from our own ARP request.
source "$KIWA_INTEROP_LIB"
make_tap ktap0 10.9.0.1/24
out=$(KIWA_PKTDRV=tap:ktap0 timeout 30 "$BUILD/interop/link_roundtrip" ping 10.9.0.2 10.9.0.1) \
  || fail "round trip over TAP: $out"
echo "$out" | grep -q "ARP reply: 10.9.0.1 is at" || fail "no ARP reply: $out"
echo "$out" | grep -q "echo reply from 10.9.0.1" || fail "no echo reply: $out"
pass "frames round-trip with the kernel over TAP"
