# Shared by the DHCP tests against dnsmasq (sourced after KIWA_INTEROP_LIB):
# a TAP device with the kernel at 10.9.0.1, dnsmasq serving it, and the
# probe program that starts the stack with MY_IP = DHCP and watches it.
need dnsmasq
PROBE=$BUILD/interop/dhcpprobe
[ -x "$PROBE" ] || fail "missing $PROBE (build the default preset)"
MAC=02:4b:69:77:61:05
export KIWA_PKTDRV=tap:tap0 KIWA_PKTDRV_MAC=$MAC
make_tap tap0 10.9.0.1/24

# dnsmasq_start RANGE_FROM RANGE_TO [OPTION...]: leases of 2 minutes, T1 at
# 10 s and T2 at 20 s; its log and lease file in this test's directory.
dnsmasq_start() {
  local from=$1 to=$2; shift 2
  dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --port=0 --user=root \
    --pid-file= --interface=tap0 --bind-interfaces --dhcp-range="$from,$to,255.255.255.0,2m" \
    --dhcp-option=option:T1,10 --dhcp-option=option:T2,20 --dhcp-option=option:router,10.9.0.1 \
    --dhcp-authoritative --dhcp-leasefile="$PWD/leases" --no-ping --log-dhcp \
    --log-facility="$PWD/dnsmasq.log" "$@" &
  DNSMASQ=$!
  wait_until 10 grep -q "DHCP, IP range $from" dnsmasq.log || fail "dnsmasq did not start: $(cat dnsmasq.log)"
}
dnsmasq_stop() {
  kill "$DNSMASQ"
  wait "$DNSMASQ" 2>/dev/null
}

# probe_cfg KEY=VALUE...: the stack's configuration: DHCP, with the lease
# file in this test's directory.
probe_cfg() { write_cfg KIWANO.CFG "MY_IP = DHCP" "DHCP.CONFIG = $PWD/K32DHCP.TMP" "$@"; }
export KIWANO_CFG=$PWD

# probe_start SECONDS OUT: the probe in the background; returns once the
# start-up is over.
probe_start() {
  "$PROBE" "$1" >"$2" 2>&1 &
  PROBE_PID=$!
  wait_until 40 grep -q "^start:" "$2" || fail "the start-up did not end: $(cat "$2")"
}
probe_wait() { wait "$PROBE_PID"; }

# logged COUNT PATTERN: dnsmasq logged that many lines matching PATTERN.
logged() {
  local n
  n=$(grep -c -- "$2" dnsmasq.log)
  [ "$n" = "$1" ] || fail "dnsmasq logged $n lines of '$2', not $1:"$'\n'"$(grep DHCP dnsmasq.log)"
}
