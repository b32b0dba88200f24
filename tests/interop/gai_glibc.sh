#!/bin/bash
# getaddrinfo against glibc's: both read the same hosts and services copies
# (bound over /etc in this test's own mount namespace) and ask the same
# dnsmasq over a TAP device; gai_compare.py names the intended differences.
# AI_CANONNAME over a name with two addresses asks dnsmasq for each
# address's PTR record.
. "$KIWA_INTEROP_LIB"
need dnsmasq
make_tap tap0 10.9.0.1/24
dnsmasq --keep-in-foreground --no-resolv --no-hosts --bind-interfaces --listen-address=10.9.0.1 \
  --user=root --pid-file= --local=/kiwa.test/ --local=/0.9.10.in-addr.arpa/ --local-ttl=300 \
  --host-record=www.kiwa.test,10.9.0.1 --host-record=v4only.kiwa.test,10.9.0.30 \
  --address=/two.kiwa.test/10.9.0.7 --address=/two.kiwa.test/10.9.0.8 \
  --ptr-record=7.0.9.10.in-addr.arpa,seven.kiwa.test --ptr-record=8.0.9.10.in-addr.arpa,eight.kiwa.test \
  --log-queries --log-facility="$PWD/dnsmasq.log" &
dp=$!
wait_until 10 grep -q "started" dnsmasq.log || fail "dnsmasq did not start: $(cat dnsmasq.log 2>&1)"

mkdir db
printf '127.0.0.1 localhost\n10.9.0.20 filehost.kiwa.test filehost\n' >db/hosts
printf 'http 80/tcp\ndomain 53/tcp\ndomain 53/udp\nkiwasvc 4000/tcp\nkiwasvc 4001/udp\nonlytcp 4100/tcp\n' \
  >db/services
printf 'hosts: files dns\nservices: files\n' >db/nsswitch.conf
printf 'nameserver 10.9.0.1\noptions timeout:5 attempts:2\n' >db/resolv.conf
for f in hosts services nsswitch.conf resolv.conf; do mount --bind "db/$f" "/etc/$f" || fail "bind $f"; done

write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0" "GATEWAY = 10.9.0.1" \
  "NAMESERVER = 10.9.0.1" "DOMAIN.TIMEOUT = 10" "HOSTS = db/hosts" "SERVICES = db/services"
export KIWA_PKTDRV=tap:tap0
/usr/bin/python3 "$SRC/tests/interop/gai_compare.py" "$BUILD/interop/gaiprobe" || fail "getaddrinfo differs from glibc's"
for a in 7 8; do
  grep -q "query\[PTR\] $a.0.9.10.in-addr.arpa from 10.9.0.2" dnsmasq.log ||
    fail "the stack asked no PTR for 10.9.0.$a: $(grep query dnsmasq.log)"
done
kill $dp
pass "getaddrinfo's records and codes alike with glibc's; AI_CANONNAME names each of two addresses by its PTR"
