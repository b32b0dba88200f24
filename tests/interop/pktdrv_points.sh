#!/bin/bash
# A host device is looked at from time to time, not read at every interrupt
# point: a datagram the kernel queues on the TAP while the program stays out
# of the machine is delivered at its very next interrupt point, and a yield
# that finds one there returns with it instead of sleeping.
source "$KIWA_INTEROP_LIB"
source "$(dirname "$0")/pktdrv_common.bash"
MAC=02:4b:49:57:41:01
export KIWA_PKTDRV=tap:kt0

# Nothing but the datagrams may reach the device: no IPv6 chatter.
sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
make_tap kt0 10.9.0.1/24
ip neigh replace 10.9.0.2 lladdr $MAC dev kt0

"$PROBE" --quiet 10.9.0.2 9999 >quiet.out 2>quiet.err || fail "probe failed: $(cat quiet.out quiet.err)"
grep -qx "point: 1" quiet.out ||
  fail "a datagram queued between interrupt points was not delivered at the next one: $(cat quiet.out)"
grep -qx "yield: not-slept 1" quiet.out ||
  fail "a yield did not return at once with the datagram waiting: $(cat quiet.out)"
pass "TAP: a frame waiting between interrupt points comes at the next one"
