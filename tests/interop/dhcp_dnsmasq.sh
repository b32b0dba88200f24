#!/bin/bash
# The DHCP client against dnsmasq over a TAP device: the exchange and the
# lease in dnsmasq's file, the kernel reaching the leased address, renewal
# at T1, a second run that takes the saved lease up without asking, and the
# release at exit of a lease that could not be saved.
. "$KIWA_INTEROP_LIB"
. "$(dirname "$0")/dhcp_common.bash"
dnsmasq_start 10.9.0.50 10.9.0.99
probe_cfg

probe_start 25 run1.out
addr=$(sed -n 's/^start: 0 //p' run1.out)
[[ $addr == 10.9.0.* ]] || fail "no address from dnsmasq: $(cat run1.out; grep DHCP dnsmasq.log)"
grep -q "DHCPDISCOVER(tap0) $MAC" dnsmasq.log || fail "no DISCOVER logged"
grep -q "DHCPACK(tap0) $addr $MAC" dnsmasq.log || fail "no ACK logged"
grep -q " $MAC $addr " leases || fail "the lease is not in dnsmasq's file: $(cat leases)"
ping -c 3 -W 2 "$addr" >ping.out || fail "the kernel does not reach $addr: $(cat ping.out)"
pass "the exchange, the lease in dnsmasq's file, the kernel pinging $addr"

probe_wait
# T1 is 10 s after each binding: two renewals in 25 s, each answered by
# unicast, after an ARP for the address.
logged 3 "DHCPREQUEST(tap0) $addr $MAC"
logged 3 "DHCPACK(tap0) $addr $MAC"
[ "$(grep -c " RENEWING $addr$" run1.out)" = 2 ] || fail "not two renewals: $(cat run1.out)"
! grep -q "REBINDING\|INIT\|SELECTING" run1.out || fail "more than a renewal: $(cat run1.out)"
grep -qx "end: BOUND $addr" run1.out || fail "not bound at the end: $(cat run1.out)"
logged 0 "DHCPRELEASE"
pass "renewal at T1, twice, and no release of the lease kept"

probe_start 3 run2.out
grep -qx "start: 0 $addr" run2.out || fail "the second run has another address: $(cat run2.out)"
probe_wait
logged 1 "DHCPDISCOVER"
grep -qx "end: BOUND $addr" run2.out || fail "the second run is not bound: $(cat run2.out)"
pass "a second run takes the saved lease up without a DISCOVER"

probe_cfg "DHCP.CONFIG = $PWD/no-such-directory/K32DHCP.TMP"
rm -f K32DHCP.TMP
probe_start 2 run3.out
grep -q "^start: 0 10.9.0." run3.out || fail "no address: $(cat run3.out)"
grep -q "Writing $PWD/no-such-directory/K32DHCP.TMP failed" run3.out || fail "no complaint: $(cat run3.out)"
probe_wait
wait_until 5 grep -q "DHCPRELEASE(tap0)" dnsmasq.log || fail "no RELEASE of the unsaved lease: $(grep DHCP dnsmasq.log)"
pass "a lease that could not be saved is released at exit"
dnsmasq_stop
