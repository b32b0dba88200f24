#!/usr/bin/python3
"""A forging host on the kernel's side of a TAP device: it watches the
stack's frames on the device with a raw packet socket and puts frames of its
own making on the wire as if the kernel had sent them.

  tcp DEV ADDR PORT FILE FIRST
      serves one TCP connection on ADDR:PORT that sends FILE: reads FIRST
      bytes, stops reading until the stack's window is closed, then forges
      resets (inside the window, at its last number, at its edge, beyond it),
      a SYN, a FIN and 200 bytes whose ACKs lie beyond what the stack sent;
      reads on to the end (must be FILE), sends it all back and closes. Each
      forged segment's outcome is printed; a challenged one must draw a bare
      ACK of rcv_nxt from the stack, the others nothing.
  tcp-reset DEV ADDR PORT
      serves one TCP connection and forges a reset at exactly the stack's
      rcv_nxt; the stack's side must end.
  passive-reset ADDR PORT COUNT
      connects to the stack on ADDR:PORT, sends COUNT bytes, waits, ends with
      a reset, then tries a second connection with 23 bytes.
  garp DEV ADDR MAC
      forges a gratuitous ARP request and reply that claim ADDR for MAC.

Exit 0 when every expectation held, 1 otherwise.
"""
import hashlib
import os
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tcp_peer import accept, read_to_end, run  # noqa: E402

ETH_P_ALL = 0x0003
ETH_P_IP = 0x0800
ETH_P_ARP = 0x0806
FIN, SYN, RST, PSH, ACK = 0x01, 0x02, 0x04, 0x08, 0x10


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def mac_bytes(text):
    return bytes(int(x, 16) for x in text.split(":"))


def ip_bytes(text):
    return socket.inet_aton(text)


class Wire:
    """The device as a raw packet socket: what the stack sends, and a way to
    send as the kernel would."""

    def __init__(self, dev):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        self.sock.bind((dev, 0))
        self.out = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
        self.out.bind((dev, 0))

    def send(self, frame):
        self.out.send(frame)

    def frames(self, seconds):
        """Frames that came from the stack (not the kernel's) for a while."""
        end = time.time() + seconds
        while True:
            left = end - time.time()
            if left <= 0:
                return
            r, _, _ = select.select([self.sock], [], [], left)
            if not r:
                return
            data, addr = self.sock.recvfrom(65535)
            if addr[2] == socket.PACKET_OUTGOING:
                continue
            yield data


def parse_tcp(frame):
    """(eth src, eth dst, ip src, ip dst, sport, dport, seq, ack, flags,
    window, payload) of an IPv4 TCP frame, else None."""
    if len(frame) < 54 or struct.unpack("!H", frame[12:14])[0] != ETH_P_IP:
        return None
    ip = frame[14:]
    ihl = (ip[0] & 0x0F) * 4
    total = struct.unpack("!H", ip[2:4])[0]
    if ip[9] != 6 or total > len(ip):
        return None
    t = ip[ihl:total]
    off = (t[12] >> 4) * 4
    sport, dport, seq, ack = struct.unpack("!HHII", t[:12])
    window = struct.unpack("!H", t[14:16])[0]
    return (frame[6:12], frame[0:6], ip[12:16], ip[16:20], sport, dport, seq, ack, t[13],
            window, t[off:])


def tcp_frame(eth_src, eth_dst, src, dst, sport, dport, seq, ack, flags, window, payload=b""):
    seg = struct.pack("!HHIIBBHHH", sport, dport, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF, 5 << 4,
                      flags, window, 0, 0) + payload
    pseudo = src + dst + struct.pack("!BBH", 0, 6, len(seg))
    seg = seg[:16] + struct.pack("!H", csum(pseudo + seg)) + seg[18:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(seg), 0x4B57, 0, 64, 6, 0, src, dst)
    ip = ip[:10] + struct.pack("!H", csum(ip)) + ip[12:]
    return eth_dst + eth_src + struct.pack("!H", ETH_P_IP) + ip + seg


class Connection:
    """What the stack's segments of one connection tell about it."""

    def __init__(self, wire, kernel_ip, kernel_port):
        self.wire = wire
        self.kernel_ip = ip_bytes(kernel_ip)
        self.kernel_port = kernel_port
        self.last = None
        self.snd_max = None

    def take(self, frame):
        p = parse_tcp(frame)
        if not p or p[3] != self.kernel_ip or p[5] != self.kernel_port:
            return None
        self.last = p
        edge = (p[6] + len(p[10]) + (1 if p[8] & (SYN | FIN) else 0)) & 0xFFFFFFFF
        if self.snd_max is None or ((edge - self.snd_max) & 0xFFFFFFFF) < 0x80000000:
            self.snd_max = edge
        return p

    def watch(self, seconds):
        for f in self.wire.frames(seconds):
            self.take(f)

    def forge(self, flags, seq, ack, payload=b""):
        stack_mac, kernel_mac, stack_ip = self.last[0], self.last[1], self.last[2]
        stack_port = self.last[4]
        self.wire.send(tcp_frame(kernel_mac, stack_mac, self.kernel_ip, stack_ip, self.kernel_port,
                                 stack_port, seq, ack, flags, 8192, payload))

    def answers(self, seconds):
        """(flags, acknowledgement, data length) of each segment the stack
        sends for a while."""
        out = []
        for f in self.wire.frames(seconds):
            p = self.take(f)
            if p:
                out.append((p[8], p[7], len(p[10])))
        return out


def tcp(dev, addr, port, path, first):
    with open(path, "rb") as f:
        data = f.read()
    wire = Wire(dev)
    conn = accept(addr, port, rcvbuf=4096)
    c = Connection(wire, addr, port)
    head = read_to_end(conn, first)
    # The stack fills our window and waits; then it sends only its probes.
    c.watch(2.0)
    if c.last is None:
        print("FAIL: no segment of the stack seen")
        return 1
    ok = True
    rcv_nxt, window = c.last[7], c.last[9]
    print("stalled: rcv_nxt %u, window %u, sent up to %u" % (rcv_nxt, window, c.snd_max), flush=True)
    sent = c.snd_max
    forged = [
        ("RST inside the window", RST | ACK, rcv_nxt + 1, sent, True),
        ("RST at the window's last number", RST | ACK, rcv_nxt + window - 1, sent, True),
        ("RST at the window's edge", RST | ACK, rcv_nxt + window, sent, False),
        ("RST beyond the window", RST | ACK, rcv_nxt + window + 5000, sent, False),
        ("SYN", SYN, rcv_nxt + 100, sent, True),
        ("FIN whose ACK is 4096 beyond what was sent", FIN | ACK, rcv_nxt, sent + 4096, True),
    ]
    def bare_ack(answers):
        return any(f == ACK and a == rcv_nxt and n == 0 for f, a, n in answers)

    for name, flags, seq, ack, challenged in forged:
        c.forge(flags, seq, ack)
        got = bare_ack(c.answers(0.6))
        print("%s: %s" % (name, "challenged" if got else "no answer"), flush=True)
        ok &= got == challenged
    # Data at rcv_nxt that acknowledges what the stack never sent.
    c.forge(ACK | PSH, rcv_nxt, c.snd_max + 1000000000, b"X" * 200)
    answers = c.answers(0.6)
    taken = any(a != rcv_nxt for _, a, _ in answers)
    answered = bare_ack(answers)
    print("200 bytes with an ACK 10^9 ahead: %s, %s" % ("taken" if taken else "dropped",
          "answered" if answered else "not answered"), flush=True)
    ok &= answered and not taken
    rest = read_to_end(conn)
    got = head + rest
    same = hashlib.sha256(got).digest() == hashlib.sha256(data).digest()
    print("received %d bytes, %s" % (len(got), "the same" if same else "NOT the same"), flush=True)
    ok &= same
    conn.sendall(data)
    conn.close()
    print("echoed %d bytes" % len(data))
    return 0 if ok else 1


def reset_at_rcv_nxt(c, seconds):
    """Watches the stack's segments for a while, then forges a reset at
    exactly the number it expects next (its last acknowledgement); False
    when it sent nothing."""
    c.watch(seconds)
    if c.last is None:
        print("FAIL: no segment of the stack seen")
        return False
    c.forge(RST | ACK, c.last[7], c.snd_max)
    print("reset at rcv_nxt %u" % c.last[7], flush=True)
    return True


def tcp_reset(dev, addr, port):
    wire = Wire(dev)
    conn = accept(addr, port)
    if not reset_at_rcv_nxt(Connection(wire, addr, port), 1.0):
        return 1
    time.sleep(1.0)
    conn.close()
    return 0


def passive_reset(addr, port, count):
    first = os.urandom(count)
    s = socket.create_connection((addr, port), timeout=30)
    s.sendall(first)
    with open("first.sent", "wb") as f:
        f.write(first)
    # Everything is acknowledged (and read) before the reset goes.
    time.sleep(1.5)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    print("reset after %d bytes" % count, flush=True)
    time.sleep(0.2)
    try:
        s2 = socket.create_connection((addr, port), timeout=5)
        s2.sendall(b"a second peer's bytes\r\n")
        time.sleep(1.0)
        s2.close()
        print("second connection accepted", flush=True)
    except OSError as e:
        print("second connection failed (%s)" % (e.strerror or e.__class__.__name__), flush=True)
    return 0


def arp_frame(opcode, sender_mac, ip, target_mac, eth_dst):
    body = struct.pack("!HHBBH6s4s6s4s", 1, ETH_P_IP, 6, 4, opcode, sender_mac, ip, target_mac, ip)
    return eth_dst + sender_mac + struct.pack("!H", ETH_P_ARP) + body + b"\0" * 18


def garp(dev, addr, mac):
    wire = Wire(dev)
    bcast = b"\xff" * 6
    m = mac_bytes(mac)
    wire.send(arp_frame(1, m, ip_bytes(addr), b"\0" * 6, bcast))
    wire.send(arp_frame(2, m, ip_bytes(addr), bcast, bcast))
    print("claimed %s for %s" % (addr, mac), flush=True)
    return 0


def main(argv):
    mode = argv[1] if len(argv) > 1 else ""
    if mode == "tcp" and len(argv) == 7:
        return tcp(argv[2], argv[3], int(argv[4]), argv[5], int(argv[6]))
    if mode == "tcp-reset" and len(argv) == 5:
        return tcp_reset(argv[2], argv[3], int(argv[4]))
    if mode == "passive-reset" and len(argv) == 5:
        return passive_reset(argv[2], int(argv[3]), int(argv[4]))
    if mode == "garp" and len(argv) == 5:
        return garp(argv[2], argv[3], argv[4])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    run(main)
