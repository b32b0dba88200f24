#!/usr/bin/python3
# Stands in for pppd behind pppoe-server -q: slirp's user-space PPP peer on
# one end of a pseudo-terminal, the server's relay command on the other (this
# kernel has no PPP of its own). Called as pppd is: the relay command follows
# "pty". The server ends a session by ending this process, which ends both.
import os, pty, shutil, signal, subprocess, sys, tempfile, tty

relay_cmd = sys.argv[sys.argv.index("pty") + 1]
master, slave = pty.openpty()
tty.setraw(slave)
home = tempfile.mkdtemp()   # no ~/.slirprc of anyone's
peer = subprocess.Popen(
    ["slirp-fullbolt", "-P", "host addr 127.0.0.1", "lcp-echo-interval 1", "lcp-echo-failure 3"],
    stdin=slave, stdout=slave, stderr=subprocess.DEVNULL,
    env={"HOME": home, "PATH": os.environ.get("PATH", "")})
os.close(slave)
relay = subprocess.Popen("exec " + relay_cmd, shell=True, stdin=master, stdout=master)
signal.signal(signal.SIGTERM, lambda *_: relay.kill())
rc = relay.wait()
peer.kill()
peer.wait()
shutil.rmtree(home, ignore_errors=True)
sys.exit(rc)
