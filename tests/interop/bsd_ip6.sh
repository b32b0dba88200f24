#!/bin/bash
# AF_INET6 BSD sockets against the kernel over TAP, on link-local addresses
# and with no neighbour entry given to the stack: the kernel's `ping -6` of
# our address reaches a raw socket of protocol 58, each request read whole
# and checked, while the stack answers them itself; a datagram socket cannot
# be opened over IPv6 (no route, nothing sent to socat's UDP6-LISTEN); a stream socket
# connects to socat's TCP6-LISTEN at its first SYN and its data comes back
# byte-exact.
. "$KIWA_INTEROP_LIB"
. "$SRC/tests/interop/ip6_common.bash"
need socat
need ss
prog=$BUILD/interop/bsd_ip6

# fe80::1 is the kernel's only link-local address: its answers come from
# the address the stack asked.
ip tuntap add dev tap0 mode tap || fail "cannot create TAP tap0"
sysctl -qw net.ipv6.conf.tap0.disable_ipv6=0
sysctl -qw net.ipv6.conf.tap0.addr_gen_mode=1
ip addr add 10.9.0.1/24 dev tap0
ip addr add fe80::1/64 dev tap0 nodad
ip link set tap0 up
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0"
export KIWA_PKTDRV=tap:tap0 KIWANO_CFG=$PWD

# 1. The kernel's echo requests on a raw ICMPv6 socket.
start_ip6_capture raw.pcap
timeout 40 "$prog" raw6 25 4 >raw.out 2>&1 &
pid=$!
wait_until 20 grep -q listening raw.out || fail "raw6: $(cat raw.out)"
addr=$(awk '/^addr / { print tolower($2); exit }' raw.out)
case $addr in fe80::*) ;; *) fail "our address is '$addr', want a link-local one" ;; esac
ping -6 -c 4 -i 0.3 -W 2 "$addr%tap0" >ping.out 2>&1
kping=$?
wait $pid || fail "raw6: $(cat raw.out)"
stop_ip6_capture
cat raw.out
[ $kping = 0 ] && grep -q "4 received" ping.out || fail "the stack did not answer the kernel's ping -6: $(cat ping.out)"
for seq in 1 2 3 4; do
  grep -qix "request: len 104 seq $seq from fe80::1" raw.out || fail "echo request $seq not read whole: $(cat raw.out)"
done
grep -qx "requests: 4 bad: 0 others: [0-9]*" raw.out || fail "raw6: $(cat raw.out)"
ip6_clean raw.pcap
pass "the kernel's ping -6 of $addr: 4 of 4 answered by the stack, each request read whole on the protocol-58 socket"

# 2. Datagram sockets over IPv6 cannot be opened: with socat listening,
# connect and sendto say no route and nothing goes to it.
timeout 40 socat UDP6-LISTEN:7000 PIPE &
spid=$!
wait_until 10 sh -c "ss -Hlun 'sport = :7000' | grep -q ." || fail "socat did not listen on 7000"
start_ip6_capture udp.pcap
sleep 1   # tshark tells it is capturing a little before it is
out=$(timeout 30 "$prog" udp6 fe80::1%1 7000) || fail "udp6: $out"
stop_ip6_capture
kill $spid 2>/dev/null
wait $spid 2>/dev/null
echo "$out"
grep -qx "connect: EHOSTUNREACH (66)" <<<"$out" || fail "connect: $out"
grep -qx "sendto: EHOSTUNREACH (66)" <<<"$out" || fail "sendto: $out"
sent=$(ip6_count udp.pcap "udp && udp.dstport == 7000")
[ "$sent" = 0 ] || fail "$sent datagrams to socat on the wire, want none"
ip6_clean udp.pcap
pass "an AF_INET6 datagram socket: connect and sendto give EHOSTUNREACH (66), nothing sent to socat's UDP6-LISTEN"

# 3. A stream to socat's TCP6-LISTEN on the kernel's link-local address: the
# stack knows nothing of the kernel yet (no ETHIP entry), so its first SYN
# waits for neighbour discovery and must be the only one.
timeout 60 socat TCP6-LISTEN:7001,reuseaddr PIPE &
spid=$!
wait_until 10 sh -c "ss -Hltn 'sport = :7001' | grep -q ." || fail "socat did not listen on 7001"
start_ip6_capture tcp.pcap
sleep 1
out=$(timeout 60 "$prog" tcp6 fe80::1%1 7001 300000) || fail "tcp6: $out"
stop_ip6_capture
kill $spid 2>/dev/null
wait $spid 2>/dev/null
echo "$out"
grep -qx "connected" <<<"$out" || fail "tcp6 did not connect: $out"
grep -qx "echo 300000 same" <<<"$out" || fail "the 300000 bytes did not come back byte-exact: $out"
syns=$(ip6_count tcp.pcap "tcp.flags.syn == 1 && tcp.flags.ack == 0 && ipv6.dst == fe80::1")
[ "$syns" = 1 ] || fail "$syns SYNs to the kernel, want the first one to work"
ns_first=$(tshark -r tcp.pcap -Y "icmpv6.type == 135 || (tcp.flags.syn == 1 && tcp.flags.ack == 0)" -T fields -e frame.number -e icmpv6.type 2>/dev/null | head -1 | cut -f2)
[ "$ns_first" = 135 ] || fail "the SYN went before neighbour discovery found the kernel"
ip6_clean tcp.pcap
pass "AF_INET6 stream to socat's TCP6-LISTEN on fe80::1: connected at the first SYN after neighbour discovery, 300000 bytes echoed byte-exact"
