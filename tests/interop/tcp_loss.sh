#!/bin/bash
# A transfer each way through a path that loses 5 % of the segments in each
# direction (nftables on the kernel's side): retransmissions fill every gap
# and both arrive byte for byte.
. "$KIWA_INTEROP_LIB"
need socat
need nft
make_tap tap0 10.9.0.1/24
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0"
export KIWA_PKTDRV=tap:tap0
probe="$BUILD/interop/tcpprobe"

nft -f - <<'NFT' || fail "cannot load the loss rules"
table inet loss {
  chain in {
    type filter hook input priority 0;
    iifname "tap0" tcp dport { 7201, 7202 } numgen random mod 100 < 5 counter drop
  }
  chain out {
    type filter hook output priority 0;
    oifname "tap0" tcp sport { 7201, 7202 } numgen random mod 100 < 5 counter drop
  }
}
NFT

head -c 2000000 /dev/urandom >data
want=$(sha256sum <data)

timeout 100 socat -u TCP4-LISTEN:7201,bind=10.9.0.1,reuseaddr OPEN:got1,creat,trunc &
sp=$!
sleep 0.3
out=$(timeout 100 "$probe" send 10.9.0.1 7201 data) || fail "send through loss: $out"
wait $sp
[ "$(sha256sum <got1)" = "$want" ] || fail "sent through loss: $(stat -c %s got1) bytes arrived, not the same"

timeout 100 socat -u OPEN:data TCP4-LISTEN:7202,bind=10.9.0.1,reuseaddr &
sp=$!
sleep 0.3
out=$(timeout 100 "$probe" -b 16384 recv 10.9.0.1 7202 got2) || fail "receive through loss: $out"
wait $sp
[ "$(sha256sum <got2)" = "$want" ] || fail "received through loss: $(stat -c %s got2) bytes arrived, not the same"

# Both directions really lost segments on the way.
for chain in in out; do
  n=$(nft list chain inet loss $chain | sed -n 's/.*counter packets \([0-9]*\).*/\1/p')
  [ "${n:-0}" -gt 10 ] || fail "the $chain rule dropped ${n:-no} segments"
done
pass "2 MB each way through 5 % loss in both directions, byte-exact"
