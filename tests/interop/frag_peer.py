#!/usr/bin/python3
"""Writes IPv4 fragments of one UDP datagram onto a link with a packet socket,
as crafted as a test needs them:

  frag_peer.py IFACE DSTMAC SRC DST ID TTL PIECES FILE

The datagram carries FILE's bytes from port 7003 to port 7002 with a correct
UDP checksum; it is cut into pieces of 1480 bytes, of which PIECES (indices,
comma-separated, in the order given) are sent, each in a frame from IFACE's
own address to DSTMAC."""
import socket
import struct
import sys


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def udp(src, dst, payload):
    length = 8 + len(payload)
    pseudo = src + dst + struct.pack("!BBH", 0, 17, length)
    head = struct.pack("!HHHH", 7003, 7002, length, 0)
    s = checksum(pseudo + head + payload) or 0xFFFF
    return struct.pack("!HHHH", 7003, 7002, length, s) + payload


def fragment(src, dst, ident, ttl, data, first, more):
    flags = (first // 8) | (0x2000 if more else 0)
    head = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(data), ident, flags, ttl, 17, 0, src, dst)
    head = head[:10] + struct.pack("!H", checksum(head)) + head[12:]
    return head + data


def main():
    iface, dstmac, src, dst, ident, ttl, pieces, path = sys.argv[1:9]
    src, dst = socket.inet_aton(src), socket.inet_aton(dst)
    with open(path, "rb") as f:
        payload = udp(src, dst, f.read())
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((iface, 0))
    own = s.getsockname()[4]
    link = bytes.fromhex(dstmac.replace(":", "")) + own + b"\x08\x00"
    cuts = [(i, payload[i:i + 1480]) for i in range(0, len(payload), 1480)]
    for n in pieces.split(","):
        first, data = cuts[int(n)]
        more = first + len(data) < len(payload)
        s.send(link + fragment(src, dst, int(ident, 0), int(ttl), data, first, more))


if __name__ == "__main__":
    main()
