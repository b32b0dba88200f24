#!/bin/bash
# TCP over IPv6 on our link-local address: the kernel's socat reaches the
# listener at fe80::...%tap0 (see tcp_ip6.bash).
. "$KIWA_INTEROP_LIB"
. "$SRC/tests/interop/ip6_common.bash"
. "$SRC/tests/interop/tcp_ip6.bash"
ip6_tap
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0"
export KIWA_PKTDRV=tap:tap0
tcp6_exchange %tap0 ll.pcap
case $our_addr in fe80::*) ;; *) fail "our address is $our_addr, want a link-local one" ;; esac
pass "$summary"
