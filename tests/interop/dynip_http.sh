#!/bin/bash
# The dynamic-DNS update at the end of start-up against a python http.server
# service over a TAP device, dnsmasq naming the update host and the address
# page: the update request as the service received it (request line, Host,
# User-Agent, the decoded Basic credentials), the page's address in it and
# the page's would-be header absent, no credentials sent to the page; a wrong
# password traced as "Authorisation failed"; a service that is no web
# server; and at DYNIP.TRACE 2 and DEBUG 3 the stack's output shows neither
# the password nor its Base64 text.
. "$KIWA_INTEROP_LIB"
need dnsmasq
make_tap tap0 10.9.0.1/24
dnsmasq --keep-in-foreground --no-resolv --no-hosts --bind-interfaces --listen-address=10.9.0.1 \
  --user=root --pid-file= --local=/dyn.test/ \
  --host-record=members.dyn.test,10.9.0.1 --host-record=ip.dyn.test,10.9.0.1 \
  --log-queries --log-facility="$PWD/dnsmasq.log" &
wait_until 10 grep -q "started" dnsmasq.log || fail "dnsmasq did not start: $(cat dnsmasq.log 2>&1)"
password='Pa55:w0rd!'
/usr/bin/python3 "$SRC/tests/interop/dynip_server.py" 10.9.0.1 8080 kiwauser "$password" requests.log \
  198.51.100.4 2>server.log &
wait_until 10 sh -c 'ss -ltn | grep -q "10.9.0.1:8080"' || fail "the HTTP service did not start: $(cat server.log)"
export KIWA_PKTDRV=tap:tap0 KIWANO_CFG=$PWD

# run NAME PASSWORD UPDATE_PATH: one start-up whose last step is the update.
run() {
  : >requests.log
  write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0" "NAMESERVER = 10.9.0.1" \
    "DEBUG = 3" "DYNIP.ENABLE = 1" "DYNIP.TRACE = 2" "DYNIP.MY_HOSTNAME = kiwa.dyn.test" \
    "DYNIP.MY_IPADDRESS = http://ip.dyn.test:8080/ip" \
    "DYNIP.UPDATE = http://members.dyn.test:8080$3?hostname=%s&myip=%s" \
    "DYNIP.USER = kiwauser" "DYNIP.PASSWD = $2"
  timeout 60 "$BUILD/interop/poll_for" 0 >"$1.out" 2>&1 || fail "$1: the stack failed: $(cat "$1.out")"
  tr -d '\r' <"$1.out" >"$1.txt"
  local b64
  b64=$(printf '%s' "kiwauser:$2" | base64 -w0)
  grep -qF -- "$2" "$1.txt" && fail "$1: the password is in the stack's output"
  grep -qF -- "$b64" "$1.txt" && fail "$1: the Base64 credentials are in the stack's output"
  grep -qF -- "$b64" server.log && fail "$1: the service logged the credentials"
  return 0
}

run good "$password" /nic/update
/usr/bin/python3 - "$password" <<'PY' || fail "the recorded requests: $(cat requests.log)"
import base64, json, sys
password = sys.argv[1]
reqs = [json.loads(l) for l in open("requests.log")]
assert len(reqs) == 2, f"{len(reqs)} requests, want the page's and the update"
page, update = reqs
def headers(r):
    return {k.lower(): v for k, v in r["headers"]}
assert page["line"] == "GET /ip HTTP/1.0", page["line"]
assert "authorization" not in headers(page), "the page got credentials"
assert headers(page)["host"] == "ip.dyn.test", page
want = "GET /nic/update?hostname=kiwa.dyn.test&myip=198.51.100.4 HTTP/1.0"
assert update["line"] == want, update["line"]
names = [k for k, v in update["headers"]]
assert names == ["Host", "User-Agent", "Authorization", "Connection"], names
h = headers(update)
assert h["host"] == "members.dyn.test", h
assert h["user-agent"] == "Kiwa-32/DynIP-client 0.5", h
scheme, value = h["authorization"].split(" ", 1)
assert scheme == "Basic", scheme
assert base64.b64decode(value).decode() == "kiwauser:" + password, "credentials"
assert h["connection"] == "close", h
assert not any(k.lower().startswith("x-injected") for k in names), names
PY
grep -qF "Got " good.txt && grep -qF "Found myip: \`198.51.100.4'" good.txt || fail "no page address traced: $(cat good.txt)"
grep -qF "DynDNS resp: \`good 198.51.100.4'" good.txt || fail "no answer traced: $(cat good.txt)"
grep -q "^Sent: GET /nic/update?hostname=kiwa.dyn.test&myip=198.51.100.4 HTTP/1.0$" good.txt ||
  fail "no request traced: $(cat good.txt)"
grep -q "^Authorization: Basic$" good.txt || fail "the traced request lacks its header name: $(cat good.txt)"
grep -q "members.dyn.test" dnsmasq.log || fail "the update host was not asked of the name server"
pass "the update carries the page's address, Host, User-Agent and the Basic credentials; nothing injected"

run wrong "not-the-password" /nic/update
grep -qF "Authorisation failed" wrong.txt || fail "no 401 trace: $(cat wrong.txt)"
grep -q '"line": "GET /nic/update' requests.log || fail "no update request recorded"
grep -q "^DynDNS resp: \`.*badauth'$" wrong.txt || fail "the 401 answer was not read: $(cat wrong.txt)"
pass "a wrong password is answered 401 and traced \"Authorisation failed\""

run odd "$password" /odd/update
grep -qF "Not a HTTP/1.[01] server" odd.txt || fail "no trace of the odd status line: $(cat odd.txt)"
grep -qF "HTTP: \`ICY 200 OK'" odd.txt || fail "the status line was not traced: $(cat odd.txt)"
pass "a status line that is no HTTP status line is traced, its lines read as the body"
pass "at DYNIP.TRACE 2 and DEBUG 3 no output shows the password or its Base64 text"
