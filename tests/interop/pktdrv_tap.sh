#!/bin/bash
# The driver on a TAP device: what it sends, the kernel decodes and answers
# (tshark on the TAP sees the intended frames), and what the kernel sends
# reaches the driver's receiver in order.
source "$KIWA_INTEROP_LIB"
source "$(dirname "$0")/pktdrv_common.bash"
need tshark
need socat
MAC=02:4b:49:57:41:01
export KIWA_PKTDRV=tap:kt0

make_tap kt0 10.9.0.1/24
KMAC=$(ip -br link show kt0 | awk '{print $3}')

capture_start kt0 tap.pcap
socat -u UDP-RECV:7777,bind=10.9.0.1 OPEN:udp.out,creat,append &
wait_until 5 sh -c "ss -Hlun | grep -q 10.9.0.1:7777" || fail "socat did not start"

# 1. An ARP request and a UDP datagram out through the driver, again every
# half second while the kernel brings the link up.
"$PROBE" --retry 500 --arp 10.9.0.2 10.9.0.1 --udp 10.9.0.2 10.9.0.1 "$KMAC" 7777 "hello kernel" \
  --count 1 --type 0806 --timeout 5000 >arp.out 2>arp.err ||
  fail "no ARP reply from the kernel: $(cat arp.out arp.err)"
reply=$(grep '^rx ' arp.out | head -1 | cut -c4-)
[ "${reply:0:12}" = "${MAC//:/}" ] || fail "ARP reply not addressed to the driver: $reply"
[ "${reply:40:4}" = "0002" ] || fail "not an ARP reply: $reply"
[ "${reply:56:8}" = "0a090001" ] || fail "ARP reply not from 10.9.0.1: $reply"
[ "${reply:12:12}" = "${KMAC//:/}" ] || fail "ARP reply not from the kernel's address: $reply"
wait_until 5 grep -q "hello kernel" udp.out || fail "the kernel did not take the UDP datagram"

capture_stop
req=$(tshark -r tap.pcap -Y "arp.opcode == 1" -T fields -e eth.src -e eth.dst \
  -e arp.src.hw_mac -e arp.src.proto_ipv4 -e arp.dst.proto_ipv4 2>/dev/null | head -1)
[ "$req" = "$MAC	ff:ff:ff:ff:ff:ff	$MAC	10.9.0.2	10.9.0.1" ] ||
  fail "tshark decoded the ARP request as: '$req'"
dgram=$(tshark -r tap.pcap -Y "udp.dstport == 7777" -T fields -e eth.src -e eth.dst \
  -e ip.src -e ip.dst -e udp.srcport -e data 2>/dev/null | head -1)
[ "$dgram" = "$MAC	$KMAC	10.9.0.2	10.9.0.1	7777	$(hex_text "hello kernel")" ] ||
  fail "tshark decoded the UDP frame as: '$dgram'"
no_bad_frames tap.pcap

# 2. Twenty datagrams from the kernel (Ethernet, IPv4 and UDP headers first).
ip neigh replace 10.9.0.2 lladdr $MAC dev kt0
kernel_burst kt0 10.9.0.2 0800 84
pass "TAP: frames both ways"
