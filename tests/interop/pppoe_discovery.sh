#!/bin/bash
# PPPoE discovery against pppoe-server over a TAP device. Its pppd fails at
# once (this kernel has no PPP), and about a second after the PADS the server
# ends the session with PADT: the start-up stops waiting for IPCP then and has
# no address. A PADI for a service the server does not offer gets no PADO.
. "$KIWA_INTEROP_LIB"
pppoe_server_tap

# start EXPECTED_CODE: the start-up with KIWANO.CFG, output in start.txt.
start() {
  local t0=$SECONDS
  KIWA_PKTDRV_CAPTURE=$PWD/start.pcap timeout 60 "$BUILD/interop/startup" --return >start.out 2>&1
  local rc=$?
  took=$((SECONDS - t0))
  tr -d '\r' <start.out >start.txt
  [ $rc = "$1" ] || fail "start-up code $rc, not $1: $(cat start.txt)"
}
fields() { tshark -r start.pcap -Y "$1" -T fields "${@:2}" 2>/dev/null; }

write_cfg KIWANO.CFG "PPPOE.ENABLE = 1" "PPPOE.TRACE = 1" "PPPOE.SERVICENAME = kiwa"
start 8
for line in "PPPoE: got PADO" "PPPoE: got PADS" "PPPoE: session terminated"; do
  grep -qx "$line" start.txt || fail "no '$line': $(cat start.txt)"
done
[ $took -lt 15 ] || fail "the start-up waited $took s after the session had ended"
offered=$(fields "pppoed && pppoe.code == 0x07" -e pppoed.tags.ac_cookie | head -1)
echoed=$(fields "pppoed && pppoe.code == 0x19" -e pppoed.tags.ac_cookie | head -1)
[ -n "$offered" ] && [ "$offered" = "$echoed" ] || fail "PADR cookie '$echoed', PADO's '$offered'"
service=$(fields "pppoed && pppoe.code == 0x19" -e pppoed.tags.service_name | head -1)
[ "$service" = "kiwa" ] || fail "PADR asks for service '$service'"
own=$(fields "pppoed && pppoe.code == 0x09" -e eth.src | head -1)
[ -z "$(fields "eth.src == $own && pppoe.code == 0xa7" -e frame.number)" ] || fail "a PADT for a session already ended"
pass "discovery with the cookie echoed; the server's PADT ended the session and the wait for IPCP"

write_cfg KIWANO.CFG "PPPOE.ENABLE = 1" "PPPOE.SERVICENAME = other" "PPPOE.RETRIES = 2"
start 9
grep -qx "Timeout waiting for PADS/PADO" start.txt || fail "no timeout text: $(cat start.txt)"
[ "$(fields "pppoed && pppoe.code == 0x09" -e frame.number | wc -l)" = 2 ] || fail "not two PADIs"
[ -z "$(fields "pppoed && pppoe.code == 0x07" -e frame.number)" ] || fail "a PADO for a service not offered"
pass "a service not offered: no PADO, result 9"
