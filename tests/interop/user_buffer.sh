#!/bin/bash
# User-buffer receive with the Linux kernel over a TAP device: bursts of
# datagrams from several source ports (python) into a UDP socket's five
# slots before the program reads, kept in order with their senders, the
# ones past the last slot dropped, an empty one among them; and 1 MB from
# the kernel (socat) into a TCP socket's area, byte for byte.
. "$KIWA_INTEROP_LIB"
need socat
make_tap tap0 10.9.0.1/24
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0"
export KIWA_PKTDRV=tap:tap0
burst=(/usr/bin/python3 "$SRC/tests/interop/udp_burst.py" 10.9.0.2 7100)

# Five slots (the BSD layer's pool of 7740 bytes): eight datagrams, three
# read, four more, the rest read.
timeout 60 "$BUILD/interop/udpprobe" slots 7100 7740 >slots.out 2>&1 &
sp=$!
wait_until 10 grep -q listening slots.out || fail "no socket: $(cat slots.out)"
ping -c 1 -W 5 10.9.0.2 >/dev/null || fail "the stack does not answer on the TAP"
"${burst[@]}" 40001:10:b1-0 40002:0:b1-1 40003:1472:b1-2 40004:20:b1-3 40001:30:b1-4 \
  40002:40:b1-5 40003:50:b1-6 40004:60:b1-7 || fail "first burst not sent"
touch go1
wait_until 10 grep -q "read1 done" slots.out || fail "first reads: $(cat slots.out)"
"${burst[@]}" 40004:11:b2-0 40003:12:b2-1 40002:13:b2-2 40001:14:b2-3 || fail "second burst not sent"
touch go2
wait $sp || fail "slots: $(cat slots.out)"
expected="used 1533
read 10.9.0.1:40001 10 b1-0
read 10.9.0.1:40002 -1 
read 10.9.0.1:40003 1472 b1-2
read1 done
read 10.9.0.1:40004 20 b1-3
read 10.9.0.1:40001 30 b1-4
read 10.9.0.1:40004 11 b2-0
read 10.9.0.1:40003 12 b2-1
read 10.9.0.1:40002 13 b2-2
done"
got=$(grep -E "^(used|read|done)" slots.out | tr -d '\r')
[ "$got" = "$expected" ] || fail "datagrams read: $(printf '%s\n---\n%s' "$got" "$expected")"

# TCP: the stream into the area, reads taking it out; with the socket's own
# capacity and with a larger receive buffer.
head -c 1000000 /dev/urandom >data
want=$(sha256sum <data)
port=7101
for opts in "-u 4096" "-b 16384 -u 65535"; do
  rm -f got
  timeout 60 socat -u OPEN:data TCP4-LISTEN:$port,bind=10.9.0.1,reuseaddr &
  sleep 0.3
  out=$(timeout 60 "$BUILD/interop/tcpprobe" $opts recv 10.9.0.1 $port got) || fail "$opts: $out"
  wait
  echo "$out" | grep -q "received 1000000 bytes" || fail "$opts: $out"
  [ "$(sha256sum <got)" = "$want" ] || fail "$opts: $(stat -c %s got) bytes arrived, not the same"
  port=$((port + 1))
done
pass "bursts kept in arrival order with their senders, drops past the last slot, an empty datagram; 1 MB into a TCP area byte-exact"
