#!/usr/bin/python3
"""Reads pcap capture files (plain or gzip-compressed) as a reader must:
header first, then records whose captured length is what follows them.

  pcap_frames.py check FILE LINKTYPE      the file is well formed, of that
                                          link type; prints the record count
  pcap_frames.py same OURS THEIRS         THEIRS, from the first frame of OURS
                                          up to the end marker, holds the same
                                          frames, byte for byte, in that order
  pcap_frames.py mark tap|tun start|end DEV LOG
                                          writes marker frames into the device
                                          until LOG (a capture's line-buffered
                                          output) shows one
"""
import fcntl
import gzip
import os
import struct
import sys
import time


def fail(msg):
    print("pcap_frames: " + msg, file=sys.stderr)
    sys.exit(1)


def read(name):
    with open(name, "rb") as f:
        data = f.read()
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    if len(data) < 24:
        fail("%s: %d bytes, no file header" % (name, len(data)))
    magic, major, minor, _zone, _sigfigs, snaplen, linktype = struct.unpack("<IHHiIII", data[:24])
    if magic != 0xA1B2C3D4 or (major, minor) != (2, 4):
        fail("%s: magic %08x version %d.%d" % (name, magic, major, minor))
    frames = []
    at = 24
    while at < len(data):
        if at + 16 > len(data):
            fail("%s: record %d: header cut at %d bytes" % (name, len(frames) + 1, len(data) - at))
        _sec, usec, caplen, origlen = struct.unpack("<IIII", data[at:at + 16])
        at += 16
        n = len(frames) + 1
        if usec >= 1000000:
            fail("%s: record %d: %d microseconds" % (name, n, usec))
        if caplen > snaplen:
            fail("%s: record %d: %d bytes above the snapshot length %d" % (name, n, caplen, snaplen))
        if caplen != origlen:
            fail("%s: record %d: captured %d of %d bytes" % (name, n, caplen, origlen))
        if at + caplen > len(data):
            fail("%s: record %d: %d bytes announced, %d there" % (name, n, caplen, len(data) - at))
        frames.append(data[at:at + caplen])
        at += caplen
    return linktype, frames


def main(argv):
    if len(argv) == 4 and argv[1] == "check":
        linktype, frames = read(argv[2])
        if linktype != int(argv[3]):
            fail("%s: link type %d, want %s" % (argv[2], linktype, argv[3]))
        print(len(frames))
        return 0
    if len(argv) == 4 and argv[1] == "same":
        _, ours = read(argv[2])
        _, theirs = read(argv[3])
        # What crossed the device before the stack opened it, and after it
        # closed it, is not ours.
        for end in (MARKS["tap", "end"], ip_with_checksum(MARKS["tun", "end"])):
            if end in theirs:
                theirs = theirs[:theirs.index(end)]
        if ours and ours[0] in theirs:
            theirs = theirs[theirs.index(ours[0]):]
        for i, (a, b) in enumerate(zip(ours, theirs)):
            if a != b:
                fail("frame %d differs:\n  %s\n  %s" % (i + 1, a.hex(), b.hex()))
        if len(ours) != len(theirs):
            fail("%d frames against %d" % (len(ours), len(theirs)))
        print(len(ours))
        return 0
    if len(argv) == 6 and argv[1] == "mark" and (argv[2], argv[3]) in MARKS:
        return mark(argv[2], argv[3], argv[4], argv[5])
    print(__doc__, file=sys.stderr)
    return 2


TUNSETIFF = 0x400454CA
IFF_TUN, IFF_TAP, IFF_NO_PI = 0x0001, 0x0002, 0x1000
# Ethernet frames of the two local experimental types; IPv4 datagrams from
# the device's peer to the discard port, from two source ports. With what a
# capture prints for each.
MARKS = {
    ("tap", "start"): bytes.fromhex("ffffffffffff02000000009988b5") + b"kiwa".ljust(46, b"."),
    ("tap", "end"): bytes.fromhex("ffffffffffff02000000009988b6") + b"kiwa".ljust(46, b"."),
    ("tun", "start"): bytes.fromhex("4500002000004000401100000a0901020a090101b8070009000c0000") + b"mark",
    ("tun", "end"): bytes.fromhex("4500002000004000401100000a0901020a090101b8080009000c0000") + b"mark",
}
SHOWN = {
    ("tap", "start"): "Local Experimental Ethertype 1",
    ("tap", "end"): "Local Experimental Ethertype 2",
    ("tun", "start"): "47111",
    ("tun", "end"): "47112",
}


def mark(kind, which, dev, log):
    """The capture runs once it shows a frame written after it started (and
    has caught up once it shows one written after the stack's last)."""
    fd = os.open("/dev/net/tun", os.O_RDWR)
    flags = (IFF_TAP if kind == "tap" else IFF_TUN) | IFF_NO_PI
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", dev.encode(), flags))
    frame = MARKS[kind, which]
    if kind == "tun":
        frame = ip_with_checksum(frame)
    end = time.time() + 30
    while time.time() < end:
        os.write(fd, frame)
        time.sleep(0.1)
        with open(log, errors="replace") as f:
            if SHOWN[kind, which] in f.read():
                os.close(fd)
                return 0
    fail("the capture shows no marker in %s" % log)


def ip_with_checksum(p):
    s = sum(struct.unpack("!10H", p[:20]))
    s = (s & 0xFFFF) + (s >> 16)
    s = (s & 0xFFFF) + (s >> 16)
    return p[:10] + struct.pack("!H", ~s & 0xFFFF) + p[12:]


if __name__ == "__main__":
    sys.exit(main(sys.argv))
