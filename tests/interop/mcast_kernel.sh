#!/bin/bash
# Group datagrams with the kernel on the TAP itself: the kernel, joined to
# the group on tap0, receives what our socket sends to the group (to the
# group's link address, TTL 1, as tshark sees it); the kernel's datagrams to
# the group reach our socket while we are joined, and not after our leave.
. "$KIWA_INTEROP_LIB"
need socat
need tshark
group=239.1.2.3
make_tap tap0 10.9.0.1/24
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0"
export KIWA_PKTDRV=tap:tap0
probe="$BUILD/interop/mcastprobe"

timeout 30 socat -u UDP4-RECV:5000,ip-add-membership=$group:tap0 OPEN:got.txt,creat,trunc &
sp=$!
wait_until 5 sh -c "ip maddr show dev tap0 | grep -q 'inet  *$group'" || fail "the kernel did not join"
ip maddr show dev tap0 | grep -q "link  01:00:5e:01:02:03" || fail "no link group: $(ip maddr show dev tap0)"
tshark -i tap0 -w udp.pcap -f "udp port 5000" >tshark.out 2>&1 &
tp=$!
wait_until 10 grep -q "Capturing on" tshark.out || fail "tshark did not start: $(cat tshark.out)"
sleep 1   # the capture begins a little after tshark says so

# stack -> kernel
timeout 20 "$probe" send $group 5000 "to the kernel" >send.out 2>&1 || fail "send: $(cat send.out)"
wait_until 5 grep -q "to the kernel" got.txt || fail "the kernel got nothing: '$(cat got.txt)'"
kill $sp 2>/dev/null; wait $sp 2>/dev/null

# kernel -> stack, joined and then left
send_group() { echo "$1" | socat -u - UDP4-DATAGRAM:$group:5000,ip-multicast-if=10.9.0.1; }
timeout 30 "$probe" recv $group 5000 6 >recv.out 2>&1 &
pp=$!
wait_until 10 grep -q joined recv.out || fail "probe did not join: $(cat recv.out)"
send_group "while joined"
wait_until 5 grep -q "got while joined" recv.out || fail "joined, nothing arrived: $(cat recv.out)"
touch leave
wait_until 5 grep -q left recv.out || fail "probe did not leave: $(cat recv.out)"
send_group "after the leave"
wait $pp || fail "recv: $(cat recv.out)"
! grep -q "after the leave" recv.out || fail "a datagram arrived after the leave: $(cat recv.out)"
sleep 0.3
kill $tp; wait $tp 2>/dev/null

sent=$(tshark -r udp.pcap -T fields -E separator=, -e eth.dst -e ip.ttl -e ip.dst -e udp.dstport \
  -Y "ip.src == 10.9.0.2" 2>/dev/null)
[ "$sent" = "01:00:5e:01:02:03,1,$group,5000" ] || fail "our group datagram: '$sent'"
pass "the kernel got our group datagram (to 01:00:5e:01:02:03, TTL 1); we got its datagram only while joined"
