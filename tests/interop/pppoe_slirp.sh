#!/bin/bash
# The start-up over a PPPoE session to pppoe-server, with slirp's user-space
# PPP peer standing in for pppd (this kernel has no PPP): IPCP gives the host
# 10.0.2.15, ping and a TCP line reach slirp's gateway 10.0.2.2 (which relays
# TCP to this namespace's loopback), the link outlives slirp's LCP echo
# probes, and the exit ends the session with PADT. tshark reads the capture.
# slirp reaches the host's network: it runs only in this test's namespace.
. "$KIWA_INTEROP_LIB"
need pppoe-server
need slirp-fullbolt
need tshark
need socat
ip tuntap add dev tap0 mode tap || fail "cannot create TAP tap0"
ip link set tap0 up
pppoe-server -F -I tap0 -L 10.0.0.1 -R 10.0.0.2 -C kiwa-ac -q "$SRC/tests/interop/pppoe_standin.py" &
socat TCP-LISTEN:7777,bind=127.0.0.1,fork,reuseaddr EXEC:cat &
wait_until 10 sh -c 'ss -ltn | grep -q 127.0.0.1:7777' || fail "socat did not listen"
write_cfg KIWANO.CFG "PPPOE.ENABLE = 1" "PPPOE.TRACE = 1"
export KIWA_PKTDRV=tap:tap0 KIWANO_CFG=$PWD

# The ping program's own start-up runs the whole negotiation.
timeout 90 "$BUILD/programs/ping/ping" -c 3 10.0.2.2 >ping.out 2>&1
rc=$?
tr -d '\r' <ping.out >ping.txt
[ $rc = 1 ] || fail "ping: status $rc: $(cat ping.txt)"
grep -q "^IPCP up!  Local address 10.0.2.15, remote " ping.txt || fail "no IPCP line: $(cat ping.txt)"
for n in 1 2 3; do grep -q "PING receipt # $n : response time" ping.txt || fail "no receipt $n: $(cat ping.txt)"; done
grep -qx "  Received    : 3" ping.txt || fail "received count: $(cat ping.txt)"
pass "IPCP gave 10.0.2.15, and ping -c 3 10.0.2.2 got 3 replies"

timeout 90 "$BUILD/interop/line_client" 10.0.2.2 7777 >line.out 2>&1
grep -q "^answer: Hello from Kiwa-32" line.out || fail "TCP line: $(cat line.out)"
pass "a line by TCP through slirp's gateway to socat on the loopback and back"

# One session held past ten of slirp's echo probes, then used again.
KIWA_PKTDRV_CAPTURE=$PWD/probe.pcap timeout 120 "$BUILD/interop/pppoe_probe" \
  hold 12 state line 10.0.2.2 7777 ping 10.0.2.2 2 >probe.out 2>&1
rc=$?
tr -d '\r' <probe.out >probe.txt
[ $rc = 0 ] || fail "probe: status $rc: $(cat probe.txt)"
grep -qx "session live" probe.txt || fail "the session ended: $(cat probe.txt)"
grep -q "^answer: Hello over PPPoE" probe.txt || fail "no line after the hold: $(cat probe.txt)"
grep -qx "replies 2" probe.txt || fail "no replies after the hold: $(cat probe.txt)"
pass "the link outlived 12 s of echo probes"

fields() { tshark -r probe.pcap -Y "$1" -T fields "${@:2}" 2>/dev/null; }
own=$(fields "pppoed && pppoe.code == 0x09" -e eth.src | head -1)
[ -n "$own" ] || fail "no PADI in the capture"
offered=$(fields "pppoed && pppoe.code == 0x07" -e pppoed.tags.ac_cookie | head -1)
echoed=$(fields "pppoed && pppoe.code == 0x19" -e pppoed.tags.ac_cookie | head -1)
[ -n "$offered" ] && [ "$offered" = "$echoed" ] || fail "PADR cookie '$echoed', PADO's '$offered'"
last=$(fields "eth.src == $own" -e pppoe.code | tail -1)
[ "$last" = "0xa7" ] || fail "our last frame has code '$last', it is no PADT"
ip=$(fields "eth.src == $own && ipcp && ppp.code == 1" -e ipcp.opt.ip_address | tail -1)
[ "$ip" = "10.0.2.15" ] || fail "our last IPCP request asks '$ip'"
rejected=$(fields "eth.src == $own && lcp && ppp.code == 4" -e lcp.opt.type | head -1)
case ",$rejected," in *,1,*) ;; *) fail "our LCP reject holds options '$rejected', no MRU";; esac
case ",$rejected," in *,5,*) ;; *) fail "our LCP reject holds options '$rejected', no Magic-Number";; esac
sess=$(fields "pppoed && pppoe.code == 0x65" -e pppoe.session_id | head -1)
probes=$(fields "eth.dst == $own && pppoe.session_id == $sess && lcp && ppp.code == 9" -e frame.number | wc -l)
answers=$(fields "eth.src == $own && pppoe.session_id == $sess && lcp && ppp.code == 10" -e frame.number | wc -l)
[ "$probes" -ge 10 ] && [ "$answers" -ge "$probes" ] || fail "$probes echo requests, $answers replies"
[ -z "$(fields "eth.src == $own && !pppoed && !pppoes" -e frame.number)" ] || fail "a frame outside PPPoE"
pass "tshark: the cookie back in PADR, MRU and Magic-Number rejected, IPCP asks 10.0.2.15, $answers echo replies, PADT at exit"
