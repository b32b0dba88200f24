#!/bin/bash
# The boot file's server and name from DHCP (options 66 and 67, which
# dnsmasq sends with a trailing NUL), the file from dnsmasq's own TFTP
# server, byte for byte.
. "$KIWA_INTEROP_LIB"
. "$(dirname "$0")/dhcp_common.bash"
mkdir -m 0700 tftproot
head -c 70000 /dev/urandom >tftproot/boot.bin
dnsmasq_start 10.9.0.50 10.9.0.99 --enable-tftp --tftp-root="$PWD/tftproot" \
  --dhcp-option=option:tftp-server,10.9.0.1 --dhcp-option=option:bootfile-name,boot.bin
probe_cfg
timeout 60 "$BUILD/interop/tftp_writer" got >load.out 2>&1 || fail "the load did not run: $(cat load.out)"
line=$(tr -d '\r' <load.out | grep '^load ')
[ "$line" = "load 1 70000 137" ] || fail "load: $line ($(cat load.out))"
cmp -s tftproot/boot.bin got || fail "the boot file arrived changed"
grep -q "sent .*boot.bin to 10.9.0" dnsmasq.log || fail "dnsmasq logged no transfer: $(grep -i tftp dnsmasq.log)"
pass "server and file from dnsmasq's DHCP, 70000 bytes from its TFTP, byte-exact"
