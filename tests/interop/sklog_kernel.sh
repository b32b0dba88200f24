#!/bin/bash
# The socket debug log of a program's BSD calls against the Linux kernel over
# TAP, the name answered by dnsmasq: the lookup with the address dnsmasq
# gave, the stream's and the datagram socket's calls with the descriptors
# the program got and the ports tshark saw on the wire, each line after its
# time, and at exit the name in the host cache and the datagram socket's
# port, still in use.
. "$KIWA_INTEROP_LIB"
source "$(dirname "$0")/pktdrv_common.bash"
need socat
need tshark
need dnsmasq
need ss
prog=$BUILD/interop/sklog_probe
listening() { ss -Hl${2:-t}n "sport = :$1" | grep -q .; }

make_tap tap0 10.9.0.1/24
dnsmasq --keep-in-foreground --no-resolv --no-hosts --bind-interfaces --listen-address=10.9.0.1 \
  --user=root --pid-file= --local=/kiwa.test/ --host-record=peer.kiwa.test,10.9.0.1 --local-ttl=300 \
  --log-facility="$PWD/dnsmasq.log" &
wait_until 10 grep -q "started" dnsmasq.log || fail "dnsmasq did not start: $(cat dnsmasq.log 2>&1)"
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0" "NAMESERVER = 10.9.0.1" \
  "DEBUG.FILE = kiwano.dbg" "SK_DEBUG.DEVICE = sk.log"
export KIWA_PKTDRV=tap:tap0 KIWANO_CFG=$PWD

timeout 60 socat TCP4-LISTEN:7431,bind=10.9.0.1,reuseaddr PIPE &
timeout 60 socat UDP4-RECVFROM:7432,bind=10.9.0.1 PIPE &
wait_until 10 listening 7431 || fail "socat did not listen on 7431"
wait_until 10 listening 7432 u || fail "socat did not listen on 7432"
capture_start tap0 sk.pcap
out=$(timeout 60 "$prog" peer.kiwa.test 7431 7432) || fail "probe: $out; log: $(cat sk.log)"
capture_stop
tfd=$(sed -n 's/^tcp \([0-9]*\)$/\1/p' <<<"$out")
ufd=$(sed -n 's/^udp \([0-9]*\)$/\1/p' <<<"$out")
[ -n "$tfd" ] && [ -n "$ufd" ] || fail "no descriptors: $out"
grep -qx "tcp got 6" <<<"$out" && grep -qx "udp got 4" <<<"$out" || fail "no echo: $out"
tport=$(tshark -r sk.pcap -Y "ip.src == 10.9.0.2 && tcp.dstport == 7431 && tcp.flags.syn == 1" \
  -T fields -e tcp.srcport 2>/dev/null | head -1)
uport=$(tshark -r sk.pcap -Y "ip.src == 10.9.0.2 && udp.dstport == 7432" -T fields -e udp.srcport 2>/dev/null | head -1)
[ -n "$tport" ] && [ -n "$uport" ] || fail "no SYN or datagram from the stack on the wire"

[ -s sk.log ] || fail "no socket debug log"
# Every trace line begins with the time since start-up.
stamp='^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}: '
sed -n '2p' sk.log | grep -qE "$stamp" || fail "the first trace has no time: $(head -3 sk.log)"
log=$(sed -E "s/$stamp//" sk.log)
has() {
  grep -qxF -- "$1" <<<"$log" || fail "the log lacks \"$1\":
$log"
}
grep -qE "^gethostbyname: \`peer.kiwa.test', CNAME <none>, ttl 300s, 10\.9\.0\.1,$" <<<"$log" || fail "no lookup line: $log"
has "socket: fam:AF_INET type:STREAM, proto 6, $tfd"
has "connect:$tfd, auto-binding, src/dest ports: $tport/7431"
has "send:$tfd, len=6, 10.9.0.1 (7431) / TCP"
grep -qE "^recv:$tfd, len=6" <<<"$log" || fail "no receive line: $log"
grep -qE "^close:$tfd" <<<"$log" || fail "no close line: $log"
has "socket: fam:AF_INET type:DGRAM, proto 17, $ufd"
grep -qF -- "sendto:$ufd, len=4" <<<"$log" || fail "no sendto line: $log"
grep -qF -- "connect:$ufd, auto-binding, src/dest ports: $uport/7432, 10.9.0.1 (7432) / UDP" <<<"$log" ||
  fail "no association of the datagram socket with $uport: $log"
grep -qE "^recvfrom:$ufd, .*remote: 10\.9\.0\.1 \(7432\), len=4$" <<<"$log" || fail "no recvfrom line: $log"
grep -qE "^  peer\.kiwa\.test +10\.9\.0\.1 " <<<"$log" || fail "the host cache lacks the name: $log"
ports=$(grep -A1 -x "Local ports still in use:" <<<"$log" | tail -1)
[ "$ports" = "$(printf '%5u,' "$uport")" ] || fail "ports still in use: '$ports', the datagram socket's $uport"
pass "the log holds the lookup, descriptors $tfd and $ufd with ports $tport and $uport as on the wire, the cached name and the port still in use"
