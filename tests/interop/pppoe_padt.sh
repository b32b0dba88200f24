#!/bin/bash
# PADT and a taken slot, with pppoe-server on a bridge that holds our TAP and
# a veth whose other end is a second station: with one slot (-N 1) taken by
# that station, our PADR gets the server's error PADS and the start-up gives
# result 9; in a live session a PADT from the other station is ignored, and
# one from the concentrator's address ends IPv4 over the session. slirp's PPP
# peer stands in for pppd: it runs only in this test's namespace.
. "$KIWA_INTEROP_LIB"
need pppoe-server
need pppoe
need slirp-fullbolt
ip link add br0 type bridge || fail "cannot create a bridge"
ip tuntap add dev tap0 mode tap || fail "cannot create TAP tap0"
ip link set tap0 master br0
ip link set tap0 up
ip link add veth0 type veth peer name veth1
ip link set veth0 master br0
ip link set veth0 up
ip link set veth1 up
ip link set br0 up
pppoe-server -F -I br0 -N 1 -L 10.0.0.1 -R 10.0.0.2 -C kiwa-ac -q "$SRC/tests/interop/pppoe_standin.py" &
wait_until 10 sh -c 'bridge link show dev veth0 | grep -q forwarding' || fail "the bridge does not forward"
write_cfg KIWANO.CFG "PPPOE.ENABLE = 1" "PPPOE.TRACE = 1"
export KIWA_PKTDRV=tap:tap0 KIWANO_CFG=$PWD
ac=$(ip -br link show br0 | awk '{print $3}')

# The other station takes the one slot ("SESSION:AC-MAC" on its output).
taken=$(timeout 20 pppoe -I veth1 -d) || fail "the other station got no session: $taken"
timeout 60 "$BUILD/interop/startup" --return >start.out 2>&1
rc=$?
tr -d '\r' <start.out >start.txt
[ $rc = 9 ] || fail "start-up code $rc with the slot taken: $(cat start.txt)"
grep -q "^PPPoE: PADS refused: AC-System-Error \`.*No client slots available'$" start.txt \
  || fail "no refusal traced: $(cat start.txt)"
pass "the error PADS of a taken slot: its text traced, result 9"
timeout 20 pppoe -I veth1 -e "$taken" -k || fail "the other station cannot end its session"

"$BUILD/interop/pppoe_probe" touch up waitfile foreign.sent state ping 10.0.2.2 1 touch foreign.seen \
  waitfile ac.sent hold 1 state ping 10.0.2.2 1 >probe.out 2>&1 &
probe=$!
wait_until 60 test -e up || fail "the probe did not start: $(cat probe.out)"
session=$(tr -d '\r' <probe.out | sed -n 's/^session: //p')
read -r id ac_seen own <<<"$session"
[ -n "$own" ] || fail "no session: $(cat probe.out)"
[ "$ac_seen" = "${ac^^}" ] || fail "the concentrator is $ac_seen, the bridge $ac"
timeout 20 pppoe -I veth1 -e "$id:$own" -k || fail "no PADT from the other station"
touch foreign.sent
wait_until 30 test -e foreign.seen || fail "the probe went no further: $(cat probe.out)"
timeout 20 pppoe -I br0 -e "$id:$own" -k || fail "no PADT from the concentrator's address"
touch ac.sent
wait $probe
tr -d '\r' <probe.out >probe.txt
expected="session live
replies 1
PPPoE: session terminated
session ended
replies 0"
got=$(grep -E "^(session (live|ended)|replies|PPPoE: session terminated)" probe.txt)
[ "$got" = "$expected" ] || fail "probe: $(cat probe.txt)"
pass "a PADT from another station is ignored, the concentrator's ends IPv4 over the session"
