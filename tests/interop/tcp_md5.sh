#!/bin/bash
# TCP MD5 signatures (RFC 2385) with the Linux kernel over a TAP device, the
# kernel keyed by TCP_MD5SIG from python: 1 MB each way on an active and on a
# passive open, every digest we sent recomputed with hashlib from a capture;
# our signed reset taken by the kernel, a forged unsigned one ignored by us;
# wrong and missing keys on either side give no connection.
. "$KIWA_INTEROP_LIB"
need dumpcap
make_tap tap0 10.9.0.1/24
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0"
export KIWA_PKTDRV=tap:tap0
probe="$BUILD/interop/tcpprobe"
peer=(/usr/bin/python3 "$SRC/tests/interop/md5_peer.py")
KEY="kiwa and the kernel"
head -c 1000000 /dev/urandom >data
want=$(sha256sum <data)
same() { [ "$(sha256sum <"$1")" = "$want" ] || fail "$2: $(stat -c %s "$1") bytes arrived, not the same"; }
counters() { "${peer[@]}" counters; }
zero="TCPMD5NotFound=0 TCPMD5Unexpected=0 TCPMD5Failure=0"
# count NAME: the kernel's counter now
count() { counters | tr ' ' '\n' | sed -n "s/^$1=//p"; }

dumpcap -q -P -i tap0 -w signed.pcap 2>/dev/null &
dc=$!
wait_until 10 test -s signed.pcap || fail "dumpcap did not start"

# Our active open to a keyed listener: 1 MB there, the echo back, the close.
timeout 60 "${peer[@]}" listen-echo 10.9.0.1 7001 10.9.0.2 "$KEY" >peer1.out 2>&1 &
pp=$!
wait_until 10 grep -q listening peer1.out || fail "no keyed listener: $(cat peer1.out)"
out=$(timeout 60 "$probe" -k "$KEY" -b 16384 echo 10.9.0.1 7001 data got1) || fail "active open: $out"
wait $pp || fail "keyed listener: $(cat peer1.out)"
echo "$out" | grep -q "sent 1000000 bytes, received 1000000 bytes, close 1" || fail "active open: $out"
same got1 "echo of the active open"
[ "$(counters)" = "$zero" ] || fail "the kernel dropped signed segments: $(counters)"

# The kernel's keyed client to our keyed listener.
timeout 60 "$probe" -k "$KEY" -b 16384 serve-echo 7002 1000000 got2 >serve2.out 2>&1 &
sp=$!
wait_until 10 grep -q listening serve2.out || fail "no listener: $(cat serve2.out)"
timeout 60 "${peer[@]}" connect-echo 10.9.0.2 7002 "$KEY" 40002 data back2 >peer2.out 2>&1 || fail "keyed client: $(cat peer2.out)"
wait $sp || fail "passive open: $(cat serve2.out)"
same got2 "passive receive"
same back2 "passive echo"
[ "$(counters)" = "$zero" ] || fail "the kernel dropped signed segments: $(counters)"

# Our abort: the kernel takes the signed reset, and its recv says so.
timeout 30 "${peer[@]}" listen-reset 10.9.0.1 7003 10.9.0.2 "$KEY" >peer3.out 2>&1 &
pp=$!
wait_until 10 grep -q listening peer3.out || fail "no keyed listener: $(cat peer3.out)"
out=$(timeout 30 "$probe" -k "$KEY" abort 10.9.0.1 7003) || fail "abort: $out"
wait $pp || fail "the kernel did not take our reset: $(cat peer3.out)"
grep -q "connection reset by peer" peer3.out || fail "abort: $(cat peer3.out)"

# A reset at the right number, but unsigned, from a raw socket: ignored.
timeout 30 "${peer[@]}" listen-forge 10.9.0.1 7004 10.9.0.2 "$KEY" tap0 >peer4.out 2>&1 &
pp=$!
wait_until 10 grep -q listening peer4.out || fail "no keyed listener: $(cat peer4.out)"
out=$(timeout 30 "$probe" -k "$KEY" recv 10.9.0.1 7004 got4) || fail "forged reset: $out"
wait $pp || fail "forging peer: $(cat peer4.out)"
grep -q "reset at rcv_nxt" peer4.out || fail "no reset forged: $(cat peer4.out)"
[ "$(cat got4)" = "beforeafter" ] || fail "forged reset: got '$(cat got4)', $out"
echo "$out" | grep -q "Connection closed by peer" || fail "forged reset: $out"
[ "$(counters)" = "$zero" ] || fail "the kernel dropped signed segments: $(counters)"

kill $dc
wait $dc
"${peer[@]}" check-capture signed.pcap 10.9.0.2 "$KEY" 1000 >check.out || fail "$(cat check.out)"

# Wrong keys and none. Our open gives up soon: its SYNs are dropped unanswered.
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0" "SOCKDELAY = 3"
for who in "wrong key:guessed:TCPMD5Failure" "no key:-:TCPMD5NotFound"; do
  IFS=: read -r what ours counter <<<"$who"
  before=$(count "$counter")
  timeout 30 "${peer[@]}" listen-none 10.9.0.1 7005 10.9.0.2 "$KEY" 6 >peer5.out 2>&1 &
  pp=$!
  wait_until 10 grep -q listening peer5.out || fail "no keyed listener: $(cat peer5.out)"
  keyopt=()
  [ "$ours" != - ] && keyopt=(-k "$ours")
  out=$(timeout 30 "$probe" "${keyopt[@]}" send 10.9.0.1 7005 data) && fail "our open with $what connected: $out"
  echo "$out" | grep -q "not connected" || fail "our open with $what: $out"
  wait $pp || fail "the kernel accepted our open with $what: $(cat peer5.out)"
  [ "$(count "$counter")" -gt "$before" ] || fail "$counter did not move for our $what: $(counters)"
done

# The kernel's client with a wrong key, then with none: our listener stays
# unbound and takes the right client after them.
timeout 60 "$probe" -k "$KEY" -b 16384 serve-echo 7006 1000000 got6 >serve6.out 2>&1 &
sp=$!
wait_until 10 grep -q listening serve6.out || fail "no listener: $(cat serve6.out)"
timeout 20 "${peer[@]}" connect-fail 10.9.0.2 7006 guessed 40061 3 >peer6a.out 2>&1 || fail "wrong-key client: $(cat peer6a.out)"
timeout 20 "${peer[@]}" connect-fail 10.9.0.2 7006 - 40062 3 >peer6b.out 2>&1 || fail "unkeyed client: $(cat peer6b.out)"
timeout 60 "${peer[@]}" connect-echo 10.9.0.2 7006 "$KEY" 40063 data back6 >peer6c.out 2>&1 || fail "keyed client after them: $(cat peer6c.out)"
wait $sp || fail "listener: $(cat serve6.out)"
grep -q "accepted 10.9.0.1:40063" serve6.out || fail "listener took another client: $(cat serve6.out)"
same got6 "receive after refused clients"
same back6 "echo after refused clients"

pass "signed with the kernel both ways, 1 MB each way byte-exact; $(cat check.out); signed reset taken, forged one ignored; wrong or missing keys refused on both sides"
