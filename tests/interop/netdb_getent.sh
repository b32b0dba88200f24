#!/bin/bash
# The services, protocols, networks and hosts files of Debian's netbase,
# read by the stack and by glibc's getent from the same copies: both give the
# same entries and the same answers, except where the stack's rules differ
# from glibc's, which this test names line by line. The copies are bound
# over /etc only inside this test's own mount namespace.
. "$KIWA_INTEROP_LIB"
need getent
for f in services protocols networks hosts; do
  [ -r /etc/$f ] || fail "no /etc/$f to copy (netbase: run scripts/setup)"
done
# getaddrinfo answers for IPv4 only where the host has an IPv4 address
# beside loopback (AI_ADDRCONFIG): give the namespace one.
make_tap tap0 10.99.0.1/24
mkdir db
cp /etc/services db/services
cp /etc/networks db/networks
# A few lines of our own behind the machine's hosts file: an alias, a name
# on two lines and an address on two lines.
{ cat /etc/hosts
  printf '10.20.30.40\tprinter lp lp0\t# office\n10.20.30.41 printer-two\n'
  printf '10.20.30.40 printer-again\n10.20.30.42 twice\n10.20.30.43 twice\n'
} >db/hosts
cp /etc/protocols db/protocols.glibc
# The stack's protocols file is written number first.
awk '/^[ \t]*(#|$)/ {print; next} {t = $1; $1 = $2; $2 = t; print}' /etc/protocols >db/protocols
printf 'hosts: files\nnetworks: files\nprotocols: files\nservices: files\n' >db/nsswitch.conf
for f in services networks hosts nsswitch.conf; do mount --bind "db/$f" "/etc/$f" || fail "bind $f"; done
mount --bind db/protocols.glibc /etc/protocols || fail "bind protocols"

write_cfg KIWANO.CFG "MY_IP = 10.99.0.2" "GATEWAY = 10.99.0.1" "HOSTS = db/hosts" "SERVICES = db/services" \
  "PROTOCOLS = db/protocols" "NETWORKS = db/networks"
export KIWA_PKTDRV=wire
probe() { timeout 60 "$BUILD/interop/nameprobe" "$@" 2>/dev/null | tr -d '\r'; }
squeeze() { awk '{$1 = $1; print}'; }
same() {   # same WHAT FILE1 FILE2
  diff -u "$2" "$3" >diff.out || fail "$1 differ: $(head -40 diff.out)"
}
lines() { awk '!/^[ \t]*(#|$)/' "$1"; }

# --- services -----------------------------------------------------------------
# glibc keeps lines of every protocol (sctp, ddp) and port 0; the stack takes
# only udp and tcp, and no port 0 (its rule). Debian's file has no name or alias over 19 characters,
# where the stack would cut.
probe servent >ours.txt
getent services | squeeze | awk '$2 ~ /\/(udp|tcp)$/ && $2 !~ /^0\//' >glibc.txt
[ "$(wc -l <ours.txt)" -gt 100 ] || fail "the stack read only $(wc -l <ours.txt) services"
same "service entries" glibc.txt ours.txt

# A name or port given on two lines: the stack takes the later (its lookups
# walk the newest entry first), glibc the first.
entries=$(lines db/services | awk '{sub(/#.*/, ""); split($2, pp, "/")} pp[2] == "udp" || pp[2] == "tcp"')
awk '{split($2, pp, "/"); for (i = 1; i <= NF; i++) if (i != 2) port[$i "/" pp[2]] = pp[1]}
     END {for (k in port) print k, port[k]}' <<<"$entries" | sort >want.txt
keys=$(awk '{print $1}' want.txt)
probe servbyname $keys | sort >ours.txt
same "ports by name (the later line)" want.txt ours.txt
awk '{split($2, pp, "/"); for (i = 1; i <= NF; i++) if (i != 2) n[$i "/" pp[2]]++}
     END {for (k in n) if (n[k] == 1) print k}' <<<"$entries" | sort >once.txt
[ "$(wc -l <once.txt)" -gt 100 ] || fail "too few names on one line: $(wc -l <once.txt)"
while read -r k; do echo "$k $(getent services "$k" | awk '{split($2, pp, "/"); print pp[1]}')"; done \
  <once.txt >glibc.txt
join once.txt ours.txt >ours.once
same "ports of names on one line" glibc.txt ours.once
awk '{name[$2] = $1} END {for (p in name) print p, name[p]}' <<<"$entries" | sort >want.txt
probe servbyport $(awk '{print $1}' want.txt) | sort >ours.txt
same "names by port (the later line)" want.txt ours.txt
while read -r p name; do
  [ "$(awk -v p=$p '$2 == p' <<<"$entries" | wc -l)" = 1 ] || continue
  [ "$(getent services "$p" | awk '{print $1}')" = "$name" ] || fail "port $p: glibc $(getent services $p)"
done <ours.txt
# Without a protocol the stack gives the later line, glibc the first.
[ "$(probe servbyname echo)" = "echo 7" ] || fail "echo without a protocol"
[ "$(getent services echo | squeeze)" = "echo 7/tcp" ] || fail "glibc's echo: $(getent services echo)"

# --- protocols ----------------------------------------------------------------
# The stack keeps no aliases of protocols.
probe protoent >ours.txt
getent protocols | awk '{print $1, $2}' >glibc.txt
[ "$(wc -l <ours.txt)" -gt 50 ] || fail "the stack read only $(wc -l <ours.txt) protocols"
same "protocol entries" glibc.txt ours.txt
names=$(lines db/protocols.glibc | awk '{print $1}')
probe protobyname $names >ours.txt
for n in $names; do echo "$n $(getent protocols "$n" | awk '{print $2}')"; done >glibc.txt
same "numbers by name" glibc.txt ours.txt
# A number on two lines (0: ip and hopopt): glibc gives the first line, the
# stack the later one.
numbers=$(lines db/protocols.glibc | awk '{print $2}' | sort -un)
probe protobynumber $numbers >ours.txt
lines db/protocols.glibc | awk '{last[$2] = $1} END {for (n in last) print n, last[n]}' | sort -n >want.txt
same "names by number (the later line)" want.txt ours.txt
for n in $numbers; do
  [ "$(lines db/protocols.glibc | awk -v n=$n '$2 == n' | wc -l)" = 1 ] || continue
  [ "$(getent protocols $n | awk '{print $1}')" = "$(grep "^$n " ours.txt | cut -d' ' -f2)" ] \
    || fail "protocol $n: glibc $(getent protocols $n)"
done
[ "$(getent protocols 0 | awk '{print $1}')" = ip ] || fail "glibc's protocol 0"
[ "$(probe protobynumber 0)" = "0 hopopt" ] || fail "the stack's protocol 0"

# --- networks -----------------------------------------------------------------
probe netent >ours.txt
getent networks | squeeze >glibc.txt
same "network entries" glibc.txt ours.txt
names=$(lines db/networks | awk '{print $1}')
probe netbyname $names >ours.txt
for n in $names; do echo "$n $(getent networks "$n" | awk '{print $2}')"; done >glibc.txt
same "networks by name" glibc.txt ours.txt
# "name = number": the stack takes the number; glibc reads "=" as the number.
echo "eqnet = 10.20.30.0" >>db/networks
[ "$(probe netbyname eqnet)" = "eqnet 10.20.30.0" ] || fail "the stack's eqnet: $(probe netbyname eqnet)"
[ "$(getent networks eqnet | squeeze)" = "eqnet 255.255.255.255 10.20.30.0" ] \
  || fail "glibc's eqnet: $(getent networks eqnet)"

# --- hosts --------------------------------------------------------------------
# IPv4 lines only: the stack reads IPv6 lines from the IPv6 hosts file.
v4=$(awk '!/^[ \t]*(#|$)/ && $1 ~ /^[0-9.]+$/' db/hosts)
names=$(awk '{sub(/#.*/, ""); for (i = 2; i <= NF; i++) print $i}' <<<"$v4" | sort -u)
probe byname $names | awk '{print $1, $2, $3}' >ours.txt
# A name on two lines: glibc gives the first, the stack the later one.
awk '{sub(/#.*/, ""); for (i = 2; i <= NF; i++) {addr[$i] = $1; name[$i] = $2}}
     END {for (n in addr) print n, addr[n], name[n]}' <<<"$v4" | sort >want.txt
same "hosts by name (the later line)" want.txt ours.txt
for n in $names; do
  [ "$(awk -v n=$n '{sub(/#.*/, ""); for (i = 2; i <= NF; i++) if ($i == n) c++} END {print c}' <<<"$v4")" = 1 ] \
    || continue
  got=$(getent ahostsv4 "$n" | head -1 | awk '{print $1, $3}')
  [ "$got" = "$(grep "^$n " ours.txt | cut -d' ' -f2-)" ] || fail "host $n: glibc '$got'"
done
[ "$(getent ahostsv4 twice | head -1 | awk '{print $1}')" = 10.20.30.42 ] || fail "glibc's twice"
[ "$(probe byname twice)" = "twice 10.20.30.43 twice" ] || fail "the stack's twice"
addrs=$(awk '{print $1}' <<<"$v4" | sort -u)
probe byaddr $addrs >ours.txt
awk '{last[$1] = $2} END {for (a in last) print a, last[a]}' <<<"$v4" | sort >want.txt
sort ours.txt >ours.sorted
same "hosts by address (the later line)" want.txt ours.sorted
[ "$(getent hosts 10.20.30.40 | awk '{print $2}')" = printer ] || fail "glibc's 10.20.30.40"
pass "services, protocols, networks and hosts as glibc reads them, but for the rules named here"
