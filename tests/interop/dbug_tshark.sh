#!/bin/bash
# The text debug file's dumps against tshark's decoding of the same frames,
# captured on the kernel's side of a TAP device: a ping by a name that
# dnsmasq answers with a CNAME and an address, a reverse lookup answered
# with a PTR record, and a TCP echo of 20 KB with the kernel. Every ARP and
# IPv4 frame the dump shows must be in the capture with the same addresses,
# lengths, TTL, id, checksums (and whether they are right), ICMP type and
# code, ports, raw sequence numbers, flags, window and options, DNS id,
# question and answers.
. "$KIWA_INTEROP_LIB"
. "$SRC/tests/interop/capture.bash"
need dnsmasq
make_tap tap0 10.9.0.1/24
dnsmasq --keep-in-foreground --no-resolv --no-hosts --bind-interfaces --listen-address=10.9.0.1 \
  --user=root --pid-file= --local=/kiwa.test/ \
  --host-record=www.kiwa.test,10.9.0.1 --cname=alias.kiwa.test,www.kiwa.test \
  --mx-host=kiwa.test,mail.kiwa.test,10 --ptr-record=1.0.9.10.in-addr.arpa,gw.kiwa.test \
  --log-facility="$PWD/dnsmasq.log" &
dp=$!
wait_until 10 grep -q "started" dnsmasq.log || fail "dnsmasq did not start: $(cat dnsmasq.log 2>&1)"
export KIWA_PKTDRV=tap:tap0
# cfg FILE: the stack's settings with the text debug file FILE (MODE=ALL).
cfg() {
  write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0" "NAMESERVER = 10.9.0.1" \
    "DOMAIN.TIMEOUT = 10" "DEBUG.FILE = $1" "DEBUG.MODE = ALL"
}
# check DUMP CAPTURE WORDS...: the dump agrees with the capture, and the
# frames it checked hold every layer named.
check() {
  local dump=$1 cap=$2 out
  shift 2
  out=$(/usr/bin/python3 "$SRC/tests/interop/dump_fields.py" "$dump" "$cap") || fail "$dump: $out"
  for w in "$@"; do
    echo "$out" | grep -q "[( ]$w[,)]" || fail "$dump: no $w frame checked: $out"
  done
  echo "$out"
}

cfg ping.dbg
start_capture tap tap0 ping.pcap
timeout 60 "$BUILD/programs/ping/ping" -d -c 2 alias.kiwa.test >ping.out 2>&1
rc=$?
stop_capture
[ $rc = 1 ] || fail "ping alias.kiwa.test: status $rc: $(cat ping.out)"
grep -q "canon host: www.kiwa.test.$" ping.dbg || fail "no CNAME in the dump: $(grep -A12 '^DNS:' ping.dbg)"
ping_ok=$(check ping.dbg ping.pcap arp dns icmp udp)

cfg ptr.dbg
start_capture tap tap0 ptr.pcap
out=$(timeout 60 "$BUILD/interop/nameprobe" -d byaddr 10.9.0.1 2>&1) || fail "byaddr: $out"
stop_capture
grep -q "host name: gw.kiwa.test.$" ptr.dbg || fail "no PTR in the dump: $(grep -A12 '^DNS:' ptr.dbg)"
ptr_ok=$(check ptr.dbg ptr.pcap dns udp)

cfg tcp.dbg
tcp_echo_captured 20000 tcp.pcap
grep -Eq "^       ESTAB    \(dSEQ +-?[0-9]+, dACK +-?[0-9]+\), MS " tcp.dbg || fail "no state lines: $(grep -m3 -A4 '^TCP:' tcp.dbg)"
tcp_ok=$(check tcp.dbg tcp.pcap tcp)
kill $dp
pass "ping by name: $ping_ok; reverse lookup: $ptr_ok; TCP echo: $tcp_ok"
