#!/bin/bash
# The ethers file over a TAP device: the kernel's hardware address is written
# there under a host the hosts file names, so the stack sends to it without
# ever asking by ARP (tshark on the kernel's side sees no request), and the
# datagram reaches the kernel. Without the file the same send asks first.
source "$KIWA_INTEROP_LIB"
need tshark
need socat
make_tap et0 10.9.6.1/24
kmac=$(ip -br link show et0 | awk '{print $3}')
printf '# the kernel\n10.9.6.1\tpeer\n' >hosts
printf '%s peer\n' "$kmac" >ethers
export KIWA_PKTDRV=tap:et0
probe="$BUILD/interop/udpprobe"
printf 'to the kernel' >data

# send_to_kernel NAME: the probe sends the data to the kernel's port 7001
# while tshark watches et0, listing each frame's ARP opcode and sender and
# its destination hardware address and UDP port in NAME.txt. Status 1 when
# the list lacks the datagram (tshark was not yet watching: the list says
# nothing then).
send_to_kernel() {
  rm -f got
  timeout 60 socat -u UDP4-RECV:7001,bind=10.9.6.1 OPEN:got,creat,trunc &
  local sp=$!
  wait_until 10 sh -c "ss -Hlun | grep -q '10.9.6.1:7001'" || fail "socat does not listen"
  tshark -i et0 -l -T fields -e arp.opcode -e arp.src.proto_ipv4 -e eth.dst -e udp.dstport \
    >"$1.txt" 2>tshark.err &
  local tp=$!
  wait_until 30 grep -q "Capture started" tshark.err || fail "tshark did not start: $(cat tshark.err)"
  sleep 1
  timeout 20 "$probe" send 10.9.6.1 7001 data >send.out 2>&1 || fail "send: $(cat send.out)"
  wait_until 20 test -s got || fail "the kernel got nothing: $(cat send.out)"
  local seen=0
  wait_until 20 awk -F'\t' -v mac="$kmac" '$3 == mac && $4 == 7001 {f = 1} END {exit !f}' "$1.txt" \
    && seen=1
  kill -INT $tp
  wait_until 20 sh -c "! kill -0 $tp 2>/dev/null" || kill -KILL $tp
  wait $tp 2>/dev/null
  kill $sp 2>/dev/null
  wait $sp 2>/dev/null
  cmp -s data got || fail "the datagram arrived changed"
  [ $seen = 1 ]
}
# watched_send NAME: send_to_kernel until tshark saw it, three times at most.
watched_send() {
  local n
  for n in 1 2 3; do send_to_kernel "$1" && return; done
  fail "tshark never saw the datagram: $(cat "$1.txt")"
}
# requests NAME: the ARP requests the stack sent, as tshark saw them.
requests() { awk -F'\t' '$1 == 1 && $2 == "10.9.6.2"' "$1.txt" | wc -l; }

# First without the file, while the kernel knows nothing of the stack (a
# request of the kernel's would tell the stack its address): the stack asks.
write_cfg KIWANO.CFG "MY_IP = 10.9.6.2" "NETMASK = 255.255.255.0" "GATEWAY = 10.9.6.1"
watched_send without
[ "$(requests without)" -ge 1 ] || fail "no ARP request without the ethers file: $(cat without.txt)"

write_cfg KIWANO.CFG "MY_IP = 10.9.6.2" "NETMASK = 255.255.255.0" "GATEWAY = 10.9.6.1" \
  "ETHERS = ethers" "HOSTS = hosts"
watched_send with
[ "$(requests with)" = 0 ] || fail "ARP requests despite the ethers file: $(cat with.txt)"
pass "a host in the ethers file is sent to without ARP"
