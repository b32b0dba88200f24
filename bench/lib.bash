# Helpers for the benchmark scripts (sourced). A script calls bench_enter
# first: it runs itself again as root inside fresh network, PID and mount
# namespaces, so every device it makes and every process it starts goes away
# with it, and no packet it sends can leave them. BENCH_KEEP=1 keeps the
# run's files (logs, callgrind profiles) for a closer look.
set -u
BENCH_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${KIWA_BUILD_DIR:-$BENCH_SRC/build/default}

die() { echo "bench: $*" >&2; exit 1; }
need() { command -v "$1" >/dev/null || die "missing program '$1' (apt-get install $2)"; }

bench_enter() {
  if [ -n "${KIWA_BENCH_INSIDE:-}" ]; then
    cd "$KIWA_BENCH_WORK" || die "no work directory"
    return
  fi
  [ "$(id -u)" = 0 ] || die "run as root: the benchmark makes TAP and veth devices in namespaces"
  unshare --net --pid --fork --mount true 2>/dev/null || die "this machine cannot make network namespaces"
  local work rc
  work=$(mktemp -d /tmp/kiwa-bench.XXXXXX)
  KIWA_BENCH_INSIDE=1 KIWA_BENCH_WORK=$work KIWA_BUILD_DIR=$BUILD \
    unshare --net --pid --fork --mount --mount-proc --kill-child -- \
    bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
  rc=$?
  if [ -n "${BENCH_KEEP:-}" ]; then
    echo "bench: files of this run kept in $work"
  else
    rm -rf "$work"
  fi
  exit $rc
}

# Two CPUs, one for each end of a pair: BENCH_CPUS="A,B", else the last two
# this process may run on (the first ones carry most of the machine's noise).
bench_cpus() {
  if [ -n "${BENCH_CPUS:-}" ]; then
    CPU_A=${BENCH_CPUS%,*}
    CPU_B=${BENCH_CPUS#*,}
    return
  fi
  local list
  list=$(python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))' 2>/dev/null) ||
    list=$(seq 0 $(($(nproc) - 1)))
  set -- $list
  [ $# -ge 2 ] || die "need two CPUs to pin the ends of a pair"
  local all=("$@")
  CPU_A=${all[$(($# - 2))]}
  CPU_B=${all[$(($# - 1))]}
}

# make_tap NAME CIDR: a TAP device with the kernel's side addressed; IPv6 off
# so that no router or neighbour solicitation crosses the measured path.
make_tap() {
  ip tuntap add dev "$1" mode tap || die "cannot create TAP $1"
  sysctl -qw "net.ipv6.conf.$1.disable_ipv6=1" 2>/dev/null || true
  ip addr add "$2" dev "$1"
  ip link set "$1" up
}

# peer_ns: starts a process in a network namespace of its own (loopback up)
# and leaves its PID in PEER_PID; `in_peer CMD...` runs a command there.
peer_ns() {
  unshare --net bash -c 'ip link set lo up; exec sleep 3600' &
  PEER_PID=$!
  local i
  for i in $(seq 50); do
    [ "$(readlink /proc/$PEER_PID/ns/net)" != "$(readlink /proc/self/ns/net)" ] && return
    sleep 0.05
  done
  die "peer namespace did not come up"
}
in_peer() { nsenter --target "$PEER_PID" --net -- "$@"; }

# make_veth NAME CIDR PEER_NAME PEER_CIDR: a veth pair, the second end in the
# peer namespace.
make_veth() {
  ip link add "$1" type veth peer name "$3" || die "cannot create veth $1"
  ip link set "$3" netns "$PEER_PID"
  sysctl -qw "net.ipv6.conf.$1.disable_ipv6=1" 2>/dev/null || true
  ip addr add "$2" dev "$1"
  ip link set "$1" up
  in_peer sysctl -qw "net.ipv6.conf.$3.disable_ipv6=1" 2>/dev/null || true
  in_peer ip addr add "$4" dev "$3"
  in_peer ip link set "$3" up
}

# wait_line FILE TEXT SECONDS: waits until FILE holds TEXT.
wait_line() {
  local end=$((SECONDS + $3))
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.05
  done
}

# stop PID: ends one process this script started and waits for it.
stop() {
  kill "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  return 0
}

# ratio A B: A / B as a percentage with one decimal, or "n/a".
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.1f %%", 100 * a / b; else printf "n/a" }'; }

# write_cfg FILE KEY=VALUE...: a configuration file for the stack.
write_cfg() {
  local f=$1; shift
  : >"$f"
  local kv
  for kv in "$@"; do echo "$kv" >>"$f"; done
}
