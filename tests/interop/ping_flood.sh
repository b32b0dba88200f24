#!/bin/bash
# Flood mode: one dot per request, a backspace erasing it for each reply in
# order, and the loop ends right after the last request.
. "$KIWA_INTEROP_LIB"
make_tap tap0 10.9.0.1/24
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0"
export KIWA_PKTDRV=tap:tap0

timeout 60 "$BUILD/programs/ping/ping" -f -c 50 10.9.0.1 >out.txt 2>err.txt
rc=$?
cat -A out.txt | head -5
grep -qx "pinging with 50 flood packets" out.txt || fail "no flood heading"
trace=$(sed '/^Ping Statistics/,$d' out.txt)
dots=$(printf '%s' "$trace" | tr -cd '.' | wc -c)
bs=$(printf '%s' "$trace" | tr -cd '\b' | wc -c)
echo "dots $dots, backspaces $bs, status $rc"
[ "$dots" = 50 ] || fail "$dots dots for 50 requests"
[ "$bs" -ge 1 ] || fail "no reply erased its dot"
grep -qx "  Sent        : 50" out.txt || fail "sent count"
recv=$(sed -n 's/^  Received    : //p' out.txt)
[ "$recv" -ge 1 ] && [ "$recv" -le 50 ] || fail "received '$recv'"
[ "$bs" -le "$recv" ] || fail "more backspaces ($bs) than replies ($recv)"
[ $rc = 1 ] || fail "exit status $rc, want 1"
pass "flood: $dots dots, $bs backspaces"
