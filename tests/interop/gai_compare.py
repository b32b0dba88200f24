"""getaddrinfo of the stack against glibc's (Python's socket.getaddrinfo) on
the same hosts and services files and the same name server. Each lookup's
records are compared as sets of (family, type, protocol, address, port,
scope), the numbers mapped; codes by name. The intended differences:
  - without a socket-type hint the stack makes no raw record;
  - a host no server knows is "no address" (7) here, glibc's EAI_NONAME;
  - ai_canonname is each address's reverse name here (glibc: the forward
    lookup's official name on the first record): checked against glibc's
    gethostbyaddr of each address instead.
The row order is the stack's own and not compared.
usage: gai_compare.py GAIPROBE"""
import socket
import subprocess
import sys

OURS_FAMILY = {2: socket.AF_INET, 24: socket.AF_INET6}
TO_OURS_FAMILY = {0: 0, socket.AF_INET: 2, socket.AF_INET6: 24}
OUR_CODES = {1: "EAI_ADDRFAMILY", 2: "EAI_AGAIN", 3: "EAI_BADFLAGS", 4: "EAI_FAIL", 5: "EAI_FAMILY",
             6: "EAI_MEMORY", 7: "EAI_NODATA", 8: "EAI_NONAME", 9: "EAI_SERVICE", 10: "EAI_SOCKTYPE",
             11: "EAI_SYSTEM", 14: "EAI_MAX"}
GLIBC_CODES = {getattr(socket, n): n for n in set(OUR_CODES.values()) if hasattr(socket, n)}
PASSIVE, CANON, NUMERIC = 1, 2, 4
GLIBC_FLAGS = {PASSIVE: socket.AI_PASSIVE, CANON: socket.AI_CANONNAME, NUMERIC: socket.AI_NUMERICHOST}
INET, INET6, STREAM, DGRAM, RAW = socket.AF_INET, socket.AF_INET6, 1, 2, 3

# (host, service, family, socktype, protocol, flags), glibc's numbers.
CASES = [
    ("10.9.0.1", "80", 0, 0, 0, 0),
    ("10.9.0.1", "80", INET, STREAM, 0, 0),
    ("10.9.0.1", "80", INET, RAW, 0, 0),
    ("10.9.0.1", None, INET, RAW, 0, 0),
    ("10.9.0.1", "domain", INET, 0, 0, 0),
    ("www.kiwa.test", "http", INET, 0, 0, 0),
    ("v4only.kiwa.test", "80", 0, STREAM, 0, 0),
    ("filehost", "kiwasvc", INET, 0, 0, 0),
    ("filehost.kiwa.test", "onlytcp", INET, 0, 0, 0),
    ("two.kiwa.test", "53", INET, DGRAM, 0, 0),
    ("two.kiwa.test", "65590", INET, 0, 17, 0),
    (None, "53", INET, 0, 0, PASSIVE),
    (None, "53", INET, STREAM, 0, 0),
    (None, "kiwasvc", INET, DGRAM, 0, PASSIVE),
    (None, "53", 0, 0, 0, PASSIVE),
    (None, "53", 0, STREAM, 0, 0),
    (None, "domain", INET6, DGRAM, 0, 0),
    ("::1", "80", INET6, STREAM, 0, 0),
    ("fe80::1%1", "80", INET6, DGRAM, 0, 0),
    ("fd00:9::5", "7", 0, 0, 0, 0),
    ("nope.kiwa.test", "80", INET, 0, 0, 0),
    ("www.kiwa.test", "nosuchsvc", INET, 0, 0, 0),
    ("www.kiwa.test", "80", INET, 0, 0, NUMERIC),
    ("10.9.0.1", "80", INET, 0, 0, 8),
    (None, None, 0, 0, 0, 0),
]


def glibc(host, service, family, socktype, protocol, flags):
    gflags = 0
    for ours, theirs in GLIBC_FLAGS.items():
        if flags & ours:
            gflags |= theirs
    if flags & ~(PASSIVE | CANON | NUMERIC):
        gflags |= 0x10000   # a bit glibc refuses as well
    try:
        res = socket.getaddrinfo(host, service, family, socktype, protocol, gflags)
    except socket.gaierror as e:
        return "error " + GLIBC_CODES.get(e.errno, str(e.errno))
    out = set()
    for fam, typ, proto, _canon, sa in res:
        if socktype == 0 and typ == RAW:
            continue   # the stack makes raw records only when asked
        scope = sa[3] if fam == INET6 else 0
        out.add((int(fam), int(typ), proto, sa[0].lower(), sa[1], scope))
    return out


def ours_arg(host, service, family, socktype, protocol, flags):
    return "|".join([host or "-", service or "-", str(TO_OURS_FAMILY[family]), str(socktype), str(protocol),
                     str(flags)])


def parse_ours(lines):
    """The probe's output, lookup by lookup: "error NAME" or a list of records."""
    results = []
    i = 0
    while i < len(lines):
        kind, n = lines[i].split()
        i += 1
        if kind == "E":
            results.append("error " + OUR_CODES.get(int(n), n))
            continue
        recs = []
        for line in lines[i:i + int(n)]:
            fam, typ, proto, addr, port, scope, canon, sock = line.split()
            recs.append(dict(key=(int(OURS_FAMILY[int(fam)]), int(typ), int(proto), addr.lower(), int(port),
                                  int(scope)), canon=canon, sock=sock))
        i += int(n)
        results.append(recs)
    return results


def run_probe(probe, cases):
    out = subprocess.run([probe] + [ours_arg(*c) for c in cases], capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        sys.exit("FAIL: the probe failed (%d): %s" % (out.returncode, out.stderr))
    lines = [l for l in out.stdout.replace("\r", "").splitlines() if l and not l.startswith("Warning")]
    return parse_ours(lines)


def main():
    probe = sys.argv[1]
    results = run_probe(probe, CASES)
    if len(results) != len(CASES):
        sys.exit("FAIL: %d results for %d lookups" % (len(results), len(CASES)))
    bad = []
    for case, got in zip(CASES, results):
        want = glibc(*case)
        if want == "error EAI_NONAME" and case[0] == "nope.kiwa.test":
            want = "error EAI_NODATA"   # the host lookup's "unknown host" maps to 7 here
        if isinstance(got, list):
            for r in got:
                if r["sock"] != "ok" and r["key"][0] == INET:
                    bad.append("%s: an IPv4 record's socket did not open (%s)" % (case, r["sock"]))
            got = {r["key"] for r in got}
        if got != want:
            bad.append("%s:\n  ours  %s\n  glibc %s" % (case, sorted(got) if isinstance(got, set) else got,
                                                       sorted(want) if isinstance(want, set) else want))
    # AI_CANONNAME over two addresses: each record names its own address as
    # glibc's reverse lookup does.
    (canon,) = run_probe(probe, [("two.kiwa.test", "80", INET, STREAM, 0, CANON)])
    theirs = glibc("two.kiwa.test", "80", INET, STREAM, 0, CANON)
    if not isinstance(canon, list) or {r["key"] for r in canon} != theirs or len(canon) != 2:
        bad.append("AI_CANONNAME: ours %s, glibc %s" % (canon, theirs))
    else:
        for r in canon:
            name = socket.gethostbyaddr(r["key"][3])[0]
            if r["canon"] != name:
                bad.append("AI_CANONNAME %s: ours %s, glibc's reverse lookup %s" % (r["key"][3], r["canon"], name))
    if bad:
        sys.exit("FAIL:\n" + "\n".join(bad))
    print("PASS: %d lookups alike; AI_CANONNAME names %s" %
          (len(CASES), ", ".join("%s %s" % (r["key"][3], r["canon"]) for r in canon)))


main()
