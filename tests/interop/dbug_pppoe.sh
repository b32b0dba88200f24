#!/bin/bash
# The text debug file's dumps of a PPPoE discovery with pppoe-server over a
# TAP device (PADI, PADO with the concentrator's name and cookie, PADR, PADS
# and the server's PADT: its pppd fails at once, this kernel has no PPP)
# against tshark's decoding of the driver's capture of the same run: code,
# session, length, service name, AC name and cookie of every frame.
. "$KIWA_INTEROP_LIB"
pppoe_server_tap
write_cfg KIWANO.CFG "PPPOE.ENABLE = 1" "PPPOE.SERVICENAME = kiwa" "DEBUG.FILE = pppoe.dbg" "DEBUG.PROTO = ALL"
KIWA_PKTDRV_CAPTURE=$PWD/start.pcap timeout 60 "$BUILD/interop/startup" --return --debug >start.out 2>&1
rc=$?
[ $rc = 8 ] || fail "start-up code $rc, not 8: $(cat start.out)"
for code in PADI PADO PADR PADS PADT; do
  grep -q "^PPPOE:  Discovery, len [0-9]*, code $code " pppoe.dbg || fail "no $code in the dump: $(grep '^PPPOE' pppoe.dbg)"
done
grep -q "^        tag: AC-name \`kiwa-ac'$" pppoe.dbg || fail "no AC-name tag: $(grep 'tag:' pppoe.dbg)"
out=$(/usr/bin/python3 "$SRC/tests/interop/dump_fields.py" pppoe.dbg start.pcap) || fail "$out"
echo "$out" | grep -Eq "^([5-9]|[1-9][0-9]+) frames agree \(.*pppoe" || fail "$out"
pass "PPPoE discovery: $out"
