#!/bin/bash
# The driver on a TUN device (a serial link carrying bare IP): an echo
# request it sends is decoded by tshark and answered by the kernel, and
# datagrams the kernel sends reach the driver's receiver in order.
source "$KIWA_INTEROP_LIB"
need tshark
PROBE=$BUILD/interop/pktprobe
[ -x "$PROBE" ] || fail "missing $PROBE (build the default preset)"
export KIWA_PKTDRV=tun:kn0

make_tun kn0 10.8.0.1 10.8.0.2

hex_text() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }

tshark -i kn0 -w tun.pcap -q 2>tshark.err &
TS=$!
wait_until 20 grep -q "Capture started" tshark.err || fail "tshark did not start: $(cat tshark.err)"

"$PROBE" --retry 500 --ping 10.8.0.2 10.8.0.1 --count 1 --type 01 --timeout 5000 >ping.out 2>ping.err ||
  fail "no echo reply from the kernel: $(cat ping.out ping.err)"
grep -q '^ready class 6 ' ping.out || fail "the TUN driver is not a SLIP-class driver: $(head -1 ping.out)"
reply=$(grep '^rx ' ping.out | head -1 | cut -c4-)
[ "${reply:0:1}" = "4" ] || fail "not a bare IPv4 packet: $reply"
[ "${reply:24:16}" = "0a0800010a080002" ] || fail "reply not from 10.8.0.1 to 10.8.0.2: $reply"
[ "${reply:40:2}" = "00" ] || fail "not an echo reply: $reply"
[ "${reply:56:16}" = "$(hex_text kiwa-32!)" ] || fail "echo data not returned: $reply"

sleep 0.5
kill -INT $TS
wait $TS 2>/dev/null
req=$(tshark -r tun.pcap -Y "icmp.type == 8" -T fields -e ip.src -e ip.dst -e icmp.seq \
  -e data 2>/dev/null | head -1)
[ "$req" = "10.8.0.2	10.8.0.1	1	$(hex_text kiwa-32!)" ] ||
  fail "tshark decoded the echo request as: '$req'"
bad=$(tshark -r tun.pcap -Y "_ws.malformed || _ws.expert.severity >= warning" 2>/dev/null | wc -l)
[ "$bad" = 0 ] || fail "tshark found $bad malformed or suspicious packets"

"$PROBE" --count 20 --type 11 --timeout 8000 >in.out 2>in.err &
P=$!
wait_until 5 grep -q ready in.out || fail "probe did not start: $(cat in.err)"
wait_until 5 sh -c "ip -br link show kn0 | grep -q ' UP '" || fail "kn0 did not come up"
for i in $(seq -w 1 20); do
  printf 'seq %s' "$i" >/dev/udp/10.8.0.2/9999
done
wait $P || fail "the driver did not deliver 20 datagrams: $(grep -c '^rx ' in.out) arrived"
got=$(grep '^rx ' in.out | cut -c4- | cut -c57- | tr '\n' ' ')
want=""
for i in $(seq -w 1 20); do want+="$(hex_text "seq $i") "; done
[ "$got" = "$want" ] || fail "datagrams out of order or damaged: $got"
pass "TUN: packets both ways"
