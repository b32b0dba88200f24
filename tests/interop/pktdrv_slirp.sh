#!/bin/bash
# The driver on libslirp (the default backend), inside this test's own
# namespace: hand-built ARP requests for the gateway and the DNS forwarder
# are answered by slirp itself.
source "$KIWA_INTEROP_LIB"
source "$(dirname "$0")/pktdrv_common.bash"
unset KIWA_PKTDRV
MAC=02:4b:49:57:41:01

"$PROBE" --arp 10.0.2.15 10.0.2.2 --arp 10.0.2.15 10.0.2.3 --count 2 --type 0806 \
  --timeout 5000 >arp.out 2>arp.err || fail "slirp did not answer: $(cat arp.out arp.err)"
grep -q '^ready class 1 ' arp.out || fail "slirp driver is not Ethernet class: $(head -1 arp.out)"
for who in 0a000202 0a000203; do
  reply=$(grep '^rx ' arp.out | cut -c4- | grep -E "^.{56}$who" | head -1)
  [ -n "$reply" ] || fail "no ARP reply from $who: $(cat arp.out)"
  [ "${reply:0:12}" = "${MAC//:/}" ] || fail "reply not addressed to the driver: $reply"
  [ "${reply:40:4}" = "0002" ] || fail "not an ARP reply: $reply"
  [ "${reply:64:12}" = "${MAC//:/}" ] || fail "reply names another target: $reply"
  [ "${reply:76:8}" = "0a00020f" ] || fail "reply names another target address: $reply"
done
pass "slirp: ARP for 10.0.2.2 and 10.0.2.3 answered"
