"""The packet debugger's text dump held against tshark's decoding of the same
frames, field by field.

  dump_fields.py DEBUG_TEXT CAPTURE

Every frame of the text file that carries ARP or IPv4 is found in the
capture (ARP by operation and addresses, IPv4 by source, destination and
identification) and each field both show must agree: addresses, lengths,
TTL, id, DF, protocol, checksums and their status, ICMP type and code, UDP
ports, length and checksum, TCP ports, raw sequence and acknowledgement
numbers, flags, window, MSS and window scale, DNS id, direction, question
and answers. Prints one line per frame checked and a summary; exits 1 on
the first disagreement.
"""
import re
import subprocess
import sys

FIELDS = [
    "frame.number", "eth.dst", "eth.src", "tr.dst", "tr.src", "arcnet.dst", "arcnet.src", "arp.opcode", "arp.src.hw_mac", "arp.src.proto_ipv4", "arp.dst.proto_ipv4",
    "ip.src", "ip.dst", "ip.id", "ip.ttl", "ip.len", "ip.hdr_len", "ip.checksum", "ip.checksum.status",
    "ip.flags.df", "ip.proto", "icmp.type", "icmp.code", "icmp.checksum", "icmp.checksum.status",
    "udp.srcport", "udp.dstport", "udp.length", "udp.checksum", "udp.checksum.status",
    "tcp.srcport", "tcp.dstport", "tcp.seq_raw", "tcp.ack_raw", "tcp.flags", "tcp.window_size_value",
    "tcp.checksum", "tcp.checksum.status", "tcp.options.mss_val", "tcp.options.wscale.shift",
    "pppoe.code", "pppoe.session_id", "pppoe.payload_length", "pppoed.tags.service_name",
    "pppoed.tags.ac_name", "pppoed.tags.ac_cookie",
    "dns.id", "dns.flags.response", "dns.qry.name", "dns.a", "dns.cname", "dns.ptr.domain_name",
]
ICMP_TYPES = {"Echo Reply": 0, "Echo Request": 8, "Destination Unreachable": 3, "TTL exceeded": 11}
TCP_FLAGS = {"FIN": 0x01, "SYN": 0x02, "RST": 0x04, "PSH": 0x08, "ACK": 0x10, "URG": 0x20,
             "ECN": 0x40, "CWR": 0x80}


def tshark_frames(capture):
    cmd = ["tshark", "-r", capture, "-o", "ip.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE",
           "-o", "tcp.check_checksum:TRUE", "-o", "tcp.relative_sequence_numbers:FALSE", "-T", "fields",
           "-E", "separator=|", "-E", "occurrence=a", "-E", "aggregator=,"]
    for f in FIELDS:
        cmd += ["-e", f]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    frames = []
    for line in out.splitlines():
        values = line.split("|")
        frames.append(dict(zip(FIELDS, values)))
    return frames


def dump_frames(path):
    """The text file's frames: each heading with the lines up to the next."""
    frames, cur = [], None
    with open(path, encoding="latin-1") as f:
        for line in f:
            line = line.rstrip("\n")
            m = re.match(r"^(Transmitted|Received): ", line)
            if m:
                cur = {"dir": m.group(1), "lines": []}
                frames.append(cur)
            elif cur is not None:
                if line == "" or line.startswith(" \f") or line.startswith("ARP-cache"):
                    continue
                cur["lines"].append(line)
    return frames


def swapped(hex4):
    v = int(hex4, 16)
    return ((v & 0xFF) << 8) | (v >> 8)


def status_text(status):
    # tshark: 0 bad, 1 good, 2 unverified
    return {"1": "ok", "0": "ERROR"}.get(status, "?")


class Mismatch(Exception):
    pass


def agree(what, ours, theirs):
    if str(ours) != str(theirs):
        raise Mismatch(f"{what}: dump {ours!r}, tshark {theirs!r}")


def parse(lines):
    """The fields of one dumped frame."""
    d = {}
    text = "\n".join(lines)
    m = re.search(r"^(ETH|TR):\s+destin ([0-9A-F:]+).*\n\s+source ([0-9A-F:]+)", text, re.M)
    if m:
        d["link"] = m.groups()
    m = re.search(r"^ARCNET:destin ([0-9A-F]{2}),.*\n\s+source ([0-9A-F]{2})", text, re.M)
    if m:
        d["arcnet"] = m.groups()
    m = re.search(r"^PPPOE:  (Discovery|Session), len (\d+), code \S+ \(([0-9A-F]{4})\), session (\d+)", text, re.M)
    if m:
        d["pppoe"] = m.groups()
        d["service"] = re.findall(r"tag: service-name `(.*)'$", text, re.M)
        d["ac"] = re.findall(r"tag: AC-name `(.*)'$", text, re.M)
        d["cookie"] = re.findall(r"tag: AC-cookie ([0-9A-F-]+)$", text, re.M)
    m = re.search(r"^(?:ARP|RARP):\s+(\w+|\? op) \((\d+)\), hw [0-9A-F]{4}, type [0-9A-F]{4}\n"
                  r"\s+([0-9A-F:]+) \(([\d.]+)\) -> ([0-9A-F:]+) \(([\d.]+)\)", text, re.M)
    if m:
        d["arp"] = m.groups()
    m = re.search(r"^IP4:\s+([\d.]+) -> ([\d.]+)\n\s+IHL (\d+), ver 4, tos.*?, len (\d+), ttl (\d+), "
                  r"prot (\w+), chksum ([0-9A-F]{4}) \((ok|ERROR)\)\n\s+id ([0-9A-F]{4}), ofs (\d+)(.*)",
                  text, re.M)
    if m:
        d["ip"] = m.groups()
    m = re.search(r"^ICMP:\s+[\d.]+ -> [\d.]+\n\s+(.*?)(?: \((\d+)\), code (\d+))?, chksum ([0-9A-F]{4}) "
                  r"\((ok|ERROR)\)", text, re.M)
    if m:
        d["icmp"] = m.groups()
    m = re.search(r"^UDP:\s+(?:NO SOCKET: )?[\d.]+ \((\d+)\) -> [\d.]+ \((\d+)\).*\n\s+len (\d+), "
                  r"chksum ([0-9A-F]{4}) \((ok|ERROR|n/a)\)", text, re.M)
    if m:
        d["udp"] = m.groups()
    m = re.search(r"^TCP:\s+(?:NO SOCKET: )?[\d.]+ \((\d+)\) -> [\d.]+ \((\d+)\).*\n\s+flags(.*?), win (\d+), "
                  r"chksum ([0-9A-F]{4}) \((ok|ERROR|n/a)\), urg \d+\n\s+SEQ\s+(\d+),\s+ACK\s+(\d+)", text, re.M)
    if m:
        d["tcp"] = m.groups()
        mss = re.search(r" MSS (\d+)", text)
        ws = re.search(r" Wscale 2\^(\d+)", text)
        d["mss"] = mss.group(1) if mss else ""
        d["ws"] = ws.group(1) if ws else ""
    m = re.search(r"^DNS:\s+(?:length \d+, )?Ident (\d+), (Response|Query),", text, re.M)
    if m:
        d["dns"] = m.groups()
        d["qnames"] = re.findall(r"Question: query name (\S+)\.$", text, re.M)
        d["a"] = re.findall(r"IP4 address: ([\d.]+)$", text, re.M)
        d["cname"] = re.findall(r"canon host: (\S+)\.$", text, re.M)
        d["ptr"] = re.findall(r"host name: (\S+)\.$", text, re.M)
    return d


def compare(d, t, windows):
    if "link" in d:
        kind, dst, src = d["link"]
        pre = kind.lower()
        agree("link destination", dst.lower(), t[pre + ".dst"].split(",")[0].lower())
        agree("link source", src.lower(), t[pre + ".src"].split(",")[0].lower())
    if "arcnet" in d:
        agree("ARCNET destination", int(d["arcnet"][0], 16), int(t["arcnet.dst"], 16))
        agree("ARCNET source", int(d["arcnet"][1], 16), int(t["arcnet.src"], 16))
    if "pppoe" in d:
        _kind, plen, code, session = d["pppoe"]
        agree("PPPoE code", int(code, 16), int(t["pppoe.code"], 16))
        agree("PPPoE session", session, int(t["pppoe.session_id"], 16))
        agree("PPPoE length", plen, t["pppoe.payload_length"])
        agree("service name", ",".join(d["service"]), t["pppoed.tags.service_name"])
        agree("AC name", ",".join(d["ac"]), t["pppoed.tags.ac_name"])
        agree("AC cookie", ",".join(c.replace("-", "").lower() for c in d["cookie"]),
              t["pppoed.tags.ac_cookie"].replace(":", "").lower())
    if "arp" in d:
        name, op, smac, sip, _tmac, tip = d["arp"]
        agree("ARP operation", op, t["arp.opcode"])
        agree("ARP sender MAC", smac.lower(), t["arp.src.hw_mac"].lower())
        agree("ARP sender IP", sip, t["arp.src.proto_ipv4"])
        agree("ARP target IP", tip, t["arp.dst.proto_ipv4"])
    if "ip" in d:
        src, dst, ihl, total, ttl, prot, sum_hex, sum_ok, ident, ofs, rest = d["ip"]
        agree("IPv4 source", src, t["ip.src"])
        agree("IPv4 destination", dst, t["ip.dst"])
        agree("IPv4 header length", ihl, t["ip.hdr_len"])
        agree("IPv4 total length", total, t["ip.len"])
        agree("TTL", ttl, t["ip.ttl"])
        agree("IPv4 id", int(ident, 16), int(t["ip.id"], 16))
        agree("IPv4 checksum (bytes swapped)", swapped(sum_hex), int(t["ip.checksum"], 16))
        agree("IPv4 checksum status", sum_ok, status_text(t["ip.checksum.status"]))
        agree("DF", int(", DF" in rest), 1 if t["ip.flags.df"] in ("1", "True") else 0)
        agree("protocol", {"ICMP": "1", "IGMP": "2", "TCP": "6", "UDP": "17"}.get(prot, prot), t["ip.proto"])
    if "icmp" in d:
        text, typ, code, sum_hex, sum_ok = d["icmp"]
        want_type = int(typ) if typ else ICMP_TYPES.get(text.split(":")[0])
        agree("ICMP type", want_type, t["icmp.type"].split(",")[0])
        if code:
            agree("ICMP code", code, t["icmp.code"].split(",")[0])
        agree("ICMP checksum (bytes swapped)", swapped(sum_hex), int(t["icmp.checksum"].split(",")[0], 16))
        agree("ICMP checksum status", sum_ok, status_text(t["icmp.checksum.status"].split(",")[0]))
    if "udp" in d:
        sport, dport, ulen, sum_hex, sum_ok = d["udp"]
        agree("UDP source port", sport, t["udp.srcport"])
        agree("UDP destination port", dport, t["udp.dstport"])
        agree("UDP length", ulen, t["udp.length"])
        agree("UDP checksum", int(sum_hex, 16), int(t["udp.checksum"], 16))
        if sum_ok != "n/a":
            agree("UDP checksum status", sum_ok, status_text(t["udp.checksum.status"]))
    if "tcp" in d:
        sport, dport, flags, win, sum_hex, sum_ok, seq, ack = d["tcp"]
        agree("TCP source port", sport, t["tcp.srcport"])
        agree("TCP destination port", dport, t["tcp.dstport"])
        agree("TCP flags", sum(TCP_FLAGS[f] for f in flags.split()), int(t["tcp.flags"], 16) & 0xFF)
        agree("raw SEQ", seq, t["tcp.seq_raw"])
        agree("raw ACK", ack, t["tcp.ack_raw"])
        # Without a socket the window is the field; with one it is scaled.
        raw = int(t["tcp.window_size_value"])
        if int(win) != raw:
            shift = windows.get((sport, dport))
            agree("TCP window", int(win), raw << shift if shift is not None else raw)
        agree("TCP checksum", int(sum_hex, 16), int(t["tcp.checksum"], 16))
        agree("TCP checksum status", sum_ok, status_text(t["tcp.checksum.status"]))
        agree("MSS", d["mss"], t["tcp.options.mss_val"])
        agree("window scale", d["ws"], t["tcp.options.wscale.shift"])
    if "dns" in d:
        ident, kind = d["dns"]
        agree("DNS id", int(ident), int(t["dns.id"], 16))
        agree("DNS direction", kind == "Response", t["dns.flags.response"] in ("1", "True"))
        agree("DNS question", ",".join(d["qnames"]), t["dns.qry.name"])
        agree("DNS A records", ",".join(d["a"]), t["dns.a"])
        agree("DNS CNAME records", ",".join(d["cname"]), t["dns.cname"])
        agree("DNS PTR records", ",".join(d["ptr"]), t["dns.ptr.domain_name"])


def main():
    dumped = [parse(f["lines"]) for f in dump_frames(sys.argv[1])]
    captured = tshark_frames(sys.argv[2])
    used = set()
    # The window scale each way, from the SYNs: a sender's later windows are
    # shifted by what its own SYN announced (the dump scales by the socket's).
    windows = {}
    for t in captured:
        if t["tcp.options.wscale.shift"]:
            windows[(t["tcp.srcport"], t["tcp.dstport"])] = int(t["tcp.options.wscale.shift"])
    checked, kinds = 0, set()
    for d in dumped:
        if "ip" in d:
            src, dst, ident = d["ip"][0], d["ip"][1], int(d["ip"][8], 16)
            match = lambda t: t["ip.src"] == src and t["ip.dst"] == dst and t["ip.id"] and int(t["ip.id"], 16) == ident
        elif "pppoe" in d:
            code, session = int(d["pppoe"][2], 16), int(d["pppoe"][3])
            match = lambda t: t["pppoe.code"] and int(t["pppoe.code"], 16) == code and int(t["pppoe.session_id"], 16) == session
        elif "arp" in d:
            op, sip, tip = d["arp"][1], d["arp"][3], d["arp"][5]
            match = lambda t: t["arp.opcode"] == op and t["arp.src.proto_ipv4"] == sip and t["arp.dst.proto_ipv4"] == tip
        else:
            continue
        candidates = [i for i, t in enumerate(captured) if match(t)]
        fresh = [i for i in candidates if i not in used]
        if not candidates:
            print(f"dump frame not in the capture: {d}")
            return 1
        i = (fresh or candidates)[0]
        used.add(i)
        try:
            compare(d, captured[i], windows)
        except Mismatch as e:
            print(f"frame {captured[i]['frame.number']}: {e}")
            return 1
        checked += 1
        kinds.update(k for k in ("link", "arcnet", "pppoe", "arp", "icmp", "udp", "tcp", "dns") if k in d)
    print(f"{checked} frames agree ({', '.join(sorted(kinds))})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
