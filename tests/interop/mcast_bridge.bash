# The Linux bridge as IGMP querier and snooping switch, our TAP one of its
# ports (sourced by mcast_bridge_v2.sh and mcast_bridge_v3.sh, which set
# IGMP_VERSION): the bridge's queries of that version are answered with
# version 1 reports to the group's own link address, TTL 1, 0.5 to 1 s after
# each query (the report daemon runs every 0.5 s, so up to 1.5 s), and the
# bridge then lists the group on our port; 224.0.0.1 is never reported.
. "$KIWA_INTEROP_LIB"
need tshark
need bridge
group=239.129.2.3
ip tuntap add dev tap0 mode tap || fail "cannot create TAP tap0"
# Intervals in hundredths of a second: a query every 2 s, so that each
# report is sent before the next query comes.
ip link add br0 type bridge mcast_snooping 1 mcast_querier 1 mcast_igmp_version "$IGMP_VERSION" \
  mcast_query_interval 200 mcast_startup_query_interval 200 mcast_query_response_interval 50 ||
  fail "cannot create the bridge"
ip link set tap0 master br0
ip addr add 10.9.0.1/24 dev br0
ip link set tap0 up
ip link set br0 up
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0"
export KIWA_PKTDRV=tap:tap0

tshark -i tap0 -w igmp.pcap -f "igmp" >tshark.out 2>&1 &
tp=$!
wait_until 10 grep -q "Capturing on" tshark.out || fail "tshark did not start: $(cat tshark.out)"
sleep 1   # the capture begins a little after tshark says so

timeout 30 "$BUILD/interop/mcastprobe" join $group 8 >probe.out 2>&1 &
pp=$!
wait_until 10 grep -q joined probe.out || fail "probe did not join: $(cat probe.out)"
listed() { bridge mdb show dev br0 | grep -q "port tap0 grp $group"; }
wait_until 5 listed || fail "the bridge does not list $group on tap0: $(bridge mdb show)"
# Without answers to its queries the bridge forgets the group after 4.5 s.
sleep 5
listed || fail "the group left the bridge's table: $(bridge mdb show)"
wait $pp || fail "probe: $(cat probe.out)"
ended=$(date +%s.%N)
sleep 0.5
kill $tp; wait $tp 2>/dev/null

fields() {
  tshark -r igmp.pcap -T fields -E separator=, \
    -e frame.time_epoch -e eth.dst -e ip.src -e ip.dst -e ip.ttl -e ip.opt.type \
    -e igmp.version -e igmp.type -e igmp.maddr -e igmp.checksum.status -e ip.len "$@" 2>/dev/null
}
fields -Y "igmp.type == 0x11" >queries.txt
fields -Y "ip.src == 10.9.0.2" >reports.txt
nq=$(wc -l <queries.txt)
[ "$nq" -ge 3 ] || fail "only $nq queries from the bridge: $(cat queries.txt)"
# The bridge's queries as they reach us: version $IGMP_VERSION's length.
want_len=$([ "$IGMP_VERSION" = 3 ] && echo 36 || echo 32)
while IFS=, read -r t dst src qdst ttl opt ver type maddr sum len; do
  [ "$src $qdst $ttl $opt $ver $len" = "0.0.0.0 224.0.0.1 1 148 $IGMP_VERSION $want_len" ] ||
    fail "unexpected query: $t $src $qdst ttl $ttl option $opt version $ver length $len"
done <queries.txt
while IFS=, read -r t dst src rdst ttl opt ver type maddr sum len; do
  [ "$dst $rdst $ttl $opt $ver $type $maddr $sum" = "01:00:5e:01:02:03 $group 1  1 0x12 $group 1" ] ||
    fail "bad report: $t $dst $rdst ttl $ttl option $opt version $ver type $type group $maddr sum $sum"
done <reports.txt
# One report right after the join, then one after each query; the queries
# of the last 1.6 s may find the probe gone before its answer is due.
/usr/bin/python3 - queries.txt reports.txt "$ended" <<'PY' || fail "reports do not follow the queries"
import sys
q = [float(l.split(',')[0]) for l in open(sys.argv[1])]
r = [float(l.split(',')[0]) for l in open(sys.argv[2])]
ended = float(sys.argv[3])
if not r:
    sys.exit("no report")
joined, later = r[0], r[1:]
for qt in q:
    if joined < qt < ended - 1.6 and not [t for t in later if 0.5 <= t - qt <= 1.55]:
        sys.exit(f"no report 0.5 to 1.5 s after the query at {qt - joined:.3f}: "
                 f"{[round(t - joined, 3) for t in r]}")
for t in later:
    if not [qt for qt in q if 0.5 <= t - qt <= 1.55]:
        sys.exit(f"report at {t - joined:.3f} answers no query: {[round(x - joined, 3) for x in q]}")
print(f"{len(q)} queries, {len(r)} reports")
PY
pass "version $IGMP_VERSION querier: $(tail -1 probe.out); the bridge lists $group on tap0"
