#!/bin/bash
# The kernel's reader stops for 30 s with a small receive buffer: its window
# closes, we probe it while it stays closed, and once the reader goes on the
# transfer resumes and completes byte for byte.
. "$KIWA_INTEROP_LIB"
need python3
need ss
make_tap tap0 10.9.0.1/24
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0"
export KIWA_PKTDRV=tap:tap0
probe="$BUILD/interop/tcpprobe"

head -c 1000000 /dev/urandom >data
timeout 100 python3 "$SRC/tests/interop/tcp_peer.py" slow-reader 10.9.0.1 7301 got 30 >peer.out 2>&1 &
pp=$!
wait_until 10 grep -q listening peer.out || fail "peer did not listen: $(cat peer.out)"
start=$SECONDS
timeout 100 "$probe" send 10.9.0.1 7301 data >probe.out 2>&1 &
sp=$!
wait_until 20 grep -q paused peer.out || fail "the reader never paused: $(cat peer.out)"
sleep 10
# Mid-pause: the reader's buffer is full and the connection still stands.
q=$(ss -Htn state established '( sport = :7301 )' | awk '{print $1}')
[ "${q:-0}" -gt 0 ] || fail "no data waiting at the paused reader (Recv-Q ${q:-none})"
wait $sp || fail "sender: $(cat probe.out)"
wait $pp || fail "reader: $(cat peer.out)"
took=$((SECONDS - start))
[ $took -ge 30 ] || fail "the transfer did not wait for the reader (${took} s)"
cmp -s data got || fail "after the pause $(stat -c %s got) bytes arrived, not the same"
grep -q "sent 1000000 bytes, complete, close 1" probe.out || fail "sender: $(cat probe.out)"
pass "a 30 s zero window, probed and resumed; 1 MB byte-exact in ${took} s"
