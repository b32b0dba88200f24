#!/usr/bin/python3
"""The kernel's side of the TCP MD5 signature tests (RFC 2385, the kernel's
TCP_MD5SIG). KEY '-' means no key. Exit 0 when the case went as described.

  listen-echo ADDR PORT PEER KEY       accept one connection signed for PEER,
                                       read until its FIN, send it all back, close
  listen-reset ADDR PORT PEER KEY      accept, send a greeting, then wait for the
                                       peer's reset (recv must report it)
  listen-forge ADDR PORT PEER KEY DEV  accept, send "before", then forge an
                                       unsigned reset at the peer's next number
                                       on DEV (a raw packet socket), send
                                       "after", close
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
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blind_peer import Connection, Wire, reset_at_rcv_nxt  # noqa: E402
from tcp_peer import read_to_end, run  # noqa: E402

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


def counters():
    with open("/proc/net/netstat") as f:
        lines = [l.split() for l in f if l.startswith("TcpExt:")]
    values = dict(zip(lines[0][1:], lines[1][1:]))
    return {k: int(values.get(k, "0")) for k in ("TCPMD5NotFound", "TCPMD5Unexpected", "TCPMD5Failure")}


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
            c = Connection(Wire(argv[6]), addr, port)
            conn.sendall(b"before")
            if not reset_at_rcv_nxt(c, 1.0):
                return 1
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
    run(main)
