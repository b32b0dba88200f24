#!/usr/bin/python3
"""The kernel's side of bsd_io.sh.

udp ADDR PORT COUNT: takes COUNT datagrams and prints "got N ok" (or "bad")
per datagram, byte i of a datagram of n being (i * 7 + n) & 255, compared
by hash; then "extra N" for any that come within half a second more; then
sends datagrams of 1 and 1472 bytes of the same pattern back to the sender.

select ADDR PORT: listens on TCP and UDP port PORT, takes the connection
and the datagrams "u1" and "u2", then sends "one" to u1, "two" to u2 and
"three" on the connection, each after the last one's "ack"; then reads the
connection to its end (counting the acks).
"""
import hashlib
import socket
import sys


def pattern(n):
    return bytes((i * 7 + n) & 255 for i in range(n))


def udp(addr, port, count):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    u.bind((addr, port))
    print("listening", flush=True)
    u.settimeout(30)
    sender = None
    for _ in range(count):
        data, sender = u.recvfrom(70000)
        same = hashlib.sha256(data).digest() == hashlib.sha256(pattern(len(data))).digest()
        print("got %d %s" % (len(data), "ok" if same else "bad"), flush=True)
    u.settimeout(0.5)
    try:
        while True:
            data, _ = u.recvfrom(70000)
            print("extra %d" % len(data), flush=True)
    except socket.timeout:
        pass
    for n in (1, 1472):
        u.sendto(pattern(n), sender)


def select(addr, port):
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    t.bind((addr, port))
    t.listen(1)
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind((addr, port))
    print("listening", flush=True)
    t.settimeout(30)
    u.settimeout(30)
    c, _ = t.accept()
    c.settimeout(30)
    who = {}
    while len(who) < 2:
        data, sender = u.recvfrom(100)
        who[data.decode()] = sender
    got = b""

    def ack():
        nonlocal got
        while b"ack\n" not in got:
            more = c.recv(100)
            if not more:
                raise SystemExit("the connection ended before an ack")
            got += more
        got = got.replace(b"ack\n", b"", 1)
        print("ack", flush=True)

    u.sendto(b"one", who["u1"])
    ack()
    u.sendto(b"two", who["u2"])
    ack()
    c.sendall(b"three")
    ack()
    while True:
        more = c.recv(100)
        if not more:
            break
        got += more
    print("then %d more acks, end" % got.count(b"ack\n"), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "udp":
        udp(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        select(sys.argv[2], int(sys.argv[3]))
