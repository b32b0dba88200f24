#!/bin/bash
# `ping -d` against the Linux kernel over a TAP device with the text debug
# file: the head (version, driver, routing tables), one heading per frame
# sent and handled, and at exit the ARP cache and the statistics, whose
# counts are those of the exchange.
. "$KIWA_INTEROP_LIB"
. "$SRC/tests/interop/capture.bash"
make_tap tap0 10.9.0.1/24
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0" "GATEWAY = 10.9.0.1"
export KIWA_PKTDRV=tap:tap0
kernel_mac=$(ip -o link show dev tap0 | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p' | tr a-f A-F)

timeout 60 "$BUILD/programs/ping/ping" -d -c 3 10.9.0.1 >out.txt 2>&1
rc=$?
[ $rc = 1 ] || fail "ping exit status $rc: $(cat out.txt)"
f=KIWANO.DBG
[ -s $f ] || fail "no debug file KIWANO.DBG"
[ "$(head -1 $f)" = "$("$BUILD/programs/ping/ping" -v 2>/dev/null | head -1)" ] ||
  fail "the head does not begin with the version: $(head -1 $f)"
sed -n 2p $f | grep -Eq '^PKTDRVR: "[^"]+", ver [0-9]+\.[0-9]{2}, API ver [0-9.]+, mode 3$' ||
  fail "no driver line: $(sed -n 2p $f)"
grep -Eq '^  #000: 10\.9\.0\.1 +\(network: 0\.0\.0\.0 +mask: 255\.255\.255\.0\)$' $f ||
  fail "the gateway is not listed: $(sed -n '/^Gateway list/,+2p' $f)"
grep -q '^ARP cache:$' $f || fail "no ARP cache in the head"

heads() { grep -Ec "^$1: [a-z_0-9]+ \([0-9]+\), time [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}$" $f; }
# arp OPERATION recv|sent: the ARP block's row. A loaded machine may see a
# request repeated before the kernel's answer, so the ARP frames are read
# from the counts.
arp() { sed -n "/^ARP   /,/^PPPoE/p" $f | grep -E "^(ARP   |      )$1: +[0-9]+ $2\$" | awk '{ print $(NF-1) }'; }
arp_out=$(($(arp Requests sent) + $(arp Replies sent)))
arp_in=$(($(arp Requests recv) + $(arp Replies recv)))
[ "$(arp Requests sent)" -ge 1 ] && [ "$(arp Replies recv)" -ge 1 ] || fail "no ARP exchange counted"
[ "$(heads Transmitted)" = $((arp_out + 3)) ] || fail "$(heads Transmitted) frames sent, want $arp_out ARP and 3 requests"
[ "$(heads Received)" = $((arp_in + 3)) ] || fail "$(heads Received) frames handled, want $arp_in ARP and 3 replies"
[ "$(grep -c '^Received: pcicmp (' $f)" = 3 ] || fail "echo replies not headed by their handler"
grep -q 'Link-layer loop' $f && fail "a frame of the kernel taken for our own"

grep -Eq "^      IP: 10\.9\.0\.1 +-> $kernel_mac, Dynamic, expires in [0-9.]+ s$" $f ||
  fail "the kernel is not in the ARP cache at exit: $(sed -n '/^ARP-cache/,+2p' $f)"
want_rows=(
  "      dropped 0, waiting 0, looped 0, non-IP recv $arp_in sent $arp_out"
  "ICMP  input stats:"
  "      echoreply:             3"
  "ICMP  output stats:"
  "      echorequest:           3"
)
for row in "${want_rows[@]}"; do
  grep -qxF "$row" $f || fail "no row '$row' in: $(sed -n '/^Driver statistics/,$p' $f)"
done
[ "$(sed -n '/^ICMP  output stats:/,/^ICMP6/p' $f | grep -c '^      total: *3$')" = 1 ] ||
  fail "ICMP output total: $(sed -n '/^ICMP  output stats:/,/^ICMP6/p' $f)"
pass "text debug file: head, $((arp_in + arp_out + 6)) headings, the ARP cache and the counts at exit"
