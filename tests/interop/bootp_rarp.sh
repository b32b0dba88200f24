#!/bin/bash
# Address by BOOTP from dnsmasq and by RARP from rarpd over a TAP device, and
# the start-up's fall-backs from one method to the next: the options a BOOTP
# reply carries, the request by unicast to a named server, DHCP after an
# unanswered BOOTP, RARP's address, the codes when nobody answers, the EADDR
# probe of a hardware address rarpd already maps to this host's address.
. "$KIWA_INTEROP_LIB"
need dnsmasq
need rarpd
need tshark
PROBE=$BUILD/interop/addrprobe
[ -x "$PROBE" ] || fail "missing $PROBE (build the default preset)"
MAC=02:4b:69:77:61:01
export KIWA_PKTDRV=tap:tap0 KIWA_PKTDRV_MAC=$MAC KIWANO_CFG=$PWD
make_tap tap0 10.9.0.1/24

# rarpd reads the ethers database: an /etc of this test's mount namespace.
mkdir -p over
mount -t tmpfs tmpfs over
mkdir over/u over/w
mount -t overlay overlay -o lowerdir=/etc,upperdir=over/u,workdir=over/w /etc
echo "$MAC 10.9.0.77" >/etc/ethers
echo "02:4b:69:77:61:42 10.9.0.20" >>/etc/ethers

dnsmasq_start() {
  dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --port=0 --user=root \
    --pid-file= --interface=tap0 --bind-interfaces --no-ping --log-dhcp \
    --dhcp-leasefile="$PWD/leases" --log-facility="$PWD/dnsmasq.log" "$@" &
  DNSMASQ=$!
  wait_until 10 grep -q "DHCP, " dnsmasq.log || fail "dnsmasq did not start: $(cat dnsmasq.log)"
}
dnsmasq_stop() {
  kill "$DNSMASQ"
  wait "$DNSMASQ" 2>/dev/null || true
  rm -f dnsmasq.log leases
}
rarpd_start() {
  rarpd -d -e tap0 >rarpd.log 2>&1 &
  RARPD=$!
  sleep 0.5
}
rarpd_stop() {
  kill "$RARPD"
  wait "$RARPD" 2>/dev/null || true
}
# capture FILE: tshark writes what passes port 67, from when this returns.
capture() {
  tshark -i tap0 -w "$1" -f "udp port 67" >/dev/null 2>"$1.log" &
  TSHARK=$!
  wait_until 20 grep -q "Capturing on" "$1.log" || fail "tshark did not start: $(cat "$1.log")"
  sleep 1
}
# capture_end: what tshark took is in its file.
capture_end() {
  sleep 1
  kill -INT "$TSHARK"
  wait "$TSHARK" 2>/dev/null || true
}
# probe OUT SECONDS [ARGS]: the start-up in the background, its report in OUT.
probe() {
  local out=$1 secs=$2; shift 2
  "$PROBE" "$@" "$secs" >"$out" 2>&1 &
  PROBE_PID=$!
  wait_until 70 grep -q "^hostname:" "$out" || fail "the start-up did not end: $(cat "$out")"
}
field() { sed -n "s/^$2: //p" "$1" | tr -d '\r'; }

# BOOTP with the options of an RFC 1497 vendor area.
write_cfg KIWANO.CFG "MY_IP = bootp" "BOOTPTO = 5"
dnsmasq_start --dhcp-range=10.9.0.0,static,255.255.255.0 --dhcp-host=$MAC,10.9.0.66,kiwa7 --bootp-dynamic \
  --dhcp-option=option:router,10.9.0.1,10.9.0.5 --dhcp-option=option:dns-server,10.9.0.1,10.9.0.3,10.9.0.4 \
  --dhcp-option=option:log-server,10.9.0.7 --dhcp-option=8,10.9.0.8
capture bootp.pcap
probe b1.out 6
ping -c 3 -W 2 10.9.0.66 >ping.out || fail "the kernel does not reach 10.9.0.66: $(cat ping.out b1.out)"
wait "$PROBE_PID"
capture_end
[ "$(field b1.out code)" = 0 ] || fail "BOOTP did not succeed: $(cat b1.out dnsmasq.log)"
[ "$(field b1.out address)" = 10.9.0.66 ] || fail "not the address: $(cat b1.out)"
[ "$(field b1.out netmask)" = 255.255.255.0 ] || fail "not the netmask: $(cat b1.out)"
[ "$(field b1.out gateways)" = 10.9.0.1 ] || fail "not the first router alone: $(cat b1.out)"
[ "$(field b1.out nameservers)" = 10.9.0.1,10.9.0.3,10.9.0.4 ] || fail "not three name servers: $(cat b1.out)"
[ "$(field b1.out loghost)" = 10.9.0.7 ] || fail "not the log host: $(cat b1.out)"
[ "$(field b1.out hostname)" = kiwa7 ] || fail "not the host name: $(cat b1.out)"
grep -q "BOOTP(tap0) 10.9.0.66 $MAC" dnsmasq.log || fail "dnsmasq logged no BOOTP reply: $(cat dnsmasq.log)"
req=$(tshark -r bootp.pcap -Y "bootp.type == 1" -T fields -e frame.len -e ip.dst -e bootp.secs \
  -e bootp.hw.mac_addr -e bootp.cookie 2>/dev/null | head -1)
[ -n "$req" ] || req=$(tshark -r bootp.pcap -Y "dhcp.type == 1" -T fields -e frame.len -e ip.dst -e dhcp.secs \
  -e dhcp.hw.mac_addr -e dhcp.cookie 2>/dev/null | head -1)
read -r len dst secs mac cookie <<<"$req"
[ "$len" = 342 ] && [ "$dst" = 255.255.255.255 ] && [ "$mac" = "$MAC" ] && [ "$secs" -ge 7 ] && [ "$secs" -le 14 ] ||
  fail "tshark reads the request otherwise: $req: $(tshark -r bootp.pcap 2>&1 | head -5; cat bootp.pcap.log)"
pass "BOOTP from dnsmasq: address, netmask, first router, three name servers, log host, host name; kernel pings it; tshark reads the 300-byte request"

# The request by unicast to the server named. The kernel drops a unicast
# datagram from 0.0.0.0 (a martian source), so it stays unanswered here and
# DHCP, broadcast, follows.
write_cfg KIWANO.CFG "MY_IP = bootp" "BOOTPTO = 2" "BOOTP = 10.9.0.1" "DHCP.CONFIG = $PWD/K32DHCP.TMP"
capture uni.pcap
probe b2.out 0
wait "$PROBE_PID"
capture_end
first=$(tshark -r uni.pcap -Y "udp.dstport == 67 && eth.src == $MAC" -T fields -e ip.dst -e udp.length 2>/dev/null | head -1)
[ "$first" = $'10.9.0.1\t308' ] || fail "the request went otherwise: $first"
tr -d '\r' <b2.out | grep -q "^Configuring through BOOTP..failed$" || fail "not BOOTP first: $(cat b2.out)"
pass "BOOTP = 10.9.0.1: the request goes by unicast to the server"
rm -f K32DHCP.TMP
dnsmasq_stop

# BOOTP unanswered (dnsmasq without BOOTP addresses), DHCP then succeeds:
# the fall-backs follow the "after" settings, whichever methods were on.
write_cfg KIWANO.CFG "MY_IP = bootp" "BOOTPTO = 3" "DHCP.CONFIG = $PWD/K32DHCP.TMP"
dnsmasq_start --dhcp-range=10.9.0.50,10.9.0.60,255.255.255.0,2m
probe d1.out 0
wait "$PROBE_PID"
tr -d '\r' <d1.out | grep -q "^Configuring through BOOTP..failed$" || fail "BOOTP was answered: $(cat d1.out)"
tr -d '\r' <d1.out | grep -qx "Configuring through DHCP..okay" || fail "DHCP did not follow: $(cat d1.out)"
[ "$(field d1.out code)" = 0 ] || fail "not code 0: $(cat d1.out)"
[[ $(field d1.out address) == 10.9.0.5? ]] || fail "no DHCP address: $(cat d1.out)"
pass "BOOTP unanswered, DHCP succeeds: code 0"
dnsmasq_stop
rm -f K32DHCP.TMP

# RARP alone.
rarpd_start
write_cfg KIWANO.CFG "MY_IP = rarp"
probe r1.out 0
wait "$PROBE_PID"
[ "$(field r1.out code)" = 0 ] && [ "$(field r1.out address)" = 10.9.0.77 ] || fail "RARP failed: $(cat r1.out rarpd.log)"
pass "RARP from rarpd gives 10.9.0.77"

# No BOOTP or DHCP server, rarpd answers: the chain ends with its address.
write_cfg KIWANO.CFG "MY_IP = bootp" "BOOTPTO = 2" "DHCP.CONFIG = $PWD/K32DHCP.TMP" "DHCP.RETRIES = 1" "DHCP.TIMEOUT = 2"
probe c1.out 0
wait "$PROBE_PID"
tr -d '\r' <c1.out | grep -q "^Configuring through DHCP..failed$" || fail "DHCP did not run and fail: $(cat c1.out)"
[ "$(field c1.out code)" = 0 ] && [ "$(field c1.out address)" = 10.9.0.77 ] || fail "the chain did not end with RARP: $(cat c1.out)"
pass "BOOTP and DHCP unanswered, the chain ends with RARP's address"

# EADDR of a MAC that rarpd maps to this host's address.
write_cfg KIWANO.CFG "MY_IP = 10.9.0.20" "NETMASK = 255.255.255.0" "GATEWAY = 10.9.0.1" "EADDR = 02:4b:69:77:61:42"
probe e1.out 0
wait "$PROBE_PID"
tr -d '\r' <e1.out | grep -q "Warning: MAC-addr already in use" || fail "no warning: $(cat e1.out)"
[ "$(field e1.out address)" = 10.9.0.20 ] || fail "the address was not restored: $(cat e1.out)"
pass "EADDR of a MAC that rarpd maps to MY_IP prints the warning"
rarpd_stop

# Nobody answers RARP for an unknown MAC: 7, or 8 with rarp_fail_code8.
rarpd_start
export KIWA_PKTDRV_MAC=02:4b:69:77:61:09
write_cfg KIWANO.CFG "MY_IP = rarp"
probe u1.out 0
wait "$PROBE_PID"
[ "$(field u1.out code)" = 7 ] || fail "not code 7: $(cat u1.out)"
probe u2.out 0 --code8
wait "$PROBE_PID"
[ "$(field u2.out code)" = 8 ] || fail "not code 8: $(cat u2.out)"
pass "an unknown MAC ends with code 7, or 8 with rarp_fail_code8"
rarpd_stop
