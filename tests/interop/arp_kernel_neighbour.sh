#!/bin/bash
# The Linux kernel resolves the stack's address and keeps its neighbour entry
# valid: with short neighbour timers the kernel re-validates the entry again
# and again by ARP requests unicast to the stack's hardware address, which
# the stack must answer in every receive mode, also in promiscuous mode.
source "$KIWA_INTEROP_LIB"
source "$(dirname "$0")/pktdrv_common.bash"
need tshark
OUR=10.9.4.2
MAC=02:4b:49:57:41:01
make_tap ka0 10.9.4.1/24
KMAC=$(ip -br link show ka0 | awk '{print $3}')
sysctl -qw net.ipv4.neigh.ka0.base_reachable_time_ms=400
sysctl -qw net.ipv4.neigh.ka0.delay_first_probe_time=1

for mode in 3 6; do
  mkdir -p m$mode
  write_cfg m$mode/KIWANO.CFG MY_IP=$OUR NETMASK=255.255.255.0 PKT.RXMODE=$mode
  ip neigh flush dev ka0
  capture_start ka0 m$mode.pcap
  KIWA_PKTDRV=tap:ka0 KIWANO_CFG="$PWD/m$mode" timeout 60 "$BUILD/interop/arp_peer" serve 16 \
    >m$mode.out 2>&1 &
  stack=$!
  wait_until 10 ping -c 1 -W 1 $OUR || fail "mode $mode: the kernel never reached the stack: $(cat m$mode.out)"
  ip neigh show $OUR dev ka0 | grep -q REACHABLE ||
    fail "mode $mode: no reachable entry after a ping: $(ip neigh show dev ka0)"

  # pings for ten seconds; the entry's state sampled meanwhile
  ping -q -i 0.2 -c 50 $OUR >m$mode.ping &
  pinger=$!
  : >m$mode.states
  while kill -0 $pinger 2>/dev/null; do
    ip neigh show $OUR dev ka0 | awk '{print $NF}' >>m$mode.states
    sleep 0.1
  done
  wait $pinger
  capture_stop
  kill $stack 2>/dev/null; wait $stack 2>/dev/null

  ! grep -qE 'FAILED|INCOMPLETE' m$mode.states ||
    fail "mode $mode: the kernel lost the entry: $(sort m$mode.states | uniq -c | tr '\n' ' ')"
  grep -q "0% packet loss" m$mode.ping || fail "mode $mode: pings lost: $(cat m$mode.ping)"
  # the entry went through re-validation and came back reachable each time
  awk 'prev ~ /DELAY|PROBE/ && $0 == "REACHABLE" { back++ } { prev = $0 } END { exit back < 2 }' \
    m$mode.states || fail "mode $mode: no re-validation seen: $(uniq m$mode.states | tr '\n' ' ')"
  probes=$(tshark -r m$mode.pcap -Y "arp.opcode == 1 && eth.dst == $MAC && arp.dst.proto_ipv4 == $OUR" 2>/dev/null | wc -l)
  answers=$(tshark -r m$mode.pcap -Y "arp.opcode == 2 && eth.src == $MAC && eth.dst == $KMAC && arp.src.proto_ipv4 == $OUR" 2>/dev/null | wc -l)
  [ "$probes" -ge 2 ] || fail "mode $mode: the kernel sent $probes unicast probes"
  [ "$answers" -ge "$probes" ] || fail "mode $mode: $probes unicast probes, $answers answers"
  pass "receive mode $mode: the kernel's entry stayed valid through $probes unicast probes"
done
