#!/bin/bash
# Orderly and abrupt endings with the Linux kernel: a half-closed connection
# still carries the echo of 10 KB back to us; data sent just before the
# peer's close is read after it; data we had queued when the peer closed
# first all arrives, our FIN behind it; the peer's reset and a refused
# connection end our side with the reset's text.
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

# the peer closes first while our data waits for its window
head -c 50000 /dev/urandom >lots
serve shut.out shut-then-read 10.9.0.1 7105 shut 1
out=$(timeout 60 "$probe" queue 10.9.0.1 7105 lots) || fail "closing after the peer: $out"
wait $peer_pid || fail "peer: $(cat shut.out)"
queued=$(echo "$out" | sed -n 's/^queued \([0-9]*\) bytes, then LASTACK$/\1/p')
[ -n "$queued" ] && [ "$queued" -gt 2000 ] || fail "nothing queued when the peer's FIN came: $out"
[ "$(stat -c %s shut)" = "$queued" ] || fail "$queued bytes queued, $(stat -c %s shut) arrived: $out"
head -c "$queued" lots | cmp -s - shut || fail "the queued data arrived changed"
echo "$out" | grep -q "close 1: Connection closed by peer" || fail "closing after the peer: $out"

# the peer resets an open connection
serve reset.out reset 10.9.0.1 7103
out=$(timeout 60 "$probe" wait 10.9.0.1 7103) || fail "reset: $out"
wait $peer_pid
echo "$out" | grep -q "Remote reset connection" || fail "the peer's reset was not taken: $out"

# nobody listens: the kernel refuses
out=$(timeout 60 "$probe" wait 10.9.0.1 7104)
echo "$out" | grep -q "not connected: Remote reset connection" || fail "refused connection: $out"
pass "half-close echo of 10 KB, read after the peer's close, queued data behind the peer's FIN, the peer's reset, a refused connection"
