#!/bin/bash
# The ethers file over a TAP device: the kernel's hardware address is written
# there under a host the hosts file names, so the stack sends to it without
# ever asking by ARP (tshark on the kernel's side sees no request), and the
# datagram reaches the kernel. Without the file the same send asks first.
source "$KIWA_INTEROP_LIB"
source "$(dirname "$0")/pktdrv_common.bash"
need tshark
need socat
make_tap et0 10.9.6.1/24
kmac=$(ip -br link show et0 | awk '{print $3}')
printf '# the kernel\n10.9.6.1\tpeer\n' >hosts
printf '%s peer\n' "$kmac" >ethers
export KIWA_PKTDRV=tap:et0
probe="$BUILD/interop/udpprobe"
printf 'to the kernel' >data

# send_to_kernel PCAP: the probe sends the data to the kernel's port 7001.
send_to_kernel() {
  rm -f got
  timeout 20 socat -u UDP4-RECV:7001,bind=10.9.6.1 OPEN:got,creat,trunc &
  local sp=$!
  sleep 0.3
  capture_start et0 "$1"
  timeout 20 "$probe" send 10.9.6.1 7001 data >send.out 2>&1 || fail "send: $(cat send.out)"
  wait_until 5 test -s got || fail "the kernel got nothing: $(cat send.out)"
  capture_stop
  kill $sp 2>/dev/null
  wait $sp 2>/dev/null
  cmp -s data got || fail "the datagram arrived changed"
}
requests() {
  tshark -r "$1" -Y "arp.opcode == 1 && arp.src.proto_ipv4 == 10.9.6.2" 2>/dev/null | wc -l
}

write_cfg KIWANO.CFG "MY_IP = 10.9.6.2" "NETMASK = 255.255.255.0" "GATEWAY = 10.9.6.1" \
  "ETHERS = ethers" "HOSTS = hosts"
send_to_kernel with.pcap
[ "$(requests with.pcap)" = 0 ] || fail "ARP requests despite the ethers file: $(tshark -r with.pcap -Y arp 2>&1)"
to_kernel=$(tshark -r with.pcap -Y "udp.dstport == 7001 && eth.dst == $kmac && ip.src == 10.9.6.2" 2>/dev/null | wc -l)
[ "$to_kernel" = 1 ] || fail "$to_kernel datagrams to the kernel's hardware address"

write_cfg KIWANO.CFG "MY_IP = 10.9.6.2" "NETMASK = 255.255.255.0" "GATEWAY = 10.9.6.1"
send_to_kernel without.pcap
[ "$(requests without.pcap)" -ge 1 ] || fail "no ARP request without the ethers file"
pass "a host in the ethers file is sent to without ARP"
