# The kernel's side of a device captured by tshark, to hold the packet
# debugger's files against (sourced after lib.bash).
need tshark
need capinfos
PCAP_FRAMES="/usr/bin/python3 $SRC/tests/interop/pcap_frames.py"

# Only the stack's own traffic crosses the devices made from now on: the
# kernel sends no IPv6 (router solicitations, group reports) on them.
echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6

# start_capture tap|tun DEV FILE: tshark writes what crosses DEV to FILE
# (pcap); it returns once frames written into the device after the start
# show up in the capture. stop_capture ends it once it has caught up with
# frames written after the stack's last. The comparison of the files takes
# what lies between.
start_capture() {
  capture_kind=$1
  capture_dev=$2
  capture_log=$3.log
  tshark -i "$2" -l -P -F pcap -w "$3" >"$capture_log" 2>&1 &
  capture_pid=$!
  $PCAP_FRAMES mark "$1" start "$2" "$capture_log" ||
    fail "tshark does not capture on $2: $(cat "$capture_log")"
}
stop_capture() {
  $PCAP_FRAMES mark "$capture_kind" end "$capture_dev" "$capture_log" ||
    fail "the capture on $capture_dev does not catch up"
  kill -INT "$capture_pid"
  wait "$capture_pid"
}
# clean FILE: nothing malformed, no checksum or other error in tshark's view.
clean() {
  local out
  out=$(tshark -r "$1" -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE \
          -o tcp.check_checksum:TRUE -Y '_ws.malformed || _ws.expert.severity == error' 2>&1 |
        grep -v '^Running as user')
  [ -z "$out" ] || fail "$1 does not read clean: $out"
}
# count FILE FILTER: the frames of FILE that tshark's display filter selects.
count() {
  tshark -r "$1" -Y "$2" 2>/dev/null | wc -l
}
# capinfos_says FILE ENCAPSULATION FRAMES
capinfos_says() {
  local info
  info=$(capinfos -E -c "$1") || fail "capinfos cannot read $1"
  echo "$info" | grep -q "File encapsulation: *$2\$" || fail "$1: capinfos says: $info"
  echo "$info" | grep -q "Number of packets: *$3\$" || fail "$1: capinfos says: $info"
}
# ping_capture tap|tun DEV FILE COUNT HOST LINKTYPE ENCAPSULATION [SIZE]:
# `ping -d` of HOST (SIZE bytes of data) with the capture going to FILE
# (KIWANO.CFG names it), the kernel's capture of DEV beside it; FILE must
# read clean and hold the same frames.
# Leaves the number of records in $frames.
ping_capture() {
  start_capture "$1" "$2" kernel.pcap
  timeout 60 "$BUILD/programs/ping/ping" -d -c "$4" "$5" ${8:+"$8"} >out.txt 2>&1
  local rc=$?
  stop_capture
  [ $rc = 1 ] || fail "$3: ping exit status $rc: $(cat out.txt)"
  grep -qx "  Received    : $4" out.txt || fail "$3: $(cat out.txt)"
  frames=$($PCAP_FRAMES check "$3" "$6") || fail "$3 is not a well-formed capture of link type $6"
  $PCAP_FRAMES same "$3" kernel.pcap >/dev/null || fail "$3 and the kernel's capture differ"
  capinfos_says "$3" "$7" "$frames"
  clean "$3"
}

# tcp_echo_captured BYTES CAPTURE: the stack (tcpprobe -d, KIWANO.CFG as it
# stands) sends BYTES random bytes to the kernel's echo peer on 10.9.0.1 and
# reads them back, while tshark captures tap0 into CAPTURE.
tcp_echo_captured() {
  head -c "$1" /dev/urandom >data
  start_capture tap tap0 "$2"
  timeout 60 /usr/bin/python3 "$SRC/tests/interop/tcp_peer.py" echo-after-eof 10.9.0.1 7101 >peer.out 2>&1 &
  local peer=$! out
  wait_until 10 grep -q listening peer.out || fail "peer did not listen: $(cat peer.out)"
  out=$(timeout 60 "$BUILD/interop/tcpprobe" -d echo 10.9.0.1 7101 data back) || fail "echo: $out"
  wait $peer || fail "peer: $(cat peer.out)"
  stop_capture
  cmp -s data back || fail "the echo differs: $out"
}
