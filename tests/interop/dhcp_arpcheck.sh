#!/bin/bash
# DHCP.ARPCHECK against dnsmasq and the kernel: dnsmasq offers an address
# the kernel holds, the kernel answers the client's ARP probe, the client
# declines it (dnsmasq logs the DECLINE) and takes another address.
. "$KIWA_INTEROP_LIB"
. "$(dirname "$0")/dhcp_common.bash"
ip addr add 10.9.0.60/32 dev tap0
dnsmasq_start 10.9.0.50 10.9.0.99 --dhcp-host="$MAC,10.9.0.60"
probe_cfg "DHCP.ARPCHECK = 1"
probe_start 5 probe.out
grep -q "Someone claims to have my IP! Declining.." probe.out || fail "no conflict seen: $(cat probe.out)"
grep -q "DHCPDECLINE(tap0) 10.9.0.60 $MAC" dnsmasq.log || fail "no DECLINE logged: $(grep DHCP dnsmasq.log)"
addr=$(sed -n 's/^start: 0 //p' probe.out)
[[ $addr == 10.9.0.* && $addr != 10.9.0.60 ]] || fail "no other address: $(cat probe.out)"
grep -q "DHCPACK(tap0) $addr $MAC" dnsmasq.log || fail "no ACK of $addr: $(grep DHCP dnsmasq.log)"
ping -c 1 -W 2 "$addr" >/dev/null || fail "the kernel does not reach $addr"
probe_wait
pass "the ARP probe found 10.9.0.60 taken: declined, $addr taken"
dnsmasq_stop
