#!/bin/bash
# The statistics the packet debugger adds to its text file at exit, after a
# TCP exchange with the Linux kernel over a TAP device (200 KB each way),
# against the kernel's capture of the device: frames per ARP operation, IPv4
# and TCP totals, TCP segments by flags, data segments and bytes, the
# driver's frame counts.
. "$KIWA_INTEROP_LIB"
. "$SRC/tests/interop/capture.bash"
make_tap tap0 10.9.0.1/24
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0" "DEBUG.FILE = debug.txt"
export KIWA_PKTDRV=tap:tap0
tcp_echo_captured 200000 kernel.pcap

grep -q "^ARP-cache:" debug.txt || fail "no statistics in the debug file: $(tail debug.txt)"
# stat SECTION LABEL: a row of the printout (0 when the row is left out).
stat() {
  awk -v sec="$1" -v lab="$2" '
    $0 == sec { on = 1; next }
    on && /^      / { l = substr($0, 7, 13); sub(/ +$/, "", l); if (l == lab) v = $NF; next }
    { on = 0 }
    END { print v + 0 }' debug.txt
}
# arp OPERATION recv|sent: the ARP block's row.
arp() { sed -n "/^ARP   /,/^PPPoE/p" debug.txt | grep -E "^(ARP   |      )$1: +[0-9]+ $2\$" | awk '{ print $(NF-1) }'; }
ours=$(awk '/^      IP: 10\.9\.0\.1 /' debug.txt)
[ -n "$ours" ] || fail "the kernel is not in the ARP cache printout: $(sed -n '/^ARP-cache/,+3p' debug.txt)"
from="ip.src == 10.9.0.2"
to="ip.dst == 10.9.0.2"
sum_len() { tshark -r kernel.pcap -Y "$1" -T fields -e tcp.len 2>/dev/null | awk '{ s += $1 } END { print s + 0 }'; }

checks=(
  "ARP requests sent|$(arp Requests sent)|arp.opcode == 1 && arp.src.proto_ipv4 == 10.9.0.2"
  "ARP requests received|$(arp Requests recv)|arp.opcode == 1 && arp.src.proto_ipv4 != 10.9.0.2"
  "ARP replies sent|$(arp Replies sent)|arp.opcode == 2 && arp.src.proto_ipv4 == 10.9.0.2"
  "ARP replies received|$(arp Replies recv)|arp.opcode == 2 && arp.src.proto_ipv4 != 10.9.0.2"
  "IPv4 sent|$(stat 'IP4   output stats:' total:)|ip && $from"
  "IPv4 received|$(stat 'IP4   input stats:' total:)|ip && $to"
  "TCP sent|$(stat 'TCP   output stats:' total:)|tcp && $from"
  "TCP received|$(stat 'TCP   input stats:' total:)|tcp && $to"
  "SYN, FIN or RST sent|$(stat 'TCP   output stats:' SYN/FIN/RST:)|$from && (tcp.flags.syn == 1 || tcp.flags.fin == 1 || tcp.flags.reset == 1)"
  "FIN or RST sent|$(stat 'TCP   output stats:' close/drops:)|$from && (tcp.flags.fin == 1 || tcp.flags.reset == 1)"
  "ACK without SYN, FIN, RST sent|$(stat 'TCP   output stats:' 'ACK pkts:')|$from && tcp.flags.ack == 1 && tcp.flags.syn == 0 && tcp.flags.fin == 0 && tcp.flags.reset == 0"
  "data segments sent|$(stat 'TCP   output stats:' 'data pkts:')|$from && tcp.len > 0"
  "UDP sent|$(stat 'UDP   output stats:' total:)|udp && $from"
)
# What a mismatch needs to be told apart: frames lost on the stack's side
# (the driver's and MAC counters), the kernel's retransmissions, and frames
# the kernel sent after the stack's last one (after the program ended).
mismatch_context() {
  local last
  last=$(tshark -r kernel.pcap -Y "$from" -T fields -e frame.time_relative 2>/dev/null | tail -1)
  grep -A1 "^      Rx: .*(this session)" debug.txt
  sed -n '/^MAC   input stats:/,/^MAC   output/p' debug.txt | sed -n 2,4p
  echo "capture: $(count kernel.pcap "$to && tcp.analysis.retransmission") retransmissions to the stack," \
    "$(count kernel.pcap "$to && frame.time_relative > ${last:-0}") frames to it after its last frame:"
  tshark -r kernel.pcap -Y "$to && frame.time_relative > ${last:-0}" 2>/dev/null | head -5
}
for c in "${checks[@]}"; do
  IFS='|' read -r what got filter <<<"$c"
  want=$(count kernel.pcap "$filter")
  [ "$got" = "$want" ] || fail "$what: $got in the printout, $want in the kernel's capture
$(mismatch_context)"
done
[ "$(count kernel.pcap "tcp && $from")" -gt 100 ] || fail "too few segments to tell anything"
got=$(stat 'TCP   output stats:' 'data bytes:')
want=$(sum_len "tcp && $from")
[ "$got" = 200000 ] && [ "$want" = 200000 ] || fail "data bytes sent: $got printed, $want captured"
drv=$(grep -A1 "^      Rx: .*(this session)" debug.txt)
rx=$(echo "$drv" | sed -n 's/^      Rx: *\([0-9]*\) pkt.*/\1/p')
tx=$(echo "$drv" | sed -n 's/^      Tx: *\([0-9]*\) pkt.*/\1/p')
[ "$rx" = "$(count kernel.pcap "(arp || ip) && !($from) && !(arp.src.proto_ipv4 == 10.9.0.2)")" ] ||
  fail "driver received $rx frames: $drv"
[ "$tx" = "$(count kernel.pcap "$from || arp.src.proto_ipv4 == 10.9.0.2")" ] || fail "driver sent $tx frames: $drv"
pass "the statistics printout equals the kernel's capture ($tx frames sent, $rx received)"
