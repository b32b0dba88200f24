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
  start_capture tap tap0 kernel.pcap
  timeout 60 "$BUILD/programs/ping/ping" -d -c 4 10.9.0.1 >out.txt 2>&1
  rc=$?
  stop_capture
  [ $rc = 1 ] || fail "$file: ping exit status $rc: $(cat out.txt)"
  grep -qx "  Received    : 4" out.txt || fail "$file: $(cat out.txt)"
  n=$($PCAP_FRAMES check $file 1) || fail "$file is not a well-formed Ethernet capture"
  $PCAP_FRAMES same $file kernel.pcap >/dev/null || fail "$file and the kernel's capture differ"
  capinfos_says $file Ethernet "$n"
  clean $file
  [ "$(count $file 'arp.opcode == 1')" = 1 ] || fail "$file: not one ARP request"
  [ "$(count $file 'arp.opcode == 2')" = 1 ] || fail "$file: not one ARP reply"
  [ "$(count $file 'icmp.type == 8')" = 4 ] || fail "$file: not 4 echo requests"
  [ "$(count $file 'icmp.type == 0')" = 4 ] || fail "$file: not 4 echo replies"
done
gzip -t ours.pcap.gz || fail "ours.pcap.gz is no intact gzip stream"
[ "$(head -c 2 ours.pcap | od -An -tx1 | tr -d ' ')" = d4c3 ] || fail "ours.pcap is compressed"
pass "ping captures, plain and gzip, equal the kernel's: $n frames"
