#!/bin/bash
# Crafted fragment trains from the kernel's side of the TAP (a packet socket
# writing frames from the kernel's address), and what the stack answers: a
# datagram whose fragment 0 came but not its last piece draws exactly one
# Time Exceeded (reassembly, code 1); one whose fragment 0 never came draws
# none, nor does one sent to the broadcast address; fragments for another address draw none and take no bucket, so a
# genuine datagram right behind them arrives whole. The kernel counts the
# Time Exceeded it gets, tshark shows what we sent. TTL 2 ends each attempt
# after 2 s.
. "$KIWA_INTEROP_LIB"
need tshark
need ping
make_tap tap0 10.9.0.1/24
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0"
export KIWA_PKTDRV=tap:tap0
probe="$BUILD/interop/udpprobe"
peer="/usr/bin/python3 $SRC/tests/interop/frag_peer.py"

tshark -i tap0 -w icmp.pcap -f icmp >tshark.out 2>&1 &
wait_until 10 grep -q "Capturing on" tshark.out || fail "tshark did not start: $(cat tshark.out)"
head -c 3000 /dev/urandom >data

timeout 60 "$probe" echo 7002 echoed 50 >echo.out 2>&1 &
pp=$!
wait_until 10 grep -q listening echo.out || fail "probe did not listen: $(cat echo.out)"
link_ready tap0
ping -n -c 1 -W 2 10.9.0.2 >/dev/null || fail "the stack does not answer"
ours=$(ip neigh show 10.9.0.2 dev tap0 | awk '{ print $3 }')
[ -n "$ours" ] || fail "no link address learnt for the stack"

step() {   # step WHAT WANT: after 3.5 s the kernel has counted WANT more Time Exceeded
  local before=$(snmp Icmp InTimeExcds)
  sleep 3.5
  local got=$(( $(snmp Icmp InTimeExcds) - before ))
  echo "$1: $got Time Exceeded"
  [ $got = "$2" ] || fail "$1: the kernel got $got Time Exceeded, want $2"
}

$peer tap0 "$ours" 10.9.0.1 10.9.0.2 0x5001 2 0,1 data || fail "peer"
step "fragment 0 without the last piece" 1
$peer tap0 "$ours" 10.9.0.1 10.9.0.2 0x5002 2 2,1 data || fail "peer"
step "no fragment 0" 0
$peer tap0 "$ours" 10.9.0.1 10.9.0.255 0x500A 2 0,1 data || fail "peer"
step "fragment 0 to the subnet broadcast" 0
for id in 0x5003 0x5004 0x5005; do
  $peer tap0 "$ours" 10.9.0.1 10.9.0.77 $id 2 0,1 data || fail "peer"
done
step "fragments for another address" 0

# Incomplete datagrams for another address that would hold both buckets for
# 15 s, then a genuine one at once.
for id in 0x5006 0x5007 0x5008; do
  $peer tap0 "$ours" 10.9.0.1 10.9.0.77 $id 64 0 data || fail "peer"
done
$peer tap0 "$ours" 10.9.0.1 10.9.0.2 0x5009 64 2,0,1 data || fail "peer"
wait $pp || fail "the genuine datagram did not arrive: $(cat echo.out)"
cmp -s data echoed || fail "the genuine datagram arrived changed"

sleep 1
kill %1
wait %1 2>/dev/null
tshark -r icmp.pcap -Y "icmp.type == 11" -T fields -E occurrence=f -e ip.src -e ip.dst -e icmp.code >te.txt 2>/dev/null
cat te.txt
[ "$(cat te.txt)" = "$(printf '10.9.0.2\t10.9.0.1\t1')" ] || fail "tshark saw other Time Exceeded than the one"
pass "one Time Exceeded (code 1) for the lost last piece, none otherwise; a genuine datagram behind strangers arrived whole"
