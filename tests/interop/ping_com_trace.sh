#!/bin/bash
# ping -C 1 against the Linux kernel over TAP, its COM1 trace read by socat
# from a pseudo-terminal into a file, and once more into a plain file: the
# trace starts with the clock's set-up and the start line, then shows the
# link opening, the ARP resolution of the kernel and the echo request sent.
. "$KIWA_INTEROP_LIB"
need socat
make_tap tap0 10.9.0.1/24
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0"
export KIWA_PKTDRV=tap:tap0

check_trace() {   # FILE: the lines every run sends, in their order
  local f=$1
  head -c 200 "$f" | grep -q $'^hires_timer on\r$' || fail "$f: no clock line first"
  [ "$(sed -n 2p "$f")" = $'Kiwa-32 COM1 trace started\r' ] || fail "$f: no start line second"
  [ "$(sed -n 3p "$f")" = $'_eth_init\r' ] || fail "$f: link opening not third"
  local want
  for want in '_arp_resolve' 'LAN_start_lookup' '_eth_formatpacket, type 0806' \
              '_eth_send, len 28' 'eth_mac_xmit, len 42' '_arp_handler' \
              '_eth_formatpacket, type 0800' 'tcp_tick' '_eth_arrived'; do
    grep -qx "$want"$'\r' "$f" || fail "$f: no '$want' line"
  done
}

socat PTY,link=com1,raw,echo=0 OPEN:trace.txt,creat &
socat_pid=$!
wait_until 10 test -e com1 || fail "socat made no pseudo-terminal"
KIWA_COM1=$PWD/com1 timeout 60 "$BUILD/programs/ping/ping" -C 1 -c 1 10.9.0.1 >out.txt 2>err.txt
rc=$?
cat out.txt
[ $rc = 1 ] || fail "exit status $rc, want 1 (stderr: $(cat err.txt))"
grep -q "^  Received    : 1$" out.txt || fail "no reply counted"
# socat copies what the program wrote before it ended; give it a moment.
wait_until 5 grep -q $'^_eth_arrived\r$' trace.txt
kill $socat_pid
wait $socat_pid 2>/dev/null
check_trace trace.txt

KIWA_COM1=$PWD/file.txt timeout 60 "$BUILD/programs/ping/ping" -C 1 -c 1 10.9.0.1 >out2.txt 2>&1
rc=$?
[ $rc = 1 ] || fail "file sink: exit status $rc, want 1 ($(cat out2.txt))"
check_trace file.txt
# Into a file nothing is lost: every line is whole.
bad=$(grep -cv $'\r$' file.txt)
[ "$bad" = 0 ] || fail "file sink: $bad lines without CR LF"
pass "trace through a pty ($(wc -l <trace.txt) lines) and a file ($(wc -l <file.txt) lines)"
