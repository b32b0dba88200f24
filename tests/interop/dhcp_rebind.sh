#!/bin/bash
# Renewal without a server and a server that refuses it, against dnsmasq:
# dnsmasq stopped before T1 and back before T2 answers the one REQUEST of
# REBINDING; restarted on another range it NAKs the renewal, and the client
# starts over and takes an address of the new range.
. "$KIWA_INTEROP_LIB"
. "$(dirname "$0")/dhcp_common.bash"
probe_cfg "DHCP.TRACE = 1"

dnsmasq_start 10.9.0.50 10.9.0.99
probe_start 26 rebind.out
addr=$(sed -n 's/^start: 0 //p' rebind.out)
[[ $addr == 10.9.0.* ]] || fail "no address: $(cat rebind.out)"
dnsmasq_stop                       # T1 (10 s) comes without a server
mv dnsmasq.log first.log
sleep 14
dnsmasq_start 10.9.0.50 10.9.0.99  # back before T2 (20 s)
probe_wait
tr -d '\r' <rebind.out | grep -q "RENEWING/T2_TIMEOUT: Sending DHCP request" || fail "no REQUEST at T2: $(cat rebind.out)"
[ "$(tr -d '\r' <rebind.out | grep -c "^[0-9.]* REBINDING $addr$")" = 1 ] || fail "not rebinding once: $(cat rebind.out)"
# REBINDING sends one REQUEST, and the server back answers it.
logged 1 "DHCPREQUEST(tap0) $addr $MAC"
logged 1 "DHCPACK(tap0) $addr $MAC"
grep -qx "end: BOUND $addr" rebind.out || fail "not bound again: $(cat rebind.out)"
pass "rebinding: one REQUEST at T2, answered by dnsmasq back in time"
dnsmasq_stop

rm -f leases dnsmasq.log K32DHCP.TMP
dnsmasq_start 10.9.0.50 10.9.0.99
probe_start 25 nak.out
old=$(sed -n 's/^start: 0 //p' nak.out)
[[ $old == 10.9.0.* ]] || fail "no address: $(cat nak.out)"
dnsmasq_stop
rm -f leases
dnsmasq_start 10.9.0.150 10.9.0.199   # a server that does not know the lease
probe_wait
grep -q "DHCPNAK(tap0) $old $MAC" dnsmasq.log || fail "no NAK of the renewal: $(grep DHCP dnsmasq.log)"
new=$(sed -n 's/^end: BOUND //p' nak.out)
[[ $new == 10.9.0.1[5-9]* ]] || fail "no address of the new range: $(cat nak.out)"
grep -q "DHCPACK(tap0) $new $MAC" dnsmasq.log || fail "no ACK of $new: $(grep DHCP dnsmasq.log)"
tr -d '\r' <nak.out | grep -q "^[0-9.]* INIT 0.0.0.0$" || fail "the address was not given up: $(cat nak.out)"
[ ! -e K32DHCP.TMP ] || fail "the refused lease is still saved: $(cat K32DHCP.TMP)"
pass "a NAK'd renewal gives the address up; $new of the new range follows"
dnsmasq_stop
