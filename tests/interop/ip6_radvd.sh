#!/bin/bash
# Router advertisements from radvd: AdvCurHopLimit 64 becomes our default
# hop limit, so echo replies sent afterwards carry 64, while neighbour
# discovery stays at 255.
. "$KIWA_INTEROP_LIB"
. "$SRC/tests/interop/ip6_common.bash"
need radvd
ip6_tap
sysctl -qw net.ipv6.conf.all.forwarding=1
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0"
cat >radvd.conf <<CONF
interface tap0 {
  AdvSendAdvert on;
  AdvCurHopLimit 64;
  MinRtrAdvInterval 3;
  MaxRtrAdvInterval 4;
  prefix 2001:db8:1::/64 { };
};
CONF
export KIWA_PKTDRV=tap:tap0
start_ip6_capture ra.pcap
start_probe probe.txt 25
link_ready tap0
ping -6 -c 2 -i 0.5 "$our_addr%tap0" >before.txt 2>&1 || fail "ping before the advertisement: $(cat before.txt)"
grep -q "ttl=255" before.txt || fail "before any advertisement our hop limit is not 255: $(cat before.txt)"
# radvd advertises only from a link-local address that is no longer tentative.
link_local_ready
radvd -n -C radvd.conf -p "$PWD/radvd.pid" -m logfile -l "$PWD/radvd.log" &
wait_until 15 sh -c "tshark -r ra.pcap -Y 'icmpv6.type == 134' 2>/dev/null | grep -q Advert" ||
  fail "radvd sent no advertisement: $(cat radvd.log 2>&1)"
kernel_pings "$our_addr%tap0" states.txt
grep -q "ttl=64" ping.txt || fail "echo replies after the advertisement do not carry 64"
! grep -q "ttl=255" ping.txt || fail "an echo reply after the advertisement carried 255"
wait $probe_pid
stop_ip6_capture
cat probe.txt
grep -qx "hop-limit 64" probe.txt || fail "IP6.DEF_TTL is not 64 at the end"
bad=$(ip6_count ra.pcap "icmpv6.type >= 133 && icmpv6.type <= 136 && ipv6.hlim != 255")
[ "$bad" = 0 ] || fail "$bad neighbour messages at a hop limit other than 255"
ours=$(ip6_count ra.pcap "icmpv6.type == 136 && ipv6.src == $our_addr")
[ "$ours" -gt 0 ] || fail "we sent no advertisement"
ip6_clean ra.pcap
pass "hop limit 64 from radvd: 24 of 24 echo replies at 64, $ours advertisements of ours at 255"
