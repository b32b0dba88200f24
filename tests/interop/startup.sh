#!/bin/bash
# A program that starts the stack with a configuration file gets the start-up
# codes and console messages of each outcome, and the exit statuses: no
# packet driver, no configuration file, a file without an address, socket
# records too small, and the tolerance settings that return or go on.
source "$KIWA_INTEROP_LIB"
prog="$BUILD/interop/startup"
mkdir -p nofile cfg
: >cfg/KIWANO.CFG

# run EXPECTED_STATUS ENV... -- ARGS...: runs the program, leaves its output in $out.
run() {
  local want=$1; shift
  local envs=()
  while [ "$1" != "--" ]; do envs+=("$1"); shift; done
  shift
  # Without an address in the configuration the start-up asks BOOTP (15 s),
  # DHCP (three DISCOVERs 10 s apart) and RARP (5 s), which nobody answers.
  out=$(env -u KIWANO.CFG -u KIWANO_CFG "${envs[@]}" timeout 80 "$prog" "$@" 2>&1)
  local rc=$?
  [ $rc = "$want" ] || fail "exit status $rc, not $want, for ${envs[*]} $*: $out"
}
has() { printf '%s' "$out" | tr -d '\r' | grep -qF -- "$1" || fail "missing \"$1\" in: $out"; }
lacks() { ! printf '%s' "$out" | grep -qF -- "$1" || fail "unexpected \"$1\" in: $out"; }

no_address="All attempt (config-file/DHCP/BOOTP/RARP) to get a IP-address failed."
no_answer="Configuring through BOOTP..failed
failed
Configuring through DHCP..failed
Configuring through RARP...failed"

run 3 KIWA_PKTDRV=none KIWANO_CFG="$PWD/cfg" --
has "NO PACKET DRIVER FOUND."
lacks "sock_init:"
pass "no packet driver: status 3"

run 7 KIWA_PKTDRV=wire KIWANO_CFG="$PWD/nofile" --
has "$(echo "$PWD/nofile" | tr 'A-Z' 'a-z')\\kiwano.cfg not found"
has "$no_answer"
lacks "sock_init:"
pass "no configuration file: BOOTP, DHCP and RARP unanswered, status 7"

run 7 KIWA_PKTDRV=wire KIWANO_CFG="$PWD/cfg" --
lacks "not found"
has "$no_answer"
pass "empty configuration file counts as none: status 7"

run 7 KIWA_PKTDRV=wire "KIWANO.CFG=$PWD/cfg/" -- --return
has "$no_answer"
has "sock_init: 7 RARP protocol failed"
pass "the start-up returns its code when told to"

run 8 KIWA_PKTDRV=none KIWANO_CFG="$PWD/cfg" -- --return --survive
has "NO PACKET DRIVER FOUND."
has "sock_init: 8 Failed to get an IP-address"
pass "a failed driver search survived: the later step's code"

run 255 KIWA_PKTDRV=wire KIWANO_CFG="$PWD/cfg" -- --tcp-size 4459
has "Kiwa-32 development error: sizeof(_tcp_Socket) in <tcp> too small. 4460 bytes needed"
run 255 KIWA_PKTDRV=wire KIWANO_CFG="$PWD/cfg" -- --udp-size 1735
has "Kiwa-32 development error: sizeof(_udp_Socket) in <tcp> too small. 1736 bytes needed"
lacks "_tcp_Socket"
pass "socket records too small: status 255"

mkdir -p fixed bare twogw inc
write_cfg fixed/kiwano.cfg "my_ip = 10.9.0.2" "NETMASK = 255.255.255.0" "GATEWAY = 10.9.0.1"
run 0 KIWA_PKTDRV=wire KIWANO_CFG="$PWD/fixed" --
has "sock_init: 0 No error"
has "address: 10.9.0.2"
lacks "Warning"
pass "fixed address from the configuration file: status 0"

write_cfg bare/kiwano.cfg "MY_IP = 10.9.0.2" "NETMASK = 0.0.0.0"
run 0 KIWA_PKTDRV=wire KIWANO_CFG="$PWD/bare" --
has 'Warning: "NETMASK" is 0.0.0.0 !'
has "Warning: multiple or no default gateway!"
has "sock_init: 0 No error"
pass "a zero netmask and no default gateway are warned about"

write_cfg twogw/kiwano.cfg "MY_IP = 10.9.0.2" "GATEWAY = 10.9.0.1" "GATEWAY = 10.9.0.3"
run 0 KIWA_PKTDRV=wire KIWANO_CFG="$PWD/twogw" --
has "Warning: multiple or no default gateway!"
lacks "NETMASK"
pass "two default gateways are warned about"

write_cfg inc/kiwano.cfg "INCLUDE = $PWD/fixed/kiwano.cfg"
run 0 KIWA_PKTDRV=wire KIWANO_CFG="$PWD/inc" --
has "address: 10.9.0.2"
pass "the address from an included file"

make_tap ktap0 10.9.0.1/24
run 0 KIWA_PKTDRV=tap:ktap0 KIWANO_CFG="$PWD/fixed" --
has "sock_init: 0 No error"
lacks "Warning"
pass "fixed address on a TAP device with the kernel behind it: status 0"
