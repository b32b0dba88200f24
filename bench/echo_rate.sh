#!/bin/bash
# Echo service rate. The kernel's flood ping (bounded count and deadline)
# against three responders, each pair of ends pinned to one CPU each:
#   ours    the stack's poll loop over TAP (kiwa_echo)
#   bare    a dozen-line TAP responder polling its descriptor (tap_echo), the
#           floor for anything attached through TAP; also its blocking form
#   lwip    lwIP (Debian's library) with a main loop polling its TAP
#           descriptor the same way (lwip_tap), when it was built
#   kernel  another namespace's kernel over veth
# then the user-space instructions per echo of the stack (callgrind over a
# bounded run) and the CPU share of our ping program while it waits for
# replies from a silent address.
#
#   sudo bench/echo_rate.sh        (environment: ECHO_COUNT, ECHO_ROUNDS,
#                                   ECHO_RTT_COUNT, ECHO_CG_COUNT, ECHO_CG_SAMPLE,
#                                   BENCH_CPUS="A,B", KIWA_BUILD_DIR,
#                                   BENCH_KEEP)
source "$(dirname "$(readlink -f "$0")")/lib.bash"
bench_enter "$@"
need ping iputils-ping
need taskset util-linux
for p in bench/kiwa_echo bench/tap_echo bench/echo_rtt; do
  [ -x "$BUILD/$p" ] || die "$BUILD/$p not built (cmake --preset default && cmake --build build/default)"
done
bench_cpus
COUNT=${ECHO_COUNT:-30000}
CG_COUNT=${ECHO_CG_COUNT:-2000}
RTT_COUNT=${ECHO_RTT_COUNT:-10000}
PING_PROG=$BUILD/programs/ping/ping

# flood ADDR COUNT: the kernel's flood ping from CPU A; prints "RECEIVED
# SECONDS RATE", the rate in replies per second.
flood() {
  local out
  out=$(taskset -c "$CPU_A" ping -n -q -f -c "$2" -w 60 "$1" 2>&1)
  local rx ms
  rx=$(sed -n 's/.* \([0-9]*\) received.*/\1/p' <<<"$out")
  ms=$(sed -n 's/.*received.*, time \([0-9]*\)ms.*/\1/p' <<<"$out")
  [ -n "$rx" ] && [ -n "$ms" ] || { echo "0 0 0"; echo "$out" >&2; return; }
  awk -v r="$rx" -v m="$ms" 'BEGIN { printf "%d %.3f %.0f\n", r, m / 1000, (m > 0 ? r * 1000 / m : 0) }'
}

# rtt ADDR: the responder's share of an echo, request sent to reply stamped
# by the kernel, one echo at a time (echo_rtt); prints the mean in us.
rtt() {
  taskset -c "$CPU_A" "$BUILD/bench/echo_rtt" "$1" "$RTT_COUNT" 2>&1 |
    sed -n 's/.* mean \([0-9.]*\) us.*/\1/p' | grep . || echo 0
}

# A few slow requests first, so the neighbour entries exist before timing.
warm() { ping -n -q -c 3 -i 0.05 -W 2 "$1" >/dev/null 2>&1; }

ROUNDS=${ECHO_ROUNDS:-3}
echo "Echo service rate: kernel flood ping, $COUNT requests per round, $ROUNDS rounds (median shown),"
echo "ping on CPU $CPU_A, responder on CPU $CPU_B; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

make_tap kt0 10.77.1.1/24
mkdir -p ours && write_cfg ours/KIWANO.CFG "MY_IP = 10.77.1.2" "NETMASK = 255.255.255.0"
make_tap bt0 10.77.2.1/24
LWIP=$BUILD/bench/lwip_tap
[ -x "$LWIP" ] && make_tap lt0 10.77.5.1/24
peer_ns
make_veth ve0 10.77.3.1/24 ve1 10.77.3.2/24

# measure PID LOG READY ADDRESS: once the responder PID has written READY to
# LOG, one flood against ADDRESS and the round trips, then the responder
# ends. Prints "RECEIVED SECONDS RATE RTT".
measure() {
  wait_line "$2" "$3" 20 || die "the responder did not start: $(cat "$2")"
  warm "$4"
  echo "$(flood "$4" "$COUNT") $(rtt "$4")"
  stop "$1"
}
run_ours() {
  (cd ours && KIWA_PKTDRV=tap:kt0 KIWANO_CFG=$PWD exec taskset -c "$CPU_B" \
    "$BUILD/bench/kiwa_echo" --echoes $((COUNT + RTT_COUNT + 100)) --seconds 120) >ours.log 2>&1 &
  measure $! ours.log "kiwa_echo: ready" 10.77.1.2
}
run_bare() {
  taskset -c "$CPU_B" "$BUILD/bench/tap_echo" bt0 10.77.2.2 --seconds 120 "$@" >bare.log 2>&1 &
  measure $! bare.log "tap_echo: ready" 10.77.2.2
}
run_lwip() {
  taskset -c "$CPU_B" "$LWIP" lt0 10.77.5.2 echo --seconds 120 >lwip.log 2>&1 &
  measure $! lwip.log "lwip_tap: ready" 10.77.5.2
}
run_kernel() {
  warm 10.77.3.2
  echo "$(flood 10.77.3.2 "$COUNT") $(rtt 10.77.3.2)"
}

# The rounds interleave the responders, so that a slow spell of the machine
# falls on all of them alike.
declare -A rates trips lost label
names=(ours bare block kernel)
[ -x "$LWIP" ] && names=(ours bare block lwip kernel)
for r in $(seq "$ROUNDS"); do
  for n in "${names[@]}"; do
    case $n in
      ours) line=$(run_ours) ;;
      bare) line=$(run_bare) ;;
      block) line=$(run_bare --block) ;;
      lwip) line=$(run_lwip) ;;
      kernel) line=$(run_kernel) ;;
    esac
    read -r rx _ rate trip <<<"$line"
    rates[$n]="${rates[$n]:-} $rate"
    trips[$n]="${trips[$n]:-} ${trip:-0}"
    lost[$n]=$(( ${lost[$n]:-0} + COUNT - rx ))
  done
done
median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
spread() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%s-%s", lo, hi }'; }
median_real() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { printf "%.2f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
spread_real() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.2f-%.2f", lo, hi }'; }
declare -A med
label+=([ours]="ours: the stack over TAP" [bare]="bare TAP responder, polling"
       [block]="bare TAP responder, blocking read" [lwip]="lwIP, polling main loop"
       [kernel]="kernel over veth")
for n in "${names[@]}"; do
  med[$n]=$(median "${rates[$n]}")
  printf "  %-34s %8s replies/s  (rounds %s; %s of %s requests unanswered)\n" \
    "${label[$n]}" "${med[$n]}" "$(spread "${rates[$n]}")" "${lost[$n]}" $((COUNT * ROUNDS))
done
echo "  ours / bare (polling)    $(ratio "${med[ours]}" "${med[bare]}")   (target: at least 90 %)"
echo "  ours / bare (blocking)   $(ratio "${med[ours]}" "${med[block]}")"
if [ -x "$LWIP" ]; then
  echo "  ours / lwIP              $(ratio "${med[ours]}" "${med[lwip]}")   (target: at least 100 %)"
else
  echo "  ours / lwIP              not measured: $LWIP not built (liblwip-dev:i386 missing)"
fi
echo "  ours / kernel            $(ratio "${med[ours]}" "${med[kernel]}")"
# The flood's rate adds the pinger's own wake-up after each reply, which on a
# virtual machine varies more than the responders differ: the round trip to
# the kernel's time stamp of the reply shows the responder's share alone.
echo "Round trip, request sent to reply stamped by the kernel ($RTT_COUNT echoes one at a time, mean; median of the rounds):"
for n in "${names[@]}"; do
  [ "$n" = block ] && continue
  printf "  %-34s %8s us  (rounds %s)\n" "${label[$n]}" "$(median_real "${trips[$n]}")" "$(spread_real "${trips[$n]}")"
done

# (d) user-space instructions per echo: callgrind over a bounded run. The
# responder dumps the cost of K empty passes first, then of the serving
# phase; the empty passes it made while serving are taken out at that price.
# Under callgrind the program runs many times slower than the host's clock,
# so the machine would look at the TAP that many times more often per
# instruction: the interval between looks is stretched by the slowdown,
# measured first on empty passes with no looks at all.
if command -v valgrind >/dev/null; then
  idle_k=20000
  ip neigh flush dev kt0
  no_looks=1000000000000
  idle_time() {   # seconds per empty pass, from kiwa_echo's closing line
    sed -n 's/.* \([0-9]*\) idle-phase passes in \([0-9.]*\) s.*/\2 \1/p' "$1" |
      awk '{ if ($2 > 0) printf "%.9f", $1 / $2 }'
  }
  (cd ours && KIWA_PKTDRV=tap:kt0 KIWANO_CFG=$PWD KIWA_DEVICE_SAMPLE=$no_looks exec taskset -c "$CPU_B" \
    "$BUILD/bench/kiwa_echo" --idle-ticks 200000 --echoes 0) >native.log 2>&1
  (cd ours && KIWA_PKTDRV=tap:kt0 KIWANO_CFG=$PWD KIWA_DEVICE_SAMPLE=$no_looks exec taskset -c "$CPU_B" \
    valgrind --tool=callgrind --callgrind-out-file=/dev/null \
      "$BUILD/bench/kiwa_echo" --idle-ticks 5000 --echoes 0) >slow.log 2>&1
  # The interval the rounds above ran with.
  default_look=$(sed -n 's/.*looked at every \([0-9]*\) cycles.*/\1/p' ours.log)
  slowdown=$(awk -v a="$(idle_time slow.log)" -v b="$(idle_time native.log)" \
    'BEGIN { if (a > 0 && b > 0) printf "%.0f", a / b; else print 1 }')
  stretched=$(awk -v d="${default_look:-2048}" -v f="$slowdown" 'BEGIN { printf "%.0f", d * f }')
  # The slowdown moves from run to run, and the count with it: a fixed
  # interval makes the counts of two builds compare.
  [ -n "${ECHO_CG_SAMPLE:-}" ] && stretched=$ECHO_CG_SAMPLE
  (cd ours && KIWA_PKTDRV=tap:kt0 KIWANO_CFG=$PWD KIWA_DEVICE_SAMPLE=$stretched exec taskset -c "$CPU_B" \
    valgrind --tool=callgrind --callgrind-out-file="$KIWA_BENCH_WORK/cg.out" \
      "$BUILD/bench/kiwa_echo" --idle-ticks $idle_k --echoes "$CG_COUNT" --seconds 120) \
    >cg.log 2>&1 &
  pid=$!
  if wait_line cg.log "kiwa_echo: ready" 120; then
    read -r cg_rx _ _ < <(flood 10.77.1.2 "$CG_COUNT")
    for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
    stop $pid
    total() { sed -n 's/^\(summary\|totals\): *\([0-9]*\).*/\2/p' "$1" | head -1; }
    idle_ir=$(total cg.out.1)
    serve_ir=$(total cg.out.2)
    line=$(grep "echoes answered" cg.log)
    answered=$(sed -n 's/.*: \([0-9]*\) echoes answered.*/\1/p' <<<"$line")
    idle_passes=$(sed -n 's/.* \([0-9]*\) idle passes.*/\1/p' <<<"$line")
    if [ -n "$idle_ir" ] && [ -n "$serve_ir" ] && [ -n "$answered" ] && [ "$answered" -gt 0 ]; then
      awk -v i="$idle_ir" -v k="$idle_k" -v s="$serve_ir" -v n="$answered" -v p="$idle_passes" \
          -v lk="$stretched" -v dl="${default_look:-2048}" -v sd="$slowdown" \
          -v fixed="${ECHO_CG_SAMPLE:-}" 'BEGIN {
        per_idle = i / k
        printf "Instructions per echo (callgrind, %d echoes answered; TAP looked at every %d cycles,\n", n, lk
        if (fixed != "") printf "  as ECHO_CG_SAMPLE sets; the slowdown under callgrind was %dx):\n", sd
        else printf "  the rounds %d stretched by the slowdown under callgrind, %dx):\n", dl, sd
        printf "  empty pass of the poll loop      %8.0f instructions\n", per_idle
        printf "  serving phase / echoes           %8.0f instructions (with %d empty passes)\n", s / n, p
        printf "  per echo, empty passes removed   %8.0f instructions   (target: fewer than 1500)\n", (s - p * per_idle) / n
      }'
      # Where they go: inclusive cost per echo of the serving phase.
      echo "  where (inclusive, per echo of the serving phase):"
      cg=$(callgrind_annotate --inclusive=yes --threshold=100 cg.out.2 2>/dev/null)
      for f in "kiwa::tcp_tick(" "kiwa::_eth_arrived(" "kiwa::pktq_far_check(" "kiwa::pkt_poll_recv(" \
               "kiwa::timer_expired(" "kiwa::_ip4_handler(" "kiwa::_eth_send(" "emu::dpmi_int(" \
               "emu::(anonymous namespace)::pump(" "emu::detail::interrupt_point_work("; do
        ir=$(grep -F ":$f" <<<"$cg" | grep -v "=>" | head -1 | awk '{ gsub(",", "", $1); print $1 }')
        [ -n "$ir" ] && awk -v i="$ir" -v n="$answered" -v f="${f%(}" 'BEGIN { printf "    %-36s %8.0f\n", f, i / n }'
      done
    else
      echo "Instructions per echo: callgrind run incomplete ($line)"
    fi
  else
    stop $pid
    echo "Instructions per echo: the stack did not start under callgrind: $(tail -3 cg.log)"
  fi
else
  echo "Instructions per echo: valgrind is not installed"
fi

# (e) CPU share of our ping while it waits for replies from a silent address:
# the kernel at the far end answers ARP but ignores echo requests.
if [ -x "$PING_PROG" ]; then
  make_tap st0 10.77.4.1/24
  sysctl -qw net.ipv4.icmp_echo_ignore_all=1
  mkdir -p silent && write_cfg silent/KIWANO.CFG "MY_IP = 10.77.4.2" "NETMASK = 255.255.255.0"
  (cd silent && KIWA_PKTDRV=tap:st0 KIWANO_CFG=$PWD exec taskset -c "$CPU_B" \
    "$PING_PROG" -c 100 10.77.4.1) </dev/null >silent.log 2>&1 &
  pid=$!
  sleep 1
  ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null; }
  t0=$(ticks $pid); s0=$(date +%s.%N)
  sleep 5
  t1=$(ticks $pid); s1=$(date +%s.%N)
  stop $pid
  sysctl -qw net.ipv4.icmp_echo_ignore_all=0
  if [ -n "$t0" ] && [ -n "$t1" ]; then
    awk -v a="$t0" -v b="$t1" -v s="$s0" -v e="$s1" -v hz="$(getconf CLK_TCK)" 'BEGIN {
      printf "CPU share of our ping waiting for a silent address: %.1f %% of a core over %.1f s   (target: under 5 %%)\n", 100 * (b - a) / hz / (e - s), e - s }'
  else
    echo "CPU share of our ping: the program ended early: $(tail -3 silent.log)"
  fi
else
  echo "CPU share of our ping: $PING_PROG not built"
fi
