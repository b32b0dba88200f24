"""Sends TFTP DATA packets that are not part of the transfer to the client
and counts the ERROR 5 answers it gets back.

  tftp_intruder.py BIND_ADDR DEST_ADDR DEST_PORT BLOCK SECONDS

Sends a DATA packet of BLOCK with 512 bytes of junk every 20 ms for SECONDS
seconds from BIND_ADDR (any port), then prints "errors N" with N the number
of ERROR packets with code 5 and the text "Unknown transfer ID" received.
"""
import socket
import struct
import sys
import time


def main():
    bind, dest, port, block, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((bind, 0))
    s.settimeout(0.02)
    junk = struct.pack("!HH", 3, block) + b"X" * 512
    errors = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        s.sendto(junk, (dest, port))
        try:
            data, _ = s.recvfrom(1024)
        except socket.timeout:
            continue
        except ConnectionRefusedError:
            continue
        if data[:4] == struct.pack("!HH", 5, 5) and data[4:].rstrip(b"\0") == b"Unknown transfer ID":
            errors += 1
    print("errors", errors)


main()
