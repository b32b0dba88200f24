# Helpers for interoperability test scripts (sourced; runs inside the test's
# own namespaces, see netns-run).
set -u
BUILD=${KIWA_BUILD_DIR:?}
SRC=${KIWA_SOURCE_DIR:?}

fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "PASS: $*"; }
need() { command -v "$1" >/dev/null || fail "missing peer program '$1' (run scripts/setup)"; }

# make_tap NAME CIDR: a persistent TAP device, the kernel's side addressed.
make_tap() {
  ip tuntap add dev "$1" mode tap || fail "cannot create TAP $1"
  ip addr add "$2" dev "$1"
  ip link set "$1" up
}
# make_tun NAME LOCAL PEER: a persistent TUN device (raw IP) with a peer route.
make_tun() {
  ip tuntap add dev "$1" mode tun || fail "cannot create TUN $1"
  ip addr add "$2" peer "$3" dev "$1"
  ip link set "$1" up
}
# wait_until SECONDS CMD...: poll CMD until it succeeds.
wait_until() {
  local t=$1; shift
  local end=$((SECONDS + t))
  while ! "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.1
  done
}
# snmp PROTO FIELD: a counter of this namespace's kernel (/proc/net/snmp).
snmp() {
  awk -v p="$1:" -v f="$2" '$1 == p { if (!n) { for (i = 2; i <= NF; i++) k[i] = $i; n = 1 }
                                      else for (i = 2; i <= NF; i++) if (k[i] == f) print $i }' /proc/net/snmp
}
# link_ready NAME: the kernel sends on a TAP or TUN device again only once it
# has taken in that a program opened it; until then (a kernel worker applies
# the change, late on a busy machine) it drops what it would send there.
link_ready() {
  wait_until 10 sh -c "ip link show $1 | grep -q 'state UP'" || fail "$1 never came up"
}
# write_cfg FILE KEY=VALUE...: a configuration file for the stack.
write_cfg() {
  local f=$1; shift
  : >"$f"
  for kv in "$@"; do echo "$kv" >>"$f"; done
}
