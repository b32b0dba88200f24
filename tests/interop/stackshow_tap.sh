#!/bin/bash
# stackshow on a TAP device with a static set-up whose second name server is
# given by name: resolving it sends a DNS query to the first, so the stack
# resolves the kernel's hardware address by ARP during start-up, and the
# report shows it in the ARP cache beside the name server dnsmasq gave.
source "$KIWA_INTEROP_LIB"
need dnsmasq
make_tap ktap0 10.9.0.1/24
mac=$(ip -br link show ktap0 | awk '{print toupper($3)}')
dnsmasq --no-daemon --no-resolv --no-hosts --bind-interfaces --listen-address=10.9.0.1 \
  --port=53 --address=/ns2.kiwa.test/10.9.0.3 --pid-file=dnsmasq.pid \
  >dnsmasq.log 2>&1 &
wait_until 10 grep -q "started" dnsmasq.log || fail "dnsmasq did not start: $(cat dnsmasq.log)"
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0" "GATEWAY = 10.9.0.1" \
  "NAMESERVER = 10.9.0.1" "DOMAIN.TIMEOUT = 10" "NAMESERVER = ns2.kiwa.test"
out=$(KIWA_PKTDRV=tap:ktap0 KIWA_ROOT=. timeout 60 "$BUILD/programs/stackshow/stackshow" </dev/null) \
  || fail "stackshow failed: $out"
expect() { grep -qxE -- "$1" <<<"$out" || fail "no line matching '$1' in:"$'\n'"$out"; }
expect "IP Address       : 10\.9\.0\.2"
expect "                 : 10\.9\.0\.1         DEFAULT          DEFAULT        "
# A learnt entry's time left counts down while the program runs.
expect "                 : 10\.9\.0\.1         $mac  dynamic [0-9]+ ms"
expect "Nameservers      : 10\.9\.0\.1  Timeout 10s"
expect "                 : 10\.9\.0\.3  Timeout 10s"
pass "stackshow shows the kernel's hardware address after resolving it over TAP"
