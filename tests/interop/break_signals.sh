#!/bin/bash
# Ctrl-Break as users give it: Ctrl-C typed on ping's terminal (a pty) and
# kill -INT without a terminal end ping through the stack's shut-down with
# "Terminating." and status 255; kill -INT while a name server stays silent
# only ends the lookup ("User terminated") and the program goes on.
. "$KIWA_INTEROP_LIB"
make_tap tap0 10.9.0.1/24
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0" "GATEWAY = 10.9.0.1" \
  "NAMESERVER = 10.9.0.1" "DOMAIN.TIMEOUT = 30"
export KIWA_PKTDRV=tap:tap0
ping="$BUILD/programs/ping/ping"

# 1. Ctrl-C on a pseudo-terminal, once two replies have come.
/usr/bin/python3 - "$ping" >pty.log 2>&1 <<'PY'
import os, pty, sys, time
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], [sys.argv[1], "-c", "100", "10.9.0.1"])
out, typed, end = b"", False, time.time() + 30
while time.time() < end:
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    out += chunk
    if not typed and b"PING receipt # 2" in out:
        os.write(fd, b"\x03")
        typed = True
_, status = os.waitpid(pid, 0)
print(out.decode(errors="replace"))
print("typed" if typed else "not typed")
print("status", os.waitstatus_to_exitcode(status))
PY
grep -q "^typed" pty.log || fail "no replies to type Ctrl-C after: $(cat pty.log)"
grep -q "^status 255$" pty.log || fail "Ctrl-C on the pty: $(tail -5 pty.log)"
tr -d '\r' <pty.log | grep -qx "Terminating." || fail "no 'Terminating.' line: $(cat pty.log)"
grep -q "Ping Statistics" pty.log && fail "statistics after Ctrl-C: the program went on"

# 2. kill -INT without a terminal, in ping's loop.
"$ping" -c 100 10.9.0.1 >loop.out 2>&1 </dev/null &
pid=$!
wait_until 20 grep -q "PING receipt # 2" loop.out || fail "no replies: $(cat loop.out)"
kill -INT $pid
wait $pid
rc=$?
[ $rc = 255 ] || fail "kill -INT in the loop: status $rc, want 255: $(tail -3 loop.out)"
tr -d '\r' <loop.out | grep -qx "Terminating." || fail "no 'Terminating.' line: $(cat loop.out)"

# 3. kill -INT while the name server reads the query and never answers.
/usr/bin/python3 -c '
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.9.0.1", 53))
print("bound", flush=True)
s.recvfrom(512)
print("query", flush=True)
time.sleep(60)' >dns.log 2>&1 &
wait_until 10 grep -q bound dns.log || fail "silent name server did not start: $(cat dns.log)"
"$ping" -c 1 silent.kiwa.test >dns.out 2>&1 </dev/null &
pid=$!
wait_until 20 grep -q query dns.log || fail "no query reached the server: $(cat dns.out)"
kill -INT $pid
wait $pid
rc=$?
[ $rc = 3 ] || fail "kill -INT in the lookup: status $rc, want 3 (lookup failed): $(cat dns.out)"
want=$'Resolving `silent.kiwa.test\'...\nInterrupting\nUser terminated'
got=$(tr -d '\r' <dns.out)
[ "$got" = "$want" ] || fail "lookup output: '$got', want '$want'"
pass "Ctrl-C on a pty and kill -INT end ping with status 255; a break in a lookup ends the lookup"
