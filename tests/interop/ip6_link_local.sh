#!/bin/bash
# IPv6 on the link-local address against the kernel over TAP: the kernel's
# ping of fe80::...%tap0 is answered throughout, its neighbour entry for us
# survives its unicast probes (our advertisements carry our link-layer
# address and go back to the solicitor), and our echo requests to the
# kernel's link-local address, sent once our solicitation found it, come back.
. "$KIWA_INTEROP_LIB"
. "$SRC/tests/interop/ip6_common.bash"
ip6_tap
kernel=fe80::1
kernel_mac=$(ip -br link show tap0 | awk '{ print $3 }')
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0"
export KIWA_PKTDRV=tap:tap0
start_ip6_capture ll.pcap
start_probe probe.txt 22 "$kernel" 5
link_ready tap0
case $our_addr in fe80::*) ;; *) fail "our address is $our_addr, want a link-local one" ;; esac

# Our requests come first: the kernel takes its answered replies as proof
# that we are there, and would send no probe while they run.
wait_until 20 grep -qx "reply 5" probe.txt || fail "our echo requests: $(cat probe.txt)"
kernel_pings "$our_addr%tap0" states.txt
wait $probe_pid
rc=$?
stop_ip6_capture
cat probe.txt
[ $rc = 0 ] || fail "ip6probe exit $rc: our echo requests went unanswered"
grep -qix "resolved $kernel_mac" probe.txt || fail "the kernel's MAC was not resolved"
for n in 1 2 3 4 5; do grep -qx "reply $n" probe.txt || fail "no reply $n"; done
probes=$(ip6_count ll.pcap "icmpv6.type == 135 && ipv6.dst == $our_addr")
[ "$probes" -gt 0 ] || fail "the kernel sent no unicast probe: $(sort states.txt | uniq -c)"
bad=$(ip6_count ll.pcap "icmpv6.type >= 133 && icmpv6.type <= 136 && ipv6.hlim != 255")
[ "$bad" = 0 ] || fail "$bad neighbour messages at a hop limit other than 255"
na=$(ip6_count ll.pcap "icmpv6.type == 136 && ipv6.src == $our_addr && icmpv6.opt.linkaddr && icmpv6.nd.na.flag.s == 1")
[ "$na" -gt 0 ] || fail "no solicited advertisement with our link-layer address"
ip6_clean ll.pcap
pass "kernel pinged $our_addr 24 of 24 through $probes probes, entry never failed; 5 of 5 echo replies to us"
