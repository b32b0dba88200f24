#!/bin/bash
# TCP with the Linux kernel over a TAP device, socat on the kernel's side:
# 10 MB each way on an active and on a passive open, byte for byte (hashes
# compared), each connection closed in order by the side that sent.
. "$KIWA_INTEROP_LIB"
need socat
make_tap tap0 10.9.0.1/24
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0"
export KIWA_PKTDRV=tap:tap0
probe="$BUILD/interop/tcpprobe"
head -c 10000000 /dev/urandom >data
want=$(sha256sum <data)

same() { [ "$(sha256sum <"$1")" = "$want" ] || fail "$2: $(stat -c %s "$1") bytes arrived, not the same"; }

# active open, stack -> kernel
timeout 60 socat -u TCP4-LISTEN:7001,bind=10.9.0.1,reuseaddr OPEN:got1,creat,trunc &
sleep 0.3
out=$(timeout 60 "$probe" send 10.9.0.1 7001 data) || fail "active send: $out"
wait
echo "$out" | grep -q "sent 10000000 bytes, complete, close 1: Connection closed normally" || fail "active send: $out"
same got1 "active send"

# active open, kernel -> stack
timeout 60 socat -u OPEN:data TCP4-LISTEN:7002,bind=10.9.0.1,reuseaddr &
sleep 0.3
out=$(timeout 60 "$probe" -b 16384 recv 10.9.0.1 7002 got2) || fail "active receive: $out"
wait
echo "$out" | grep -q "Connection closed by peer" || fail "active receive: $out"
same got2 "active receive"

# passive open, kernel -> stack
timeout 60 "$probe" -b 16384 serve-recv 7003 got3 >serve3.out 2>&1 &
pp=$!
wait_until 10 grep -q listening serve3.out || fail "no listener: $(cat serve3.out)"
timeout 60 socat -u OPEN:data TCP4:10.9.0.2:7003 || fail "socat could not send to the listener"
wait $pp || fail "passive receive: $(cat serve3.out)"
grep -q "accepted 10.9.0.1:" serve3.out || fail "passive receive: $(cat serve3.out)"
same got3 "passive receive"

# passive open, stack -> kernel
timeout 60 "$probe" serve-send 7004 data >serve4.out 2>&1 &
pp=$!
wait_until 10 grep -q listening serve4.out || fail "no listener: $(cat serve4.out)"
timeout 60 socat -u TCP4:10.9.0.2:7004 OPEN:got4,creat,trunc || fail "socat could not receive"
wait $pp || fail "passive send: $(cat serve4.out)"
same got4 "passive send"
pass "10 MB each way on active and passive opens, byte-exact, closed in order"
