"""A TCP client for the echo and discard services that does not half-close
before it has read what it expects (the stack answers a FIN with its own).

  echo_client.py BIND_ADDR HOST PORT FILE EXPECT OUT

Connects from BIND_ADDR, sends FILE while reading, and reads until EXPECT
bytes came or, once everything was sent, nothing came for 2 s; writes what
came to OUT and closes. Exit 0 when the connection worked.
"""
import socket
import sys
import threading


def main():
    bind, host, port, name, expect, out = sys.argv[1:7]
    port, expect = int(port), int(expect)
    data = open(name, "rb").read()
    s = socket.create_connection((host, port), timeout=30, source_address=(bind, 0))
    sent = threading.Event()

    def send():
        s.sendall(data)
        sent.set()

    t = threading.Thread(target=send)
    t.start()
    got = bytearray()
    while len(got) < expect:
        s.settimeout(2 if sent.is_set() else 30)
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            if sent.is_set():
                break
            continue
        if not chunk:
            break
        got += chunk
    t.join()
    s.close()
    open(out, "wb").write(got)


main()
