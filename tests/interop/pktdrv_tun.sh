#!/bin/bash
# The driver on a TUN device (a serial link carrying bare IP): an echo
# request it sends is decoded by tshark and answered by the kernel, and
# datagrams the kernel sends reach the driver's receiver in order.
source "$KIWA_INTEROP_LIB"
source "$(dirname "$0")/pktdrv_common.bash"
need tshark
export KIWA_PKTDRV=tun:kn0

make_tun kn0 10.8.0.1 10.8.0.2
capture_start kn0 tun.pcap

"$PROBE" --retry 500 --ping 10.8.0.2 10.8.0.1 --count 1 --type 01 --timeout 5000 >ping.out 2>ping.err ||
  fail "no echo reply from the kernel: $(cat ping.out ping.err)"
grep -q '^ready class 6 ' ping.out || fail "the TUN driver is not a SLIP-class driver: $(head -1 ping.out)"
reply=$(grep '^rx ' ping.out | head -1 | cut -c4-)
[ "${reply:0:1}" = "4" ] || fail "not a bare IPv4 packet: $reply"
[ "${reply:24:16}" = "0a0800010a080002" ] || fail "reply not from 10.8.0.1 to 10.8.0.2: $reply"
[ "${reply:40:2}" = "00" ] || fail "not an echo reply: $reply"
[ "${reply:56:16}" = "$(hex_text kiwa-32!)" ] || fail "echo data not returned: $reply"

capture_stop
req=$(tshark -r tun.pcap -Y "icmp.type == 8" -T fields -e ip.src -e ip.dst -e icmp.seq \
  -e data 2>/dev/null | head -1)
[ "$req" = "10.8.0.2	10.8.0.1	1	$(hex_text kiwa-32!)" ] ||
  fail "tshark decoded the echo request as: '$req'"
no_bad_frames tun.pcap

# Twenty datagrams from the kernel (IPv4 and UDP headers first).
kernel_burst kn0 10.8.0.2 11 56
pass "TUN: packets both ways"
