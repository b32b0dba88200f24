#!/usr/bin/env python3
"""The kernel's side of the TCP interoperability tests: one connection on
ADDR:PORT, served as the mode says, then exit 0 (1 on a time-out).

  echo-after-eof ADDR PORT       read until the peer's FIN, send it all back, close
  send-close ADDR PORT FILE      send the file at once and close
  reset ADDR PORT                send a greeting, then end with a reset
  shut-then-read ADDR PORT OUT DELAY
                                 after DELAY seconds close our sending side
                                 (FIN first), then read to the end into OUT
  read-to-eof ADDR PORT           read until the peer's FIN: 0 after an end of
                                 file, 1 after a reset
  slow-reader ADDR PORT OUT PAUSE [FIRST]
                                 read FIRST bytes (default 100000), read nothing
                                 for PAUSE seconds, then read to the end into OUT
"""
import socket
import struct
import sys
import time


def accept(addr, port, rcvbuf=None):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if rcvbuf:
        # Inherited by the accepted connection: its window closes quickly.
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    srv.bind((addr, port))
    srv.listen(1)
    print("listening", flush=True)
    srv.settimeout(30)
    conn, _ = srv.accept()
    conn.settimeout(60)
    return conn


def read_to_end(conn, limit=None):
    parts = []
    got = 0
    while limit is None or got < limit:
        b = conn.recv(65536 if limit is None else min(65536, limit - got))
        if not b:
            break
        parts.append(b)
        got += len(b)
    return b"".join(parts)


def main(argv):
    mode, addr, port = argv[1], argv[2], int(argv[3])
    if mode == "echo-after-eof":
        conn = accept(addr, port)
        data = read_to_end(conn)
        conn.sendall(data)
        conn.close()
        print("echoed %d bytes" % len(data))
    elif mode == "send-close":
        conn = accept(addr, port)
        with open(argv[4], "rb") as f:
            conn.sendall(f.read())
        conn.close()
    elif mode == "reset":
        conn = accept(addr, port)
        conn.sendall(b"hello\r\n")
        time.sleep(0.5)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
    elif mode == "shut-then-read":
        out, delay = argv[4], float(argv[5])
        conn = accept(addr, port, rcvbuf=4096)
        time.sleep(delay)
        conn.shutdown(socket.SHUT_WR)
        data = read_to_end(conn)
        with open(out, "wb") as f:
            f.write(data)
        conn.close()
        print("read %d bytes after our FIN" % len(data))
    elif mode == "read-to-eof":
        conn = accept(addr, port)
        got = 0
        try:
            while True:
                b = conn.recv(65536)
                if not b:
                    break
                got += len(b)
        except ConnectionResetError:
            print("reset after %d bytes" % got)
            return 1
        conn.close()
        print("end of file after %d bytes" % got)
    elif mode == "slow-reader":
        out, pause = argv[4], float(argv[5])
        first = int(argv[6]) if len(argv) > 6 else 100000
        conn = accept(addr, port, rcvbuf=4096)
        head = read_to_end(conn, first)
        print("paused after %d bytes" % len(head), flush=True)
        time.sleep(pause)
        rest = read_to_end(conn)
        with open(out, "wb") as f:
            f.write(head + rest)
        conn.close()
        print("read %d bytes" % (len(head) + len(rest)))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


def run(entry):
    """Ends the program with entry's status; a time-out is a failure."""
    try:
        sys.exit(entry(sys.argv))
    except socket.timeout:
        print("timed out", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    run(main)
