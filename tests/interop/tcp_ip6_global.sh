#!/bin/bash
# TCP over IPv6 on a global address (IP6.MY_IP = 2001:db8:1::2, the kernel on
# 2001:db8:1::1/64): the kernel's socat reaches the listener there (see
# tcp_ip6.bash).
. "$KIWA_INTEROP_LIB"
. "$SRC/tests/interop/ip6_common.bash"
. "$SRC/tests/interop/tcp_ip6.bash"
ip6_tap
ip -6 addr add 2001:db8:1::1/64 dev tap0 nodad
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0" "IP6.MY_IP = 2001:db8:1::2"
export KIWA_PKTDRV=tap:tap0
tcp6_exchange "" global.pcap
[ "$our_addr" = 2001:db8:1::2 ] || fail "our address is $our_addr, want 2001:db8:1::2"
pass "$summary"
