#!/bin/bash
# IPv6 on a global address (IP6.MY_IP) against the kernel over TAP: the
# kernel finds us through our solicited-node group and pings us throughout,
# its entry for us surviving its probes; our echo requests go to the address
# dnsmasq gives for a name and come back.
. "$KIWA_INTEROP_LIB"
. "$SRC/tests/interop/ip6_common.bash"
need dnsmasq
ip6_tap
ip -6 addr add 2001:db8:1::1/64 dev tap0 nodad
dnsmasq --keep-in-foreground --no-resolv --no-hosts --bind-interfaces --listen-address=10.9.0.1 \
  --user=root --pid-file= --local=/kiwa.test/ --host-record=peer6.kiwa.test,2001:db8:1::1 --log-queries --log-facility="$PWD/dnsmasq.log" &
wait_until 10 grep -q "started" dnsmasq.log || fail "dnsmasq did not start: $(cat dnsmasq.log 2>&1)"
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0" "NAMESERVER = 10.9.0.1" \
  "IP6.MY_IP = 2001:db8:1::2"
export KIWA_PKTDRV=tap:tap0
start_ip6_capture global.pcap
start_probe probe.txt 22 peer6.kiwa.test 5
link_ready tap0
[ "$our_addr" = 2001:db8:1::2 ] || fail "our address is $our_addr, want 2001:db8:1::2"
wait_until 20 grep -qx "reply 5" probe.txt || fail "our echo requests: $(cat probe.txt)"
grep -q "AAAA.*peer6.kiwa.test" dnsmasq.log || fail "no AAAA query in dnsmasq's log"

kernel_pings 2001:db8:1::2 states.txt
wait $probe_pid
rc=$?
stop_ip6_capture
cat probe.txt
[ $rc = 0 ] || fail "ip6probe exit $rc"
probes=$(ip6_count global.pcap "icmpv6.type == 135 && ipv6.dst == 2001:db8:1::2")
[ "$probes" -gt 0 ] || fail "the kernel sent no unicast probe: $(sort states.txt | uniq -c)"
groups=$(ip6_count global.pcap "icmpv6.type == 135 && ipv6.dst == ff02::1:ff00:2")
bad=$(ip6_count global.pcap "icmpv6.type >= 133 && icmpv6.type <= 136 && ipv6.hlim != 255")
[ "$bad" = 0 ] || fail "$bad neighbour messages at a hop limit other than 255"
ip6_clean global.pcap
pass "kernel pinged 2001:db8:1::2 24 of 24 ($groups group and $probes unicast solicitations answered); 5 of 5 replies to peer6.kiwa.test"
