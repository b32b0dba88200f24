#!/bin/bash
# A TAP or TUN device that is named but missing, down or of another kind:
# ping stops at once with one line naming the device and what to do, no
# packet driver is installed, and no device is made (a link monitor sees
# none come and go). The advice, run as printed, makes ping work.
source "$KIWA_INTEROP_LIB"
PING="$BUILD/programs/ping/ping"
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0"

ip -o monitor link >links.txt 2>&1 &
# The monitor listens only once it has started: a marker device comes and
# goes until the monitor has seen one.
marked() {
  ip link add kmark0 type veth peer name kmark1 && ip link del kmark0
  sleep 0.2
  grep -q kmark0 links.txt
}
wait_until 30 marked || fail "the link monitor did not start"

# refused BACKEND WANT: ping on BACKEND ends with status 3 within seconds, its one
# line of the emulated machine holds WANT; the line is left in $line.
refused() {
  local backend=$1 want=$2 rc n
  KIWA_PKTDRV=$backend timeout 10 "$PING" -c 2 10.9.0.1 >out.txt 2>err.txt
  rc=$?
  [ $rc = 3 ] || fail "$backend: exit status $rc, want 3: $(cat out.txt err.txt)"
  n=$(grep -c '^emu: ' err.txt)
  [ "$n" = 1 ] || fail "$backend: $n lines of the machine, want 1: $(cat err.txt)"
  line=$(grep '^emu: ' err.txt)
  [[ $line == *"$want"* ]] || fail "$backend: '$line' does not say '$want'"
  tr -d "\r" <out.txt | grep -qx "NO PACKET DRIVER FOUND." || fail "$backend: a driver was found: $(cat out.txt)"
  ! grep -q "Transmit fault" out.txt || fail "$backend: frames were sent: $(cat out.txt)"
}
# advice: the commands in the line's parentheses.
advice() { sed -e 's/^[^(]*(//' -e 's/)$//' -e 's/^as root: //' <<<"$line"; }

refused tap:kx0 "TAP device kx0 does not exist: create it and bring it up first (ip tuntap add dev kx0 mode tap && ip link set kx0 up)"
tap_advice=$(advice)
refused tun:kx1 "TUN device kx1 does not exist: create it and bring it up first (ip tuntap add dev kx1 mode tun && ip link set kx1 up)"
pass "a missing device is reported with the commands that make it"

ip tuntap add dev kd0 mode tap
refused tap:kd0 "TAP device kd0 is down: bring it up first (ip link set kd0 up)"
ip tuntap add dev kd1 mode tun
refused tun:kd1 "TUN device kd1 is down: bring it up first (ip link set kd1 up)"
ip -br link show kd0 | grep -q "^kd0 *DOWN " || fail "kd0 changed: $(ip -br link show kd0)"
pass "a device that is down is reported and left as it was"

ip link add kv0 type veth peer name kv1 && ip link set kv0 up
refused tap:kv0 "cannot attach to TAP device kv0: a device of another kind has that name"
ip link set kd0 up
refused tun:kd0 "cannot attach to TUN device kd0: a device of another kind has that name"
pass "a device of another kind is reported"

sleep 0.5
made=$(grep -oE '^[0-9]+: kx[01]\b' links.txt)
[ -z "$made" ] || fail "a device was made for a missing name: $(grep -E 'kx[01]' links.txt)"
! ip link show kx0 >/dev/null 2>&1 || fail "kx0 is there"
pass "no device was made for a missing name"

sh -c "$tap_advice" || fail "the advice failed: $tap_advice"
ip addr add 10.9.0.1/24 dev kx0
KIWA_PKTDRV=tap:kx0 timeout 30 "$PING" -c 2 10.9.0.1 >out.txt 2>err.txt
rc=$?
[ $rc = 1 ] || fail "after '$tap_advice': exit status $rc, want 1: $(cat out.txt err.txt)"
tr -d "\r" <out.txt | grep -qx "  Received    : 2" || fail "after the advice: $(cat out.txt)"
pass "after the advice, the kernel answers on kx0"
