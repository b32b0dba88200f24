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
  out=$(env -u KIWANO.CFG -u KIWANO_CFG "${envs[@]}" timeout 30 "$prog" "$@" 2>&1)
  local rc=$?
  [ $rc = "$want" ] || fail "exit status $rc, not $want, for ${envs[*]} $*: $out"
}
has() { printf '%s' "$out" | tr -d '\r' | grep -qF -- "$1" || fail "missing \"$1\" in: $out"; }
lacks() { ! printf '%s' "$out" | grep -qF -- "$1" || fail "unexpected \"$1\" in: $out"; }

no_address="All attempt (config-file/DHCP/BOOTP/RARP) to get a IP-address failed."

run 3 KIWA_PKTDRV=none KIWANO_CFG="$PWD/cfg" --
has "NO PACKET DRIVER FOUND."
lacks "sock_init:"
pass "no packet driver: status 3"

run 8 KIWA_PKTDRV=wire KIWANO_CFG="$PWD/nofile" --
has "$(echo "$PWD/nofile" | tr 'A-Z' 'a-z')\\kiwano.cfg not found"
has "$no_address"
has "Check your configuration."
lacks "sock_init:"
pass "no configuration file: status 8"

run 8 KIWA_PKTDRV=wire KIWANO_CFG="$PWD/cfg" --
lacks "not found"
has "$no_address"
pass "empty configuration file counts as none: status 8"

run 8 KIWA_PKTDRV=wire "KIWANO.CFG=$PWD/cfg/" -- --return
has "$no_address"
has "sock_init: 8 Failed to get an IP-address"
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
