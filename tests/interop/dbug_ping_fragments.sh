#!/bin/bash
# The packet debugger's capture of a fragmented exchange: `ping -d` of the
# kernel with 4000 bytes sends each request in three fragments, and the
# kernel answers each in three that the stack reassembles. The capture holds
# every fragment that crossed the device once, as the kernel's capture of it
# does, and tshark puts the requests and replies together from it.
. "$KIWA_INTEROP_LIB"
. "$SRC/tests/interop/capture.bash"
make_tap tap0 10.9.0.1/24
export KIWA_PKTDRV=tap:tap0
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0" "DEBUG.PCAP = 1" \
  "DEBUG.FILE = ours.pcap"
ping_capture tap tap0 ours.pcap 3 10.9.0.1 1 Ethernet 4000
fragments() {   # fragments SRC: the fragments from SRC in the capture
  count ours.pcap "ip.src == $1 && (ip.flags.mf == 1 || ip.frag_offset > 0)"
}
[ "$(fragments 10.9.0.2)" = 9 ] || fail "not 9 fragments of our requests: $(fragments 10.9.0.2)"
[ "$(fragments 10.9.0.1)" = 9 ] || fail "not 9 fragments of the kernel's replies: $(fragments 10.9.0.1)"
whole() {   # whole TYPE: echo messages of TYPE tshark put together from three fragments
  tshark -r ours.pcap -o ip.defragment:TRUE -Y "icmp.type == $1 && ip.fragment.count == 3" \
    2>/dev/null | wc -l
}
[ "$(whole 8)" = 3 ] || fail "tshark reassembled $(whole 8) requests, want 3"
[ "$(whole 0)" = 3 ] || fail "tshark reassembled $(whole 0) replies, want 3"
pass "a fragmented ping's capture equals the kernel's: $frames frames, 18 fragments, 3 requests and 3 replies reassembled"
