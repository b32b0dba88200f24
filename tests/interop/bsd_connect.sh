#!/bin/bash
# BSD sockets against the Linux kernel over TAP and through slirp, with a
# connect program built outside the tree from an installed prefix, once
# through the CMake package and once through pkg-config. The kernel accepts
# a connection and reads end of file after close_socket; refuses one with
# its reset (ECONNREFUSED, 64); an address on the subnet answers nobody's
# ARP (EHOSTUNREACH, 66); nftables drops the SYNs while SOCKDELAY is 2 s
# (ETIMEDOUT, 63); a datagram socket is associated. On slirp, whose host
# sockets live in the program's own process, the connection reaches a
# listener on the namespace's loopback.
. "$KIWA_INTEROP_LIB"
need socat
need pkg-config
need nft
need ss
prefix=$PWD/inst
install_stack "$prefix"
build_outside bsd_connect "$prefix"
progs="client/build/bsd_connect client/bsd_connect_pc"

listening() { ss -Hltn "sport = :$1" | grep -q .; }

# expect OUTPUT LINE...: each line is in the program's output.
expect() {
  local out=$1; shift
  for line in "$@"; do
    grep -qxF "$line" <<<"$out" || fail "wanted \"$line\", got: $out"
  done
}

# A connection the peer accepts; after close_socket the peer reads end of
# file, not a reset, with nothing before it.
accepted() {   # accepted PROGRAM HOST PORT LISTEN-ADDRESS
  : >peer.out   # emptied before the peer starts: the last one's "listening" must not count
  timeout 30 /usr/bin/python3 "$SRC/tests/interop/tcp_peer.py" read-to-eof $4 $3 >peer.out 2>&1 &
  local peer=$!
  wait_until 10 grep -q listening peer.out || fail "the peer did not listen: $(cat peer.out)"
  local out
  out=$(timeout 30 "$1" $2 $3) || fail "$1 to $2:$3: $out"
  expect "$out" "connect: 0" "close_socket: 0"
  wait $peer || fail "$1: $(cat peer.out)"
  grep -qx "end of file after 0 bytes" peer.out || fail "$1: $(cat peer.out)"
}

make_tap tap0 10.9.0.1/24
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0"
export KIWA_PKTDRV=tap:tap0
for prog in $progs; do
  accepted $prog 10.9.0.1 7411 10.9.0.1
  out=$(timeout 30 $prog 10.9.0.1 7412)
  expect "$out" "connect: ECONNREFUSED (64)"
  out=$(timeout 60 $prog 10.9.0.77 7411)
  expect "$out" "connect: EHOSTUNREACH (66)"
  out=$(timeout 30 $prog -u 10.9.0.1 7413) || fail "$prog -u: $out"
  expect "$out" "connect: 0" "close_socket: 0"
done
pass "over TAP: connected and closed to end of file, refused (64), unreachable (66), UDP associated"

nft -f - <<'NFT' || fail "cannot load the drop rule"
table inet kiwa {
  chain in {
    type filter hook input priority 0;
    tcp dport 7414 counter drop
  }
}
NFT
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0" "SOCKDELAY = 2"
timeout 30 socat TCP4-LISTEN:7414,bind=10.9.0.1,reuseaddr,fork - >/dev/null &
wait_until 10 listening 7414 || fail "socat did not listen on 7414"
for prog in $progs; do
  start=$SECONDS
  out=$(timeout 30 $prog 10.9.0.1 7414)
  expect "$out" "connect: ETIMEDOUT (63)"
  [ $((SECONDS - start)) -le 6 ] || fail "$prog took $((SECONDS - start)) s to give up with SOCKDELAY 2"
done
dropped=$(nft list chain inet kiwa in | sed -n 's/.*counter packets \([0-9]*\).*/\1/p')
[ "${dropped:-0}" -ge 2 ] || fail "nftables dropped ${dropped:-no} SYNs"
pass "SYNs dropped: ETIMEDOUT (63) within SOCKDELAY"

unset KIWA_PKTDRV
write_cfg KIWANO.CFG "MY_IP = 10.0.2.15" "NETMASK = 255.255.255.0" "GATEWAY = 10.0.2.2"
for prog in $progs; do
  accepted $prog 10.0.2.2 7415 127.0.0.1
done
pass "on slirp: connected to the namespace's loopback and closed to end of file"
