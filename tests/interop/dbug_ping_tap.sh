#!/bin/bash
# The packet debugger's capture of `ping -d` against the Linux kernel over a
# TAP device, plain and gzip-compressed: each reads clean in tshark and
# capinfos and holds exactly the frames the kernel's capture of the device
# holds, in its order, byte for byte.
. "$KIWA_INTEROP_LIB"
. "$SRC/tests/interop/capture.bash"
make_tap tap0 10.9.0.1/24
export KIWA_PKTDRV=tap:tap0

for file in ours.pcap ours.pcap.gz; do
  write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0" "DEBUG.PCAP = 1" \
    "DEBUG.FILE = $file"
  ping_capture tap tap0 $file 4 10.9.0.1 1 Ethernet
  # A loaded machine may see a request repeated before the kernel's answer.
  [ "$(count $file 'arp.opcode == 1')" -ge 1 ] || fail "$file: no ARP request"
  [ "$(count $file 'arp.opcode == 2')" -ge 1 ] || fail "$file: no ARP reply"
  [ "$(count $file 'icmp.type == 8')" = 4 ] || fail "$file: not 4 echo requests"
  [ "$(count $file 'icmp.type == 0')" = 4 ] || fail "$file: not 4 echo replies"
done
gzip -t ours.pcap.gz || fail "ours.pcap.gz is no intact gzip stream"
[ "$(head -c 2 ours.pcap | od -An -tx1 | tr -d ' ')" = d4c3 ] || fail "ours.pcap is compressed"
pass "ping captures, plain and gzip, equal the kernel's: $frames frames"
