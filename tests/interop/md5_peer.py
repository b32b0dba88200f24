#!/usr/bin/python3
"""The kernel's side of the TCP MD5 signature tests (RFC 2385, the kernel's
TCP_MD5SIG). KEY '-' means no key. Exit 0 when the case went as described.

  listen-echo ADDR PORT PEER KEY       accept one connection signed for PEER,
                                       read until its FIN, send it all back, close
  listen-reset ADDR PORT PEER KEY      accept, send a greeting, then wait for the
                                       peer's reset (recv must report it)
  listen-forge ADDR PORT PEER KEY DEV  accept, send "before", then forge an
                                       unsigned reset at the peer's next number
                                       on DEV, send "after", close
  listen-none ADDR PORT PEER KEY SECS  accept nothing for SECS seconds (exit 0)
  connect-echo ADDR PORT KEY SPORT FILE OUT
                                       connect from SPORT, send FILE, read the
                                       echo to the end into OUT, close
  connect-fail ADDR PORT KEY SPORT SECS
                                       the connection must not open within SECS
  counters                             the namespace's TcpExt MD5 counters
  check-capture PCAP SRC KEY MIN       every TCP segment SRC sent in the capture
                                       carries a signature that hashlib agrees
                                       with; at least MIN of them
"""
import hashlib
import socket
import struct
import sys
import time

TCP_MD5SIG = 14          # linux/tcp.h; the socket module has no name for it
MD5SIG_MAXKEYLEN = 80


def md5sig(peer, key):
    """struct tcp_md5sig: sockaddr_storage (AF_INET, port 0, the peer), flags 0,
    prefix length 0, key length, ifindex 0, the key."""
    addr = struct.pack("=H", socket.AF_INET) + struct.pack("!H", 0) + socket.inet_aton(peer)
    addr += bytes(128 - len(addr))
    k = key.encode()
    return addr + struct.pack("=BBHi", 0, 0, len(k), 0) + k + bytes(MD5SIG_MAXKEYLEN - len(k))


def keyed(sock, peer, key):
    if key != "-":
        sock.setsockopt(socket.IPPROTO_TCP, TCP_MD5SIG, md5sig(peer, key))


def listener(addr, port, peer, key):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    keyed(srv, peer, key)
    srv.bind((addr, port))
    srv.listen(1)
    print("listening", flush=True)
    return srv


def accept(srv, timeout=30):
    srv.settimeout(timeout)
    conn, who = srv.accept()
    conn.settimeout(60)
    print("accepted %s:%d" % who, flush=True)
    return conn


def read_to_end(conn):
    parts = []
    while True:
        b = conn.recv(65536)
        if not b:
            return b"".join(parts)
        parts.append(b)


def counters():
    with open("/proc/net/netstat") as f:
        lines = [l.split() for l in f if l.startswith("TcpExt:")]
    values = dict(zip(lines[0][1:], lines[1][1:]))
    return {k: int(values.get(k, "0")) for k in ("TCPMD5NotFound", "TCPMD5Unexpected", "TCPMD5Failure")}


def watch(dev):
    raw = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
    raw.bind((dev, 0))
    return raw


def our_next_number(raw, ours, port, timeout=5):
    """The first segment the peer at `ours` sent from `port` on the watched
    device, with its acknowledgement number: the sequence number it expects
    next."""
    raw.settimeout(timeout)
    seen = None
    end = time.time() + timeout
    while time.time() < end:
        try:
            frame, meta = raw.recvfrom(65536)
        except socket.timeout:
            break
        ip = frame[14:]
        if len(ip) < 40 or ip[9] != 6 or socket.inet_ntoa(ip[12:16]) != ours:
            continue
        tcp = ip[(ip[0] & 15) * 4:]
        if struct.unpack("!H", tcp[0:2])[0] != port:
            continue
        seen = (frame, struct.unpack("!I", tcp[8:12])[0])
        break
    raw.close()
    return seen


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def forge_reset(dev, frame, seq):
    """An unsigned RST|ACK answering the segment in `frame` (ours to the
    peer) at sequence number seq, put on dev towards the peer."""
    eth_dst, eth_src = frame[6:12], frame[0:6]
    ip = frame[14:]
    src, dst = ip[16:20], ip[12:16]
    tcp = ip[(ip[0] & 15) * 4:]
    sport, dport = tcp[2:4], tcp[0:2]
    ack = tcp[4:8]
    hdr = sport + dport + struct.pack("!I", seq) + ack + bytes([5 << 4, 0x14]) + struct.pack("!HHH", 0, 0, 0)
    pseudo = src + dst + struct.pack("!BBH", 0, 6, len(hdr))
    hdr = hdr[:16] + struct.pack("!H", checksum(pseudo + hdr)) + hdr[18:]
    iph = struct.pack("!BBHHHBBH", 0x45, 0, 20 + len(hdr), 0x4242, 0, 64, 6, 0) + src + dst
    iph = iph[:10] + struct.pack("!H", checksum(iph)) + iph[12:]
    raw = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    raw.bind((dev, 0))
    raw.send(eth_dst + eth_src + b"\x08\x00" + iph + hdr)
    raw.close()


def pcap_frames(path):
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    order = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    linktype = struct.unpack(order + "I", data[20:24])[0]
    if linktype != 1:
        raise SystemExit("capture is not Ethernet (link type %d)" % linktype)
    at = 24
    while at + 16 <= len(data):
        _, _, caplen, _ = struct.unpack(order + "IIII", data[at:at + 16])
        yield data[at + 16:at + 16 + caplen]
        at += 16 + caplen


def signature_of(ip, tcp, key):
    """(digest carried, digest due) of a segment, or None without the option."""
    hlen = (tcp[12] >> 4) * 4
    i = 20
    carried = None
    while i < hlen:
        kind = tcp[i]
        if kind == 0:
            break
        if kind == 1:
            i += 1
            continue
        if i + 1 >= hlen or tcp[i + 1] < 2:
            break
        if kind == 19 and tcp[i + 1] == 18:
            carried = tcp[i + 2:i + 18]
            break
        i += tcp[i + 1]
    if carried is None:
        return None
    pseudo = ip[12:16] + ip[16:20] + struct.pack("!BBH", 0, 6, len(tcp))
    due = hashlib.md5(pseudo + tcp[:16] + b"\0\0" + tcp[18:20] + tcp[hlen:] + key.encode()).digest()
    return carried, due


def check_capture(path, src, key, least):
    good = 0
    for frame in pcap_frames(path):
        if len(frame) < 34 or frame[12:14] != b"\x08\x00":
            continue
        ip = frame[14:]
        if ip[9] != 6 or socket.inet_ntoa(ip[12:16]) != src:
            continue
        total = struct.unpack("!H", ip[2:4])[0]
        tcp = ip[(ip[0] & 15) * 4:total]
        sig = signature_of(ip, tcp, key)
        flags = tcp[13]
        if sig is None:
            print("segment without signature, flags %02x" % flags)
            return 1
        if sig[0] != sig[1]:
            print("wrong digest on a segment with flags %02x: %s, hashlib %s" % (flags, sig[0].hex(), sig[1].hex()))
            return 1
        good += 1
    print("%d segments from %s, every digest as hashlib computes it" % (good, src))
    return 0 if good >= least else 1


def main(argv):
    mode = argv[1]
    if mode == "counters":
        print(" ".join("%s=%d" % kv for kv in counters().items()))
        return 0
    if mode == "check-capture":
        return check_capture(argv[2], argv[3], argv[4], int(argv[5]))
    if mode.startswith("listen"):
        addr, port, peer, key = argv[2], int(argv[3]), argv[4], argv[5]
        srv = listener(addr, port, peer, key)
        if mode == "listen-none":
            try:
                accept(srv, float(argv[6]))
            except socket.timeout:
                print("nothing accepted")
                return 0
            return 1
        conn = accept(srv)
        if mode == "listen-echo":
            data = read_to_end(conn)
            conn.sendall(data)
            conn.close()
            print("echoed %d bytes" % len(data))
        elif mode == "listen-reset":
            conn.sendall(b"hello\r\n")
            try:
                b = conn.recv(100)
                print("no reset: got %r" % b)
                return 1
            except ConnectionResetError:
                print("connection reset by peer")
        elif mode == "listen-forge":
            dev = argv[6]
            ours = conn.getpeername()
            raw = watch(dev)
            conn.sendall(b"before")
            seen = our_next_number(raw, ours[0], ours[1])
            if not seen:
                print("no segment of the peer seen")
                return 1
            frame, nxt = seen
            time.sleep(0.2)
            forge_reset(dev, frame, nxt)
            print("forged reset at %d" % nxt, flush=True)
            time.sleep(0.5)
            conn.sendall(b"after")
            time.sleep(0.2)
            conn.close()
        return 0
    if mode == "connect-echo" or mode == "connect-fail":
        addr, port, key, sport = argv[2], int(argv[3]), argv[4], int(argv[5])
        conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        keyed(conn, addr, key)
        conn.bind(("0.0.0.0", sport))
        if mode == "connect-fail":
            conn.settimeout(float(argv[6]))
            try:
                conn.connect((addr, port))
            except (socket.timeout, OSError) as e:
                print("not connected: %s" % e)
                return 0
            print("connected, which it must not")
            return 1
        conn.settimeout(30)
        conn.connect((addr, port))
        with open(argv[6], "rb") as f:
            conn.sendall(f.read())
        data = read_to_end(conn)
        with open(argv[7], "wb") as f:
            f.write(data)
        conn.close()
        print("sent and got back %d bytes" % len(data))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except socket.timeout:
        print("timed out", file=sys.stderr)
        sys.exit(1)
