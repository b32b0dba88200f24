#!/usr/bin/python3
"""Sends datagrams to DEST:PORT as fast as the kernel takes them, each from
its own source port: each DATAGRAM is SPORT:LENGTH:TAG, the datagram being TAG
followed by '.' up to LENGTH bytes (LENGTH 0: an empty datagram)."""
import socket
import sys


def main(argv):
    dest, port = argv[1], int(argv[2])
    socks = {}
    for datagram in argv[3:]:
        sport, length, tag = datagram.split(":")
        sport, length = int(sport), int(length)
        if sport not in socks:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("0.0.0.0", sport))
            socks[sport] = s
        data = (tag.encode() + b"." * length)[:length]
        socks[sport].sendto(data, (dest, port))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
