#!/bin/bash
# A forging host on the kernel's side of the TAP attacks a connection while
# the stack sends a file to the kernel and reads it back: resets inside the
# window, a SYN, and a FIN that acknowledges 4096 bytes never sent each draw
# a challenge ACK (also counted in a capture); resets at the window's edge or
# beyond it draw nothing; 200 bytes whose ACK is 10^9 beyond what the stack
# sent are dropped; both transfers arrive byte-exact. Then a reset at exactly
# rcv_nxt ends a connection.
. "$KIWA_INTEROP_LIB"
source "$(dirname "$0")/pktdrv_common.bash"
need tshark
make_tap tap0 10.9.0.1/24
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0"
export KIWA_PKTDRV=tap:tap0
probe="$BUILD/interop/tcpprobe"
peer="$SRC/tests/interop/blind_peer.py"
head -c 600000 /dev/urandom >data

capture_start tap0 blind.pcap
timeout 90 /usr/bin/python3 "$peer" tcp tap0 10.9.0.1 7201 data 200000 >peer.out 2>&1 &
pp=$!
wait_until 10 grep -q listening peer.out || fail "peer did not listen: $(cat peer.out)"
out=$(timeout 90 "$probe" echo 10.9.0.1 7201 data back) || fail "transfer: $out; peer: $(cat peer.out)"
wait $pp || fail "forged segments: $(cat peer.out)"
capture_stop
echo "$out" | grep -q "sent 600000 bytes, received 600000 bytes, close 1" || fail "transfer: $out"
cmp -s data back || fail "the echo arrived changed: $out"
grep -q "received 600000 bytes, the same" peer.out || fail "the kernel's copy: $(cat peer.out)"
rcv=$(sed -n 's/^stalled: rcv_nxt \([0-9]*\),.*/\1/p' peer.out)
acks=$(tshark -r blind.pcap -o tcp.relative_sequence_numbers:FALSE \
  -Y "ip.src == 10.9.0.2 && tcp.flags == 0x010 && tcp.len == 0 && tcp.ack == $rcv" 2>/dev/null | wc -l)
[ "$acks" -ge 5 ] || fail "$acks challenge ACKs in the capture: $(cat peer.out)"

timeout 60 /usr/bin/python3 "$peer" tcp-reset tap0 10.9.0.1 7202 >reset.out 2>&1 &
pp=$!
wait_until 10 grep -q listening reset.out || fail "peer did not listen: $(cat reset.out)"
out=$(timeout 60 "$probe" wait 10.9.0.1 7202) || fail "reset at rcv_nxt: $out"
wait $pp || fail "peer: $(cat reset.out)"
echo "$out" | grep -q "Remote reset connection" || fail "a reset at rcv_nxt did not end it: $out"
pass "forged resets in the window, a SYN and a FIN with a false ACK challenged ($acks ACKs seen), at the edge and beyond ignored, data with a false ACK dropped, 600000 bytes each way byte-exact; a reset at rcv_nxt ends the connection"
