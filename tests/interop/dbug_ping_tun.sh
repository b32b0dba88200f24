#!/bin/bash
# The packet debugger's capture of `ping -d` against the Linux kernel over a
# TUN device (a serial link: bare IP packets under link type 101), plain and
# gzip-compressed: each reads clean and holds exactly the packets of the
# kernel's capture of the device. The host is alone on a /32 link, where
# the IP filter still lets through what is sent to it.
. "$KIWA_INTEROP_LIB"
. "$SRC/tests/interop/capture.bash"
make_tun tun0 10.9.1.1 10.9.1.2
export KIWA_PKTDRV=tun:tun0

for file in ours.pcap ours.pcap.gz; do
  write_cfg KIWANO.CFG "MY_IP = 10.9.1.2" "NETMASK = 255.255.255.255" "DEBUG.PCAP = 1" \
    "DEBUG.FILTER = IP" "DEBUG.FILE = $file"
  start_capture tun tun0 kernel.pcap
  timeout 60 "$BUILD/programs/ping/ping" -d -c 3 10.9.1.1 >out.txt 2>&1
  rc=$?
  stop_capture
  [ $rc = 1 ] || fail "$file: ping exit status $rc: $(cat out.txt)"
  grep -qx "  Received    : 3" out.txt || fail "$file: $(cat out.txt)"
  n=$($PCAP_FRAMES check $file 101) || fail "$file is not a well-formed raw-IP capture"
  $PCAP_FRAMES same $file kernel.pcap >/dev/null || fail "$file and the kernel's capture differ"
  capinfos_says $file "Raw IP" "$n"
  clean $file
  [ "$(count $file 'icmp.type == 8 && ip.src == 10.9.1.2')" = 3 ] || fail "$file: not 3 requests"
  [ "$(count $file 'icmp.type == 0 && ip.src == 10.9.1.1')" = 3 ] || fail "$file: not 3 replies"
done
gzip -t ours.pcap.gz || fail "ours.pcap.gz is no intact gzip stream"
pass "ping captures over TUN, plain and gzip, equal the kernel's: $n packets"
