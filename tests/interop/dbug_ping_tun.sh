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
  ping_capture tun tun0 $file 3 10.9.1.1 101 "Raw IP"
  [ "$(count $file 'icmp.type == 8 && ip.src == 10.9.1.2')" = 3 ] || fail "$file: not 3 requests"
  [ "$(count $file 'icmp.type == 0 && ip.src == 10.9.1.1')" = 3 ] || fail "$file: not 3 replies"
done
gzip -t ours.pcap.gz || fail "ours.pcap.gz is no intact gzip stream"
pass "ping captures over TUN, plain and gzip, equal the kernel's: $frames packets"
