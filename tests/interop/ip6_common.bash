# IPv6 against the kernel over a TAP device (sourced after lib.bash): the
# kernel's side keeps IPv6 and its neighbour entries are watched.
need tshark
need ping

# ip6_tap: tap0 with 10.9.0.1/24 (the stack starts from a fixed IPv4
# address), IPv6 on, neighbour reachability kept short so the kernel probes
# its entry for us within seconds.
ip6_tap() {
  ip tuntap add dev tap0 mode tap || fail "cannot create TAP tap0"
  sysctl -qw net.ipv6.conf.tap0.disable_ipv6=0
  sysctl -qw net.ipv6.neigh.tap0.base_reachable_time_ms=2000
  sysctl -qw net.ipv6.neigh.tap0.delay_first_probe_time=1
  ip addr add 10.9.0.1/24 dev tap0
  ip addr add fe80::1/64 dev tap0 nodad
  ip link set tap0 up
}
# link_local_ready: the kernel's own fe80:: address on tap0 (not fe80::1) is
# no longer tentative: only then does radvd advertise.
link_local_ready() {
  wait_until 20 sh -c "ip -6 addr show dev tap0 scope link | grep inet6 | grep -v 'fe80::1/' | grep -qv tentative" ||
    fail "tap0's link-local address stays tentative"
}
# start_ip6_capture FILE / stop_ip6_capture: what crosses tap0, for tshark.
start_ip6_capture() {
  cap_file=$1
  tshark -i tap0 -l -F pcap -w "$1" >"$1.log" 2>&1 &
  cap_pid=$!
  wait_until 20 grep -q "Capturing on" "$1.log" || fail "tshark does not capture: $(cat "$1.log")"
}
stop_ip6_capture() {
  sleep 0.5
  kill -INT "$cap_pid"
  wait "$cap_pid"
}
# ip6_clean FILE: nothing malformed, no error-level expert item, no bad ICMPv6 checksum.
ip6_clean() {
  local out
  out=$(tshark -r "$1" -Y '_ws.malformed || _ws.expert.severity == error || icmpv6.checksum.status == 0' 2>&1 |
        grep -v '^Running as user')
  [ -z "$out" ] || fail "$1 does not read clean: $out"
}
ip6_count() { tshark -r "$1" -Y "$2" 2>/dev/null | wc -l; }
# start_probe LOG ARGS...: ip6probe in the background; $our_addr once it is up.
start_probe() {
  local log=$1; shift
  "$BUILD/interop/ip6probe" "$@" >"$log" 2>&1 &
  probe_pid=$!
  wait_until 30 grep -q "^addr " "$log" || fail "ip6probe did not start: $(cat "$log")"
  our_addr=$(awk '/^addr / { print tolower($2); exit }' "$log")
}
# watch_neigh ADDR SECONDS FILE: the kernel's entry for ADDR, sampled every
# 0.2 s into FILE.
watch_neigh() {
  local end=$((SECONDS + $2))
  : >"$3"
  while [ $SECONDS -lt $end ]; do
    ip -6 neigh show dev tap0 to "$1" >>"$3"
    sleep 0.2
  done
}
# kernel_pings ADDR FILE: the kernel's ping of ADDR over 12 s (past several
# reachable times, so its entry for us is probed) answered every time; the
# entry seen REACHABLE after a probe and never FAILED or INCOMPLETE.
kernel_pings() {
  local addr=$1 states=$2
  watch_neigh "${addr%%%*}" 14 "$states" &
  local watch=$!
  ping -6 -c 24 -i 0.5 -W 2 "$addr" >ping.txt 2>&1
  local rc=$?
  wait $watch
  cat ping.txt
  [ $rc = 0 ] || fail "the kernel's ping of $addr: exit $rc"
  grep -q "24 packets transmitted, 24 received" ping.txt || fail "not every ping of $addr was answered"
  ! grep -q "FAILED\|INCOMPLETE" "$states" || fail "the kernel's entry for us failed: $(sort -u "$states")"
  grep -q "REACHABLE" "$states" || fail "the kernel's entry for us never was REACHABLE: $(sort -u "$states")"
}
