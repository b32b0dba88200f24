#!/bin/bash
# UDP over IPv6 with the kernel over TAP, socat on the kernel's side: a
# record the probe marks IPv6 takes the kernel's datagram and sends it back,
# byte for byte, up to the largest that fits one frame (1500 - 40 - 8 =
# 1452 bytes), on our link-local address (%tap0) and on a global one.
. "$KIWA_INTEROP_LIB"
. "$SRC/tests/interop/ip6_common.bash"
need socat
ip6_tap
ip -6 addr add 2001:db8:1::1/64 dev tap0 nodad
export KIWA_PKTDRV=tap:tap0
probe="$BUILD/interop/udpprobe"
start_ip6_capture udp6.pcap

for own in link-local 2001:db8:1::2; do
  if [ "$own" = link-local ]; then
    write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0"
  else
    write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0" "IP6.MY_IP = $own"
  fi
  for size in 1 100 1452; do
    head -c $size /dev/urandom >data.$size
    : >echo.out
    timeout 30 "$probe" echo6 7002 echoed.$size >echo.out 2>&1 &
    pp=$!
    wait_until 10 grep -q listening echo.out || fail "probe did not listen: $(cat echo.out)"
    addr=$(awk '/^addr / { print tolower($2); exit }' echo.out)
    case $own:$addr in link-local:fe80::*|2001:db8:1::2:2001:db8:1::2) ;; *) fail "our address is $addr ($own)" ;; esac
    target="[$addr]"
    [ "$own" = link-local ] && target="[$addr%tap0]"
    link_ready tap0
    timeout 10 socat -t 3 -T 3 - "UDP6:$target:7002,sourceport=7003" <data.$size >back.$size ||
      fail "socat exchange of $size bytes with $addr failed"
    wait $pp || fail "echo $size: $(cat echo.out)"
    cmp -s data.$size echoed.$size || fail "$size bytes from the kernel to $addr arrived changed"
    cmp -s data.$size back.$size || fail "$size bytes echoed back from $addr arrived changed ($(stat -c %s back.$size) bytes)"
    grep -qi "got $size bytes from \[.*\]:7003" echo.out || fail "sender not seen: $(cat echo.out)"
  done
done
stop_ip6_capture
# The random data is read as data, not as whatever a heuristic dissector
# takes it for.
bad=$(tshark -r udp6.pcap -o udp.check_checksum:TRUE -d udp.port==7002,data \
        -Y '_ws.malformed || _ws.expert.severity == error || udp.checksum.status == 0' 2>&1 |
      grep -v '^Running as user')
[ -z "$bad" ] || fail "udp6.pcap does not read clean: $bad"
ours=$(ip6_count udp6.pcap "udp.srcport == 7002 && udp.dstport == 7003")
[ "$ours" = 6 ] || fail "$ours datagrams of ours, want 6"
pass "datagrams of 1, 100 and 1452 bytes to and from an IPv6 record on fe80::...%tap0 and 2001:db8:1::2, byte-exact, checksums good"
