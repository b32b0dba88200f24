#!/bin/bash
# TCP bulk transfer between the stack (kiwa_bulk, over TAP) and a Linux peer
# (tcp_peer), both ways; with the socket's own receive buffer and with the
# largest one the socket calls allow; with the default TCP timers and with
# the timer engine's period at its smallest (TCP.TIMER.RETRAN_TO = 1 ms, the
# clock's resolution). Each end is pinned to a CPU of its own.
#
# For each case: throughput, CPU time per megabyte of the stack's process,
# the bound that the window and the timers allow, the same transfer between
# two kernels over veth with the same window as the reference, and lwIP
# (bench/lwip_tap, a polling main loop on the same TAP path and CPUs) where
# its fixed 64 KiB window is the case's.
#
# The bound: one window per acknowledgement round. When the stack receives,
# the window is its receive buffer and a round is the round trip plus the
# delayed acknowledgement, which leaves at the timer engine's next pass, up to
# one period later: bound = W / (RTT + period). When the stack sends, the
# window is the kernel's (at most 65535 bytes: the stack does not scale
# windows) and the kernel acknowledges without waiting: bound = W / RTT.
#
# When the stack sends, each sock_write of kiwa_bulk is handed what the
# transmit queue has room for, as lwIP's program queues its send buffer's
# room; BULK_CHUNK=N hands it N bytes a call instead (65536 before this was
# the default: the last piece of each call went out as a short segment).
#
#   sudo bench/tcp_bulk.sh          (environment: BULK_SECONDS, BULK_BYTES, BULK_CHUNK,
#                                    BENCH_CPUS="A,B", KIWA_BUILD_DIR, BENCH_KEEP)
source "$(dirname "$(readlink -f "$0")")/lib.bash"
bench_enter "$@"
need ping iputils-ping
need taskset util-linux
for p in bench/kiwa_bulk bench/tcp_peer bench/kiwa_echo; do
  [ -x "$BUILD/$p" ] || die "$BUILD/$p not built (cmake --preset default && cmake --build build/default)"
done
bench_cpus
SECS=${BULK_SECONDS:-2}
MIN_BYTES=$((512 * 1024))
MAX_BYTES=$((64 * 1024 * 1024))
PORT=7100
LIMIT=$((SECS * 5 + 5))   # seconds a transfer of the stack may take

make_tap kt0 10.78.1.1/24
peer_ns
make_veth ve0 10.78.2.1/24 ve1 10.78.2.2/24

# The round trip over the TAP path: the kernel's ping at a gentle pace
# against the stack's poll loop (both pinned as in the transfers).
mkdir -p rtt && write_cfg rtt/KIWANO.CFG "MY_IP = 10.78.1.2" "NETMASK = 255.255.255.0"
(cd rtt && KIWA_PKTDRV=tap:kt0 KIWANO_CFG=$PWD exec taskset -c "$CPU_B" \
  "$BUILD/bench/kiwa_echo" --echoes 1000 --seconds 30) >rtt.log 2>&1 &
pid=$!
wait_line rtt.log "kiwa_echo: ready" 20 || die "the stack did not start: $(cat rtt.log)"
rtt_ms=$(taskset -c "$CPU_A" ping -n -q -c 200 -i 0.002 -W 1 10.78.1.2 2>/dev/null |
  sed -n 's|^rtt [^=]*= [0-9.]*/\([0-9.]*\)/.*|\1|p')
stop $pid
ip neigh flush dev kt0
[ -n "$rtt_ms" ] || die "no round trip measured over TAP"

echo "TCP bulk transfer, stack over TAP against a Linux peer; kernel ends on CPU $CPU_A, stack on CPU $CPU_B"
echo "round trip over TAP: $rtt_ms ms; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
offered="the transmit queue's room a call"
[ -n "${BULK_CHUNK:-}" ] && offered="$BULK_CHUNK bytes a call"
echo "the stack's writes when it sends: $offered"

# field LINE KEY: the number in front of KEY in a result line.
field() { sed -n "s/.* \([0-9.]*\) $2.*/\1/p" <<<"$1" | head -1; }
field_after() { sed -n "s/.*$2 \([0-9.]*\).*/\1/p" <<<"$1" | head -1; }

# against_peer LOG DIR BYTES PORT CMD...: tcp_peer listens on the kernel's
# side of the TAP and sends (DIR to) or takes (DIR from) BYTES, while CMD
# runs on the other side; leaves CMD's output in OUT, the exit statuses of
# CMD and the peer in RC and PRC, and the peer's result line in PEER.
against_peer() {
  local log=$1 dir=$2 bytes=$3 port=$4 peer_dir
  shift 4
  [ "$dir" = to ] && peer_dir=send || peer_dir=recv
  timeout 90 taskset -c "$CPU_A" "$BUILD/bench/tcp_peer" listen "$port" $peer_dir "$bytes" >"$log" 2>&1 &
  local pp=$!
  wait_line "$log" "listening" 10 || die "tcp_peer did not listen: $(cat "$log")"
  OUT=$("$@" 2>&1)
  RC=$?
  wait $pp
  PRC=$?
  PEER=$(grep "tcp_peer:" "$log" | tail -1)
}
# The stack's and lwIP's side: "recv" when the kernel sends (to), else "send".
own_dir() { [ "$1" = to ] && echo recv || echo send; }

# ours DIR BUF PERIOD BYTES PORT: one transfer with the stack; prints
# "BYTES SECONDS CPU WINDOW DROPPED LATE" (bytes moved and the receiver's
# seconds, the stack's CPU, the window it announced, frames its receive ring
# had no room for, "late" when the time limit cut the transfer short: then
# the figures are those of the part that went).
run_kiwa_bulk() {
  cd case && KIWA_PKTDRV=tap:kt0 KIWANO_CFG=$PWD timeout 90 taskset -c "$CPU_B" \
    "$BUILD/bench/kiwa_bulk" 10.78.1.1 "$1" "$2" "$3" --rx-buffer "$4" --seconds "$LIMIT" \
    ${BULK_CHUNK:+--chunk "$BULK_CHUNK"}
}
ours() {
  local dir=$1 buf=$2 period=$3 bytes=$4 port=$5
  mkdir -p "case" && write_cfg case/KIWANO.CFG "MY_IP = 10.78.1.2" "NETMASK = 255.255.255.0" \
    "TCP.TIMER.RETRAN_TO = $period"
  against_peer peer.log "$dir" "$bytes" "$port" run_kiwa_bulk "$port" "$(own_dir "$dir")" "$bytes" "$buf"
  echo "ours $dir $buf $period: $OUT | $PEER" >>cases.log
  local late=-
  if [ $RC = 3 ]; then
    late=late   # the peer sees the abort; the stack's own figures stand
  elif [ $RC != 0 ] || [ $PRC != 0 ]; then
    echo "- - - - - -"
    return
  fi
  local line=$OUT
  [ "$dir" = from ] && [ $late = - ] && line=$PEER
  echo "$(field "$line" "bytes in") $(field_after "$line" "bytes in") $(field_after "$OUT" "cpu")" \
    "$(field_after "$OUT" "window") $(field_after "$OUT" "dropped") $late"
}

# lwip DIR BYTES PORT: the same transfer with lwIP in the stack's place on the
# TAP (its own address); prints "BYTES SECONDS" at the receiver, or "- -".
LWIP=$BUILD/bench/lwip_tap
lwip() {
  local dir=$1 bytes=$2 port=$3
  against_peer lpeer.log "$dir" "$bytes" "$port" timeout 90 taskset -c "$CPU_B" \
    "$LWIP" kt0 10.78.1.3 connect 10.78.1.1 "$port" "$(own_dir "$dir")" "$bytes" --seconds "$LIMIT"
  echo "lwip $dir: $OUT | $PEER" >>cases.log
  if [ $RC != 0 ] || [ $PRC != 0 ]; then
    echo "- -"
    return
  fi
  local line=$OUT
  [ "$dir" = from ] && line=$PEER
  echo "$(field "$line" "bytes in") $(field_after "$line" "bytes in")"
}

# kernel DIR WINDOW BYTES PORT: the same transfer between two kernels, the
# receiver's window clamped; prints "SECONDS CPU" (receiver's seconds, CPU of
# both processes).
kernel() {
  local dir=$1 window=$2 bytes=$3 port=$4
  # The receiving end takes the stack's place in the other namespace.
  in_peer timeout 90 taskset -c "$CPU_B" "$BUILD/bench/tcp_peer" listen "$port" recv "$bytes" \
    --window "$window" >kpeer.log 2>&1 &
  local pp=$!
  wait_line kpeer.log "listening" 10 || die "tcp_peer did not listen: $(cat kpeer.log)"
  local out
  out=$(timeout 90 taskset -c "$CPU_A" "$BUILD/bench/tcp_peer" connect 10.78.2.2 "$port" send "$bytes" 2>&1)
  wait $pp
  local recv
  recv=$(grep "tcp_peer:" kpeer.log | tail -1)
  echo "kernel $dir $window: $out | $recv" >>cases.log
  awk -v s="$(field_after "$recv" "bytes in")" -v a="$(field_after "$recv" "cpu")" \
      -v b="$(field_after "$out" "cpu")" 'BEGIN { printf "%s %.6f\n", s, a + b }'
}

printf "%-5s %-7s %-7s %7s %9s %11s %9s %9s %9s %11s %9s %9s %9s %7s\n" \
  dir buffer period window "MB/s" "cpu ms/MB" "bound" "of bound" "kernel" "of kernel" "k ms/MB" \
  lwip "of lwip" dropped
for dir in to from; do
  for buf in default max; do
    for period in 10 1; do
      # The windows the socket calls give: the built-in buffer holds 2048
      # bytes, the largest area 65534 of which 65525 are data.
      if [ "$dir" = to ]; then
        [ "$buf" = max ] && window=65525 || window=2048
      else
        window=65535
      fi
      bound_of() {
        if [ "$dir" = to ]; then
          awk -v w="$1" -v r="$rtt_ms" -v p="$period" 'BEGIN { printf "%.0f", w / ((r + p) / 1000) }'
        else
          awk -v w="$1" -v r="$rtt_ms" 'BEGIN { printf "%.0f", w / (r / 1000) }'
        fi
      }
      bound=$(bound_of $window)
      bytes=${BULK_BYTES:-$(awk -v b="$bound" -v s="$SECS" -v lo=$MIN_BYTES -v hi=$MAX_BYTES \
        'BEGIN { n = b * s; if (n < lo) n = lo; if (n > hi) n = hi; printf "%.0f", n }')}
      PORT=$((PORT + 1))
      read -r moved secs cpu win dropped late < <(ours $dir $buf $period "$bytes" $PORT)
      # The window the stack really announced, when it differs.
      if [ "$dir" = to ] && [ -n "$win" ] && [ "$win" != - ] && [ "$win" != "$window" ]; then
        window=$win
        bound=$(bound_of $window)
      fi
      PORT=$((PORT + 1))
      read -r ksecs kcpu < <(kernel $dir $window "$bytes" $PORT)
      # lwIP's window is fixed at 64 KiB: compared where the stack's buffer
      # is the largest (the stack may announce less: what its ring holds).
      lbytes=- lsecs=-
      if [ -x "$LWIP" ] && { [ "$buf" = max ] || [ "$dir" = from ]; }; then
        PORT=$((PORT + 1))
        read -r lbytes lsecs < <(lwip $dir "$bytes" $PORT)
      fi
      awk -v d=$dir -v b=$buf -v p=$period -v w="$window" -v n="$bytes" -v m="$moved" -v s="$secs" \
          -v c="$cpu" -v bd="$bound" -v ks="$ksecs" -v kc="$kcpu" -v dr="$dropped" -v late="$late" \
          -v lb="$lbytes" -v ls="$lsecs" 'BEGIN {
        if (s == "-" || s <= 0) { printf "%-5s %-7s %4s ms %7d   transfer failed (see cases.log)\n", d, b, p, w; exit }
        if (late == "late") dr = dr "*"
        mb = m / 1e6; rate = mb / s; krate = (ks > 0) ? n / 1e6 / ks : 0
        lrate = (ls != "-" && ls > 0) ? lb / 1e6 / ls : 0
        lw = (lrate > 0) ? sprintf("%9.2f %8.1f%%", lrate, 100 * rate / lrate) : sprintf("%9s %9s", "-", "-")
        printf "%-5s %-7s %4s ms %7d %9.2f %11.1f %9.2f %8.1f%% %9.2f %10.1f%% %9.1f %s %7s\n",
          d, b, p, w, rate, 1000 * c / mb, bd / 1e6, 100 * rate * 1e6 / bd, krate,
          (krate > 0) ? 100 * rate / krate : 0, (kc > 0) ? 1000 * kc / (n / 1e6) : 0, lw, dr }'
    done
  done
done
echo "dir: to = the kernel sends to the stack, from = the stack sends; MB/s = 10^6 bytes per second at the"
echo "receiver; cpu ms/MB = CPU time of the stack's process per 10^6 bytes; kernel = two kernels over veth,"
echo "the receiver's window clamped to the same window; k ms/MB = CPU time of both kernel-side processes;"
echo "lwip = lwIP's polling main loop in the stack's place, with its 64 KiB window (shown where the stack's"
echo "buffer is the largest);"
echo "dropped = frames the stack's receive ring (40 slots) had no room for; * = cut short by the time"
echo "limit of $LIMIT s, the figures are those of the part that went."
echo "bound = window per acknowledgement round (see the head of this script); target: at least 90 % of the bound"
echo "when the stack receives, at least lwIP's rate when it sends."
