#!/bin/bash
# The driver on a TAP device: what it sends, the kernel decodes and answers
# (tshark on the TAP sees the intended frames), and what the kernel sends
# reaches the driver's receiver in order.
source "$KIWA_INTEROP_LIB"
need tshark
need socat
PROBE=$BUILD/interop/pktprobe
[ -x "$PROBE" ] || fail "missing $PROBE (build the default preset)"
MAC=02:4b:49:57:41:01
export KIWA_PKTDRV=tap:kt0

make_tap kt0 10.9.0.1/24
KMAC=$(ip -br link show kt0 | awk '{print $3}')

hex_text() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }

# Kernel side: a capture and a UDP listener.
tshark -i kt0 -w tap.pcap -q 2>tshark.err &
TS=$!
wait_until 20 grep -q "Capture started" tshark.err || fail "tshark did not start: $(cat tshark.err)"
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

sleep 0.5
kill -INT $TS
wait $TS 2>/dev/null
req=$(tshark -r tap.pcap -Y "arp.opcode == 1" -T fields -e eth.src -e eth.dst \
  -e arp.src.hw_mac -e arp.src.proto_ipv4 -e arp.dst.proto_ipv4 2>/dev/null | head -1)
[ "$req" = "$MAC	ff:ff:ff:ff:ff:ff	$MAC	10.9.0.2	10.9.0.1" ] ||
  fail "tshark decoded the ARP request as: '$req'"
dgram=$(tshark -r tap.pcap -Y "udp.dstport == 7777" -T fields -e eth.src -e eth.dst \
  -e ip.src -e ip.dst -e udp.srcport -e data 2>/dev/null | head -1)
[ "$dgram" = "$MAC	$KMAC	10.9.0.2	10.9.0.1	7777	$(hex_text "hello kernel")" ] ||
  fail "tshark decoded the UDP frame as: '$dgram'"
bad=$(tshark -r tap.pcap -Y "_ws.malformed || _ws.expert.severity >= warning" 2>/dev/null | wc -l)
[ "$bad" = 0 ] || fail "tshark found $bad malformed or suspicious frames"

# 2. Twenty datagrams from the kernel, in order.
ip neigh replace 10.9.0.2 lladdr $MAC dev kt0
"$PROBE" --count 20 --type 0800 --timeout 8000 >in.out 2>in.err &
P=$!
wait_until 5 grep -q ready in.out || fail "probe did not start: $(cat in.err)"
wait_until 5 sh -c "ip -br link show kt0 | grep -q ' UP '" || fail "kt0 did not come up"
for i in $(seq -w 1 20); do
  printf 'seq %s' "$i" >/dev/udp/10.9.0.2/9999
done
wait $P || fail "the driver did not deliver 20 datagrams: $(grep -c '^rx ' in.out) arrived"
got=$(grep '^rx ' in.out | cut -c4- | cut -c85- | tr '\n' ' ')
want=""
for i in $(seq -w 1 20); do want+="$(hex_text "seq $i") "; done
[ "$got" = "$want" ] || fail "datagrams out of order or damaged: $got"
pass "TAP: frames both ways"
