#!/bin/bash
# The BSD control calls, raw and packet input, ICMP errors and signals
# against the Linux kernel over TAP: a raw ICMP socket reads the kernel's
# reply to the echo request the program built, header first, while the
# stack's own ICMP answers the kernel's pings and a protocol-255 socket sees
# every datagram; a packet socket gets the kernel's frames as types 0 to 3;
# a datagram socket connected to a closed kernel port gets ECONNREFUSED; the
# interface requests agree with what the kernel sees; after SIOCSARP the
# stack sends to that MAC; FIONBIO, then a non-blocking connect that select
# reports writable; SIGINT in a blocking recv ends the program or reaches
# its own handler.
. "$KIWA_INTEROP_LIB"
source "$(dirname "$0")/pktdrv_common.bash"
need socat
need tshark
need ss
prog=$BUILD/interop/bsd_ctl
listening() { ss -Hltn "sport = :$1" | grep -q .; }

make_tap tap0 10.9.0.1/24
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0"
export KIWA_PKTDRV=tap:tap0 KIWANO_CFG=$PWD

# 1. Raw input beside the stack's own ICMP.
timeout 30 "$prog" raw 10.9.0.1 4 >raw.out 2>&1 &
pid=$!
wait_until 15 grep -q listening raw.out || fail "raw: $(cat raw.out)"
ping -c 3 -i 0.3 -W 2 10.9.0.2 >ping.out 2>&1
kping=$?
echo datagram | socat -u - UDP4-SENDTO:10.9.0.2:9 2>/dev/null
wait $pid || fail "raw: $(cat raw.out)"
[ $kping = 0 ] && grep -q "3 received" ping.out || fail "the stack did not answer the kernel's pings: $(cat ping.out)"
grep -qx "reply: len 44 ver 45 proto 1 from 10.9.0.1 data same" raw.out || fail "raw reply: $(cat raw.out)"
grep -qx "replies: 1 requests: 3" raw.out || fail "raw ICMP socket: $(cat raw.out)"
read -r icmp udp < <(sed -n 's/^any: ICMP \([0-9]*\) UDP \([0-9]*\)$/\1 \2/p' raw.out)
[ "${icmp:-0}" -ge 4 ] && [ "${udp:-0}" -ge 1 ] || fail "protocol 255 did not see every datagram: $(cat raw.out)"
pass "raw ICMP: the kernel's reply read header first, its 3 pings answered by the stack and seen, protocol 255 saw ICMP $icmp UDP $udp"

# 2. Packet input: to us, broadcast, multicast and to another MAC.
ip neigh flush dev tap0
ip neigh replace 10.9.0.77 lladdr 02:00:00:00:00:77 dev tap0 nud permanent
ip route replace 239.0.0.0/8 dev tap0
timeout 30 "$prog" packet 5 >pkt.out 2>&1 &
pid=$!
wait_until 15 grep -q listening pkt.out || fail "packet: $(cat pkt.out)"
ping -c 2 -i 0.3 -W 1 10.9.0.2 >/dev/null 2>&1
ping -c 2 -i 0.3 -W 1 10.9.0.77 >/dev/null 2>&1
echo group | socat -u - UDP4-DATAGRAM:239.1.2.3:5000,ip-multicast-if=10.9.0.1 2>/dev/null
wait $pid || fail "packet: $(cat pkt.out)"
read -r t0 t1 t2 t3 < <(sed -n 's/^type0 \([0-9]*\) type1 \([0-9]*\) type2 \([0-9]*\) type3 \([0-9]*\)$/\1 \2 \3 \4/p' pkt.out)
[ "${t0:-0}" -ge 2 ] && [ "${t1:-0}" -ge 1 ] && [ "${t2:-0}" -ge 1 ] && [ "${t3:-0}" -ge 2 ] ||
  fail "packet types: $(cat pkt.out)"
pass "packet socket: the kernel's frames as type 0 ($t0), 1 ($t1), 2 ($t2) and 3 ($t3)"

# 3. An ICMP error from the kernel.
out=$(timeout 30 "$prog" refused 10.9.0.1 9999) || fail "refused: $out"
grep -qx "recv: -1 ECONNREFUSED (64)" <<<"$out" || fail "refused: $out"
pass "a datagram socket connected to a closed kernel port: ECONNREFUSED on its next receive"

# 4. The interface requests against the kernel's view.
timeout 30 "$prog" ifconf >ifc.out 2>&1 &
pid=$!
wait_until 15 grep -q listening ifc.out || fail "ifconf: $(cat ifc.out)"
ip neigh flush dev tap0
ping -c 1 -W 2 10.9.0.2 >ping1.out 2>&1
smac=$(ip neigh show 10.9.0.2 dev tap0 | sed -n 's/.*lladdr \([0-9a-f:]*\).*/\1/p')
wait $pid || fail "ifconf: $(cat ifc.out)"
out=$(cat ifc.out)
[ -n "$smac" ] || fail "the kernel knows no MAC of 10.9.0.2: $(ip neigh) $(cat ping1.out)"
mtu=$(ip -o link show tap0 | sed -n "s/.* mtu \([0-9]*\) .*/\1/p")
grep -qx "addr eth0 10.9.0.2" <<<"$out" || fail "SIOCGIFADDR: $out"
grep -qx "netmask eth0 255.255.255.0" <<<"$out" || fail "SIOCGIFNETMASK: $out"
grep -qx "brdaddr eth0 10.9.0.255" <<<"$out" || fail "SIOCGIFBRDADDR: $out"
grep -qx "hwaddr 1 $smac" <<<"$out" || fail "SIOCGIFHWADDR, the kernel sees $smac: $out"
grep -qx "mtu $mtu" <<<"$out" || fail "SIOCGIFMTU, tap0 has $mtu: $out"
grep -Eqx "flags 0x[08]043" <<<"$out" || fail "SIOCGIFFLAGS: $out"
pass "SIOCGIFADDR, NETMASK, BRDADDR, HWADDR ($smac), MTU ($mtu) and FLAGS agree with the kernel"

# 5. A permanent ARP entry the program set: the datagram goes to that MAC
# without a question.
capture_start tap0 arp.pcap
out=$(timeout 30 "$prog" setarp 10.9.0.55 02:00:00:00:00:55 9) || fail "setarp: $out"
capture_stop
grep -qx "arp flags 7 same 1" <<<"$out" || fail "SIOCGARP after SIOCSARP: $out"
got=$(tshark -r arp.pcap -Y "udp && ip.dst == 10.9.0.55" -T fields -e eth.dst 2>/dev/null)
[ "$got" = 02:00:00:00:00:55 ] || fail "the datagram to 10.9.0.55 went to '$got'"
asked=$(tshark -r arp.pcap -Y "arp.dst.proto_ipv4 == 10.9.0.55" 2>/dev/null | wc -l)
[ "$asked" = 0 ] || fail "the stack asked ARP for 10.9.0.55 anyway"
pass "after SIOCSARP the stack sends to the MAC it was given, without asking"

# 6. A non-blocking connect.
timeout 30 socat -u TCP4-LISTEN:7431,bind=10.9.0.1,reuseaddr OPEN:nb.in,creat,trunc &
wait_until 10 listening 7431 || fail "socat did not listen on 7431"
out=$(timeout 30 "$prog" nbconnect 10.9.0.1 7431) || fail "nbconnect: $out"
grep -qx "select: 1 writable 1" <<<"$out" || fail "select after a non-blocking connect: $out"
grep -qx "connect again: 0" <<<"$out" || fail "connect after select: $out"
wait_until 10 grep -qx hello nb.in || fail "the kernel got no data: $(cat nb.in)"
pass "FIONBIO, then a non-blocking connect: select reports it writable, connect gives 0 ($(grep "^connect:" <<<"$out"))"

# 7. SIGINT in a blocking recv on a silent connection.
sigint_run() {
  timeout 30 socat TCP4-LISTEN:7432,bind=10.9.0.1,reuseaddr SYSTEM:"sleep 25" &
  local spid=$!
  wait_until 10 listening 7432 || fail "socat did not listen on 7432"
  # --foreground: timeout hands the SIGINT below to the program once; by
  # default it sends it again to its whole process group, and a second
  # SIGINT during the first one's exit garbles the message checked here.
  timeout --foreground 30 "$prog" sigrecv "$@" 10.9.0.1 7432 >sig.out 2>&1 &
  local pid=$!
  wait_until 15 grep -q waiting sig.out || fail "sigrecv $*: $(cat sig.out)"
  sleep 0.5
  kill -INT $pid
  wait $pid
  rc=$?
  kill $spid 2>/dev/null
  wait $spid 2>/dev/null
}
sigint_run
[ $rc = 255 ] || fail "SIGINT without a handler: status $rc: $(cat sig.out)"
tr -d '\r' <sig.out | grep -qx "Terminating on SIGINT" || fail "no 'Terminating on SIGINT': $(cat sig.out)"
grep -q "^recv" sig.out && fail "recv returned to the program: $(cat sig.out)"
sigint_run -h
[ $rc = 0 ] || fail "SIGINT with a handler: status $rc: $(cat sig.out)"
grep -qx "recv: -1 EINTR (13) handled 1" sig.out || fail "SIGINT with a handler: $(cat sig.out)"
grep -qx "handler back" sig.out || fail "the handler was not put back: $(cat sig.out)"
pass "SIGINT in a blocking recv: 'Terminating on SIGINT' and 255, or the program's handler once and EINTR"
