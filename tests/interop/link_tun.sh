#!/bin/bash
# On a TUN device the driver is a serial-class (SLIP) driver: no link header.
# The kernel answers an ICMP echo request sent as a bare IPv4 packet.
source "$KIWA_INTEROP_LIB"
make_tun ktun0 10.9.1.1 10.9.1.2
out=$(KIWA_PKTDRV=tun:ktun0 timeout 30 "$BUILD/interop/link_roundtrip" ping 10.9.1.2 10.9.1.1) \
  || fail "round trip over TUN: $out"
echo "$out" | grep -q "echo reply from 10.9.1.1" || fail "no echo reply: $out"
pass "frames round-trip with the kernel over TUN"
