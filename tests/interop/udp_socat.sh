#!/bin/bash
# UDP with the Linux kernel over a TAP device, socat on the kernel's side:
# datagrams go both ways byte for byte, up to the largest that fits one frame
# (1500 - 20 - 8 = 1472 bytes).
. "$KIWA_INTEROP_LIB"
need socat
make_tap tap0 10.9.0.1/24
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0"
export KIWA_PKTDRV=tap:tap0
probe="$BUILD/interop/udpprobe"

for size in 1 100 1472; do
  head -c $size /dev/urandom >data.$size

  # stack -> kernel
  rm -f got.$size
  timeout 20 socat -u UDP4-RECV:7001,bind=10.9.0.1 OPEN:got.$size,creat,trunc &
  sp=$!
  sleep 0.3
  timeout 20 "$probe" send 10.9.0.1 7001 data.$size >send.out 2>&1 || fail "send $size: $(cat send.out)"
  wait_until 5 test -s got.$size || fail "socat got nothing for $size bytes"
  sleep 0.2
  kill $sp 2>/dev/null; wait $sp 2>/dev/null
  cmp -s data.$size got.$size || fail "$size bytes to the kernel arrived changed ($(stat -c %s got.$size) bytes)"

  # kernel -> stack -> kernel; the last size's "listening" must not count
  : >echo.out
  timeout 20 "$probe" echo 7002 echoed.$size >echo.out 2>&1 &
  pp=$!
  wait_until 10 grep -q listening echo.out || fail "probe did not listen: $(cat echo.out)"
  timeout 10 socat -t 2 -T 2 - UDP4:10.9.0.2:7002,bind=10.9.0.1:7003 <data.$size >back.$size \
    || fail "socat exchange of $size bytes failed"
  wait $pp || fail "echo $size: $(cat echo.out)"
  cmp -s data.$size echoed.$size || fail "$size bytes from the kernel arrived changed"
  cmp -s data.$size back.$size || fail "$size bytes echoed back arrived changed"
  grep -q "from 10.9.0.1:7003" echo.out || fail "sender not seen: $(cat echo.out)"
done

# A port nobody serves: the kernel's port unreachable closes the socket.
out=$(timeout 20 "$probe" refused 10.9.0.1 7009 | tr -d '\r' | tail -1)
[ "$out" = "closed: Port Unreachable" ] || fail "unserved port: $out"
pass "datagrams of 1, 100 and 1472 bytes both ways, byte-exact; an ICMP error closes the socket"
