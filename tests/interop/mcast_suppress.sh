#!/bin/bash
# Report suppression: the kernel on the bridge joins our group as a version
# 1 host and answers each query within 0.4 s; the bridge forwards its
# reports to our port (a router port), and each cancels ours, which would be
# due 0.5 to 1 s after the query. Only the report of our join is sent.
. "$KIWA_INTEROP_LIB"
need tshark
need socat
need bridge
group=239.1.2.3
ip tuntap add dev tap0 mode tap || fail "cannot create TAP tap0"
ip link add br0 type bridge mcast_snooping 1 mcast_querier 1 mcast_igmp_version 2 \
  mcast_query_interval 200 mcast_startup_query_interval 200 mcast_query_response_interval 40 ||
  fail "cannot create the bridge"
ip link set tap0 master br0
ip addr add 10.9.0.1/24 dev br0
sysctl -q -w net.ipv4.conf.br0.force_igmp_version=1
ip link set tap0 up
ip link set br0 up
bridge link set dev tap0 mcast_router 2
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0"
export KIWA_PKTDRV=tap:tap0

timeout 30 socat -u UDP4-RECV:5000,ip-add-membership=$group:br0 - >/dev/null &
wait_until 5 sh -c "ip maddr show dev br0 | grep -q $group" || fail "the kernel did not join"
tshark -i tap0 -w igmp.pcap -f "igmp" >tshark.out 2>&1 &
tp=$!
wait_until 10 grep -q "Capturing on" tshark.out || fail "tshark did not start: $(cat tshark.out)"
sleep 1   # the capture begins a little after tshark says so

# The bridge's queries to its ports and to its own host run on timers that
# start when the bridge comes up: brought up with our port already there,
# both hear each query at the same time.
ip link set br0 down
timeout 30 "$BUILD/interop/mcastprobe" join $group 9 >probe.out 2>&1 &
pp=$!
wait_until 10 grep -q joined probe.out || fail "probe did not join: $(cat probe.out)"
ip link set br0 up
wait $pp || fail "probe: $(cat probe.out)"
sleep 0.5
kill $tp; wait $tp 2>/dev/null

ours=$(tshark -r igmp.pcap -Y "ip.src == 10.9.0.2" 2>/dev/null | wc -l)
kernel=$(tshark -r igmp.pcap -Y "ip.src == 10.9.0.1 && igmp.type == 0x12 && igmp.maddr == $group" \
  2>/dev/null | wc -l)
set -- $(tail -1 probe.out)
[ "$1" = queries ] || fail "probe: $(cat probe.out)"
queries=$2 reports=$4 cancelled=$6 sent=$8
[ "$queries" -ge 3 ] || fail "only $queries queries: $(cat probe.out)"
[ "$kernel" -ge 3 ] || fail "only $kernel version 1 reports of the kernel reached the TAP"
[ "$cancelled" -ge 3 ] || fail "the kernel's reports cancelled only $cancelled of ours: $(cat probe.out)"
[ "$sent" = 1 ] && [ "$ours" = 1 ] ||
  fail "we sent $sent reports ($ours on the TAP), not only the one of the join: $(cat probe.out)"
pass "$queries queries; the kernel's $kernel reports cancelled ours $cancelled times; only the join's report went out"
