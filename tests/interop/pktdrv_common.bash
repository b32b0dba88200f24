# Shared by the packet-driver backend tests (sourced after KIWA_INTEROP_LIB).
PROBE=$BUILD/interop/pktprobe
[ -x "$PROBE" ] || fail "missing $PROBE (build the default preset)"

hex_text() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }

# capture_start DEV FILE: tshark on the kernel's side of DEV, running when it returns.
capture_start() {
  tshark -i "$1" -w "$2" -q 2>tshark.err &
  CAPTURE_PID=$!
  wait_until 20 grep -q "Capture started" tshark.err || fail "tshark did not start: $(cat tshark.err)"
}
capture_stop() {
  sleep 0.5
  kill -INT "$CAPTURE_PID"
  wait "$CAPTURE_PID" 2>/dev/null
}
# no_bad_frames FILE: tshark finds nothing malformed or suspicious.
no_bad_frames() {
  local bad
  bad=$(tshark -r "$1" -Y "_ws.malformed || _ws.expert.severity >= warning" 2>/dev/null)
  # The frames and what tshark says of them, so that a failure seen once can
  # be told apart from a late frame of an earlier exchange.
  [ -z "$bad" ] || fail "tshark found $(wc -l <<<"$bad") malformed or suspicious frames in $1:
$bad
$(tshark -r "$1" -Y "_ws.malformed || _ws.expert.severity >= warning" -z expert,warn -q 2>/dev/null)"
}

# kernel_burst DEV IP TYPE SKIP: the kernel sends twenty UDP datagrams to
# IP:9999 through DEV; the driver must hand all of them up in order. TYPE
# is the probe's --type, SKIP the hex digits before the UDP data in a frame.
kernel_burst() {
  local dev=$1 ip=$2 type=$3 skip=$4 got want="" i
  "$PROBE" --count 20 --type "$type" --timeout 8000 >in.out 2>in.err &
  local p=$!
  wait_until 5 grep -q ready in.out || fail "probe did not start: $(cat in.err)"
  wait_until 5 sh -c "ip -br link show $dev | grep -q ' UP '" || fail "$dev did not come up"
  for i in $(seq -w 1 20); do
    printf 'seq %s' "$i" >"/dev/udp/$ip/9999"
  done
  wait $p || fail "the driver did not deliver 20 datagrams: $(grep -c '^rx ' in.out) arrived"
  got=$(grep '^rx ' in.out | cut -c4- | cut -c$((skip + 1))- | tr '\n' ' ')
  for i in $(seq -w 1 20); do want+="$(hex_text "seq $i") "; done
  [ "$got" = "$want" ] || fail "datagrams out of order or damaged: $got"
}
