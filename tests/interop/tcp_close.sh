#!/bin/bash
# Orderly and abrupt endings with the Linux kernel: a half-closed connection
# still carries the echo of 10 KB back to us; data sent just before the
# peer's close is read after it; the peer's reset and a refused connection
# end our side with the reset's text.
. "$KIWA_INTEROP_LIB"
need python3
make_tap tap0 10.9.0.1/24
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0"
export KIWA_PKTDRV=tap:tap0
probe="$BUILD/interop/tcpprobe"
peer="$SRC/tests/interop/tcp_peer.py"

serve() {   # serve OUTFILE MODE ARGS...: the peer in the background, ready
  local out=$1; shift
  timeout 60 python3 "$peer" "$@" >"$out" 2>&1 &
  peer_pid=$!
  wait_until 10 grep -q listening "$out" || fail "peer did not listen: $(cat "$out")"
}

# half-close: our FIN goes first, the 10 KB echo comes back after it
head -c 10240 /dev/urandom >ten
serve echo.out echo-after-eof 10.9.0.1 7101
out=$(timeout 60 "$probe" echo 10.9.0.1 7101 ten back) || fail "half-close echo: $out"
wait $peer_pid || fail "peer: $(cat echo.out)"
cmp -s ten back || fail "echo after our FIN arrived changed ($(stat -c %s back) bytes): $out"
echo "$out" | grep -q "sent 10240 bytes, received 10240 bytes, close 1" || fail "half-close: $out"

# close then read: the data is still readable once the peer has gone
head -c 1500 /dev/urandom >last
serve late.out send-close 10.9.0.1 7102 last
out=$(timeout 60 "$probe" lateread 10.9.0.1 7102 late) || fail "read after the close: $out"
wait $peer_pid
echo "$out" | grep -q "peer closed first: yes" || fail "the peer's FIN did not come first: $out"
cmp -s last late || fail "data read after the close arrived changed: $out"

# the peer resets an open connection
serve reset.out reset 10.9.0.1 7103
out=$(timeout 60 "$probe" wait 10.9.0.1 7103) || fail "reset: $out"
wait $peer_pid
echo "$out" | grep -q "Remote reset connection" || fail "the peer's reset was not taken: $out"

# nobody listens: the kernel refuses
out=$(timeout 60 "$probe" wait 10.9.0.1 7104)
echo "$out" | grep -q "not connected: Remote reset connection" || fail "refused connection: $out"
pass "half-close echo of 10 KB, read after the peer's close, the peer's reset, a refused connection"
