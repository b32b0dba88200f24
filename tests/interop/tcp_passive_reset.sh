#!/bin/bash
# The kernel resets a connection to the stack's listener while the program
# reads it, and connects again at once: the read ends with the reset, with
# exactly the first connection's bytes, and the second peer never joins the
# first stream.
. "$KIWA_INTEROP_LIB"
make_tap tap0 10.9.0.1/24
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0"
export KIWA_PKTDRV=tap:tap0
probe="$BUILD/interop/tcpprobe"
timeout 60 "$probe" serve-recv 7301 got >serve.out 2>&1 &
sp=$!
wait_until 10 grep -q listening serve.out || fail "no listener: $(cat serve.out)"
timeout 60 /usr/bin/python3 "$SRC/tests/interop/blind_peer.py" passive-reset 10.9.0.2 7301 327680 \
  >peer.out 2>&1 || fail "peer: $(cat peer.out)"
wait $sp
grep -q "Remote reset connection" serve.out || fail "the read did not end with the reset: $(cat serve.out)"
grep -q "received 327680 bytes" serve.out || fail "not the first connection's bytes: $(cat serve.out)"
cmp -s first.sent got || fail "the stream is not the first connection's ($(stat -c %s got) bytes)"
pass "the reset ended the read with the 327680 bytes of the first connection; $(sed -n 's/^second connection //p' peer.out)"
