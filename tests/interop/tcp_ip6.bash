# TCP over IPv6 with the kernel over TAP (sourced after ip6_common.bash): the
# kernel's socat connects to a listener the probe marks IPv6 and 1 MB goes
# each way byte for byte, each connection closed in order; connects to a
# port with no IPv6 socket (none at all, or an IPv4 listener only) are
# refused by our reset; the capture reads clean, TCP checksums checked.
need socat

# tcp6_exchange SUFFIX PCAP: SUFFIX follows our address in socat's target
# ("%tap0" for a link-local one). Sets $our_addr and $summary.
tcp6_exchange() {
  local suffix=$1 pcap=$2 probe="$BUILD/interop/tcpprobe"
  head -c 1000000 /dev/urandom >data
  local want
  want=$(sha256sum <data)
  start_ip6_capture "$pcap"

  # kernel -> stack, an IPv4 listener on 7010 beside the IPv6 one
  timeout 90 "$probe" -6 -l 7010 -b 16384 serve-recv 7003 got1 >serve1.out 2>&1 &
  local pp=$!
  wait_until 20 grep -q listening serve1.out || fail "no listener: $(cat serve1.out)"
  our_addr=$(awk '/^addr / { print tolower($2); exit }' serve1.out)
  link_ready tap0
  local target="[$our_addr$suffix]" port out
  for port in 7999 7010; do
    out=$(timeout 20 socat -T 5 /dev/null "TCP6:$target:$port" 2>&1) &&
      fail "the connect to port $port was taken: $out"
    echo "$out" | grep -q "Connection refused" || fail "the connect to port $port: $out"
  done
  timeout 60 socat -u OPEN:data "TCP6:$target:7003" || fail "socat could not send to the listener"
  wait $pp || fail "IPv6 receive: $(cat serve1.out)"
  cat serve1.out
  grep -qi "accepted \[fe80::\|accepted \[2001:db8:1::1\]" serve1.out || fail "accepted whom? $(cat serve1.out)"
  grep -q "received 1000000 bytes, close 1" serve1.out || fail "IPv6 receive: $(cat serve1.out)"
  [ "$(sha256sum <got1)" = "$want" ] || fail "IPv6 receive: $(stat -c %s got1) bytes arrived, not the same"

  # stack -> kernel
  timeout 90 "$probe" -6 serve-send 7004 data >serve2.out 2>&1 &
  pp=$!
  wait_until 20 grep -q listening serve2.out || fail "no listener: $(cat serve2.out)"
  timeout 60 socat -u "TCP6:$target:7004" OPEN:got2,creat,trunc || fail "socat could not receive"
  wait $pp || fail "IPv6 send: $(cat serve2.out)"
  cat serve2.out
  grep -q "sent 1000000 bytes, complete, close 1: Connection closed normally" serve2.out ||
    fail "IPv6 send: $(cat serve2.out)"
  [ "$(sha256sum <got2)" = "$want" ] || fail "IPv6 send: $(stat -c %s got2) bytes arrived, not the same"
  stop_ip6_capture

  local bad resets mss ours
  # The random data is read as data: a heuristic dissector taking it for
  # its own protocol would find errors in bytes that are no protocol's.
  bad=$(tshark -r "$pcap" -o tcp.check_checksum:TRUE -d tcp.port==7003,data -d tcp.port==7004,data \
          -Y '_ws.malformed || _ws.expert.severity == error || tcp.checksum.status == 0 || icmpv6.checksum.status == 0' 2>&1 |
        grep -v '^Running as user')
  [ -z "$bad" ] || fail "$pcap does not read clean: $bad"
  resets=$(ip6_count "$pcap" "ipv6.src == $our_addr && tcp.flags.reset == 1 && (tcp.srcport == 7999 || tcp.srcport == 7010)")
  [ "$resets" -gt 1 ] || fail "no reset of ours refused the connects ($resets)"
  mss=$(tshark -r "$pcap" -Y "ipv6.src == $our_addr && tcp.flags.syn == 1" -T fields -e tcp.options.mss_val 2>/dev/null | sort -u)
  [ "$mss" = 1440 ] || fail "our SYN-ACKs announce MSS '$mss', want 1440"
  ours=$(ip6_count "$pcap" "ipv6.src == $our_addr && tcp")
  summary="1 MB each way byte-exact over $our_addr, closed in order; ports 7999 and 7010 (IPv4 listener) refused by our reset; $ours segments of ours, MSS 1440, checksums good"
}
