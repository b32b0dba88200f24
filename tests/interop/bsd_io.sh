#!/bin/bash
# BSD receive, send and select against the Linux kernel over TAP, every
# transfer checked byte-exact by hash: 1 MB each way through socat's echo
# with select on a non-blocking stream; 200 KB the kernel sends and closes
# while the program waits in select, read to the end twice; UDP datagrams of
# 1, 1472, 2000 and 65507 bytes out (the kernel reassembles the fragments)
# and 65508 refused with nothing on the wire, 1 and 1472 back; select over
# two datagram sockets and a stream while the kernel sends to one at a time,
# again with standard input piped; a raw ICMP echo request the program built
# and an ARP request frame from a packet socket, each found valid and
# answered by the kernel in tshark's capture.
. "$KIWA_INTEROP_LIB"
source "$(dirname "$0")/pktdrv_common.bash"
need socat
need tshark
need ss
prog=$BUILD/interop/bsd_io
peer="/usr/bin/python3 $SRC/tests/interop/bsd_io_peer.py"
listening() { ss -Hl${2:-t}n "sport = :$1" | grep -q .; }
hash() { sha256sum <"$1" | cut -d' ' -f1; }

make_tap tap0 10.9.0.1/24
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0"
export KIWA_PKTDRV=tap:tap0 KIWANO_CFG=$PWD

head -c 1048576 /dev/urandom >mb.in
timeout 120 socat TCP4-LISTEN:7421,bind=10.9.0.1,reuseaddr PIPE &
wait_until 10 listening 7421 || fail "socat did not listen on 7421"
out=$(timeout 120 "$prog" echo 10.9.0.1 7421 mb.in mb.out) || fail "echo: $out"
[ "$(hash mb.in)" = "$(hash mb.out)" ] || fail "1 MB echoed differs: $out"
pass "1 MB each way through socat's echo, byte-exact ($(grep "^sent" <<<"$out"))"

head -c 204800 /dev/urandom >kb.in
timeout 60 socat -u FILE:kb.in TCP4-LISTEN:7422,bind=10.9.0.1,reuseaddr &
wait_until 10 listening 7422 || fail "socat did not listen on 7422"
out=$(timeout 60 "$prog" sink 10.9.0.1 7422 kb.out) || fail "sink: $out"
[ "$(hash kb.in)" = "$(hash kb.out)" ] || fail "200 KB received differs: $out"
grep -qx "end: 0 0" <<<"$out" || fail "the end was not read twice: $out"
pass "200 KB the kernel sent and closed, read in select to 0 twice"

capture_start tap0 udp.pcap
timeout 60 $peer udp 10.9.0.1 7423 4 >peer.out 2>&1 &
ppid=$!
wait_until 10 grep -q listening peer.out || fail "the peer did not listen: $(cat peer.out)"
out=$(timeout 60 "$prog" udp 10.9.0.1 7423 1 1472 2000 65507 65508) || fail "udp: $out"
wait $ppid || fail "peer: $(cat peer.out)"
capture_stop
for n in 1 1472 2000 65507; do
  grep -qx "send $n: $n" <<<"$out" || fail "send of $n: $out"
  grep -qx "got $n ok" peer.out || fail "the kernel did not get $n bytes whole: $(cat peer.out)"
done
grep -qx "send 65508: EMSGSIZE (44)" <<<"$out" || fail "65508 bytes were not refused: $out"
! grep -q extra peer.out || fail "the kernel got more: $(cat peer.out)"
# 1 + 1 + 2 + 45 frames (65515 bytes of IP payload in pieces of 1480): no
# piece of the refused datagram went out.
frames=$(tshark -r udp.pcap -Y "ip.src == 10.9.0.2 && ip.proto == 17" 2>/dev/null | wc -l)
[ "$frames" = 49 ] || fail "$frames UDP frames and fragments from the stack, not 49"
for i in 1 2; do
  n=$(stat -c %s dgram.$i)
  expect=$(/usr/bin/python3 -c "import sys; sys.stdout.buffer.write(bytes((i * 7 + $n) & 255 for i in range($n)))" | sha256sum | cut -d' ' -f1)
  [ "$(hash dgram.$i)" = "$expect" ] || fail "datagram $i of $n bytes differs"
done
[ "$(stat -c %s dgram.1) $(stat -c %s dgram.2)" = "1 1472" ] || fail "datagrams back: $out"
no_bad_frames udp.pcap
pass "UDP 1, 1472, 2000, 65507 bytes whole to the kernel, 65508 EMSGSIZE with nothing sent, 1 and 1472 back"

# select_run [-i]: the peer sends to one socket at a time; each select finds
# only that one ready.
select_run() {
  timeout 60 $peer select 10.9.0.1 7424 >peer.out 2>&1 &
  ppid=$!
  wait_until 10 grep -q listening peer.out || fail "the peer did not listen: $(cat peer.out)"
  if [ "${1:-}" = -i ]; then
    : >sel.out
    { wait_until 30 grep -q "tcp=three" sel.out; echo four; } | timeout 60 "$prog" select -i 10.9.0.1 7424 >sel.out
  else
    timeout 60 "$prog" select 10.9.0.1 7424 </dev/null >sel.out
  fi || fail "select $*: $(cat sel.out)"
  wait $ppid || fail "peer: $(cat peer.out)"
  grep -qx "then ${2:-0} more acks, end" peer.out || fail "peer: $(cat peer.out)"
}
select_run
[ "$(grep "^ready" sel.out)" = "$(printf 'ready 1: u1=one\nready 1: u2=two\nready 1: tcp=three')" ] ||
  fail "select over three sockets: $(cat sel.out)"
select_run -i 1
[ "$(grep "^ready" sel.out)" = "$(printf 'ready 1: u1=one\nready 1: u2=two\nready 1: tcp=three\nready 1: stdin')" ] ||
  fail "select with standard input piped: $(cat sel.out)"
pass "select: one socket ready at a time of two datagram sockets and a stream, and piped standard input"

capture_start tap0 raw.pcap
out=$(timeout 30 "$prog" raw 10.9.0.1) || fail "raw: $out"
capture_stop
# The packet socket's own run: nothing else of the stack asks ARP then.
capture_start tap0 arp.pcap
out2=$(timeout 30 "$prog" arp 10.9.0.1) || fail "arp: $out2"
capture_stop
grep -qx "sendto: 24" <<<"$out" || fail "raw: $out"
grep -qx "sendto: 42" <<<"$out2" || fail "arp: $out2"
got=$(tshark -r raw.pcap -Y "icmp && icmp.ident == 0x4b57 && icmp.seq == 1" \
  -T fields -e ip.src -e icmp.type -e icmp.checksum.status -e ip.checksum.status -e data 2>/dev/null)
want_data=$(hex_text "built by the app")
grep -qx "10.9.0.2	8	1	.*	$want_data" <<<"$got" || fail "no valid echo request from the stack: $got"
grep -qx "10.9.0.1	0	1	.*	$want_data" <<<"$got" || fail "no echo reply from the kernel: $got"
KMAC=$(ip -br link show tap0 | awk '{print $3}')
got=$(tshark -r arp.pcap -Y "arp && arp.dst.proto_ipv4 == 10.9.0.1 || arp.src.proto_ipv4 == 10.9.0.1" \
  -T fields -e arp.opcode -e eth.dst -e arp.src.hw_mac -e arp.src.proto_ipv4 2>/dev/null)
grep -q "^1	ff:ff:ff:ff:ff:ff	.*	10.9.0.2$" <<<"$got" || fail "no ARP request from the packet socket: $got"
grep -q "^2	.*	$KMAC	10.9.0.1$" <<<"$got" || fail "the kernel did not answer the ARP request: $got"
no_bad_frames raw.pcap
no_bad_frames arp.pcap
pass "a raw ICMP echo request built by the program is valid and answered; a packet socket's ARP request is answered"
