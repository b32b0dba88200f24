#!/bin/bash
# UDP datagrams larger than a frame from the kernel (socat), reassembled here
# byte for byte and sent back through our fragmenting send, reassembled by
# the kernel: 8 KB, 30 KB, 60 KB and the largest, 65507 bytes. The kernel's
# large pings are answered in fragments the kernel reassembles.
#
# The kernel sends a datagram's fragments at once, more of them for the two
# largest than the receive ring's 39 frames: the machine's TAP device hands
# them over no faster than the stack takes them in. Those two go again with
# the kernel's side at a line rate, as a real network paces a burst.
. "$KIWA_INTEROP_LIB"
need socat
need ping
make_tap tap0 10.9.0.1/24
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0"
export KIWA_PKTDRV=tap:tap0
probe="$BUILD/interop/udpprobe"

exchange() {   # exchange SIZE: SIZE random bytes to our echo and back
  local size=$1
  head -c $size /dev/urandom >data.$size
  reasm0=$(snmp Ip ReasmOKs)
  timeout 30 "$probe" echo 7002 echoed.$size >echo.out 2>&1 &
  pp=$!
  wait_until 10 grep -q listening echo.out || fail "probe did not listen: $(cat echo.out)"
  link_ready tap0
  timeout 20 socat -b 65536 -t 3 -T 3 - UDP4:10.9.0.2:7002,bind=10.9.0.1:7003 <data.$size >back.$size \
    || fail "socat exchange of $size bytes failed"
  wait $pp || fail "echo of $size bytes: $(cat echo.out)"
  sent=$(sha256sum <data.$size | cut -c1-64)
  got=$(sha256sum <echoed.$size | cut -c1-64)
  back=$(sha256sum <back.$size | cut -c1-64)
  echo "$size bytes: sent $sent, reassembled here $got, back at the kernel $back"
  [ "$got" = "$sent" ] || fail "$size bytes reassembled here differ ($(stat -c %s echoed.$size) bytes)"
  [ "$back" = "$sent" ] || fail "$size bytes echoed back differ ($(stat -c %s back.$size) bytes)"
  [ $(( $(snmp Ip ReasmOKs) - reasm0 )) = 1 ] || fail "the kernel did not reassemble the echo of $size bytes"
}

for size in 8192 30000 60000 65507; do exchange $size; done
tc qdisc add dev tap0 root tbf rate 100mbit burst 4kb latency 50ms || fail "cannot shape tap0"
for size in 60000 65507; do exchange $size; done

# The kernel's own large echo requests, answered in fragments.
timeout 40 "$probe" echo 7002 none.out 30 >echo.out 2>&1 &
pp=$!
wait_until 10 grep -q listening echo.out || fail "probe did not listen: $(cat echo.out)"
link_ready tap0
for size in 4000 8000; do
  reasm0=$(snmp Ip ReasmOKs)
  ping -n -c 3 -i 0.3 -W 2 -s $size 10.9.0.2 >kping.$size 2>&1
  cat kping.$size
  grep -q "3 packets transmitted, 3 received" kping.$size || fail "the kernel's ping -s $size: not all answered"
  reasm=$(( $(snmp Ip ReasmOKs) - reasm0 ))
  [ $reasm = 3 ] || fail "the kernel reassembled $reasm replies to ping -s $size, want 3"
done
echo end | socat -u - UDP4:10.9.0.2:7002
wait $pp
pass "UDP of 8192, 30000, 60000 and 65507 bytes both ways byte-exact, the largest two also at 100 Mbit/s; the kernel's pings of 4000 and 8000 bytes answered"
