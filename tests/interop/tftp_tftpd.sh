#!/bin/bash
# The boot loader against tftpd-hpa over a TAP device: files of 0, 512, 1025
# and 100,000 bytes arrive byte for byte, also through 5 % loss each way; a
# missing file gives the server's error and the outcome 0; strangers that
# send DATA to the client's port get ERROR 5 and the file stays exact; the
# server's port is the one the services file gives.
. "$KIWA_INTEROP_LIB"
need in.tftpd
need nft
make_tap tap0 10.9.0.1/24
ip addr add 10.9.0.3/24 dev tap0
export KIWA_PKTDRV=tap:tap0 KIWANO_CFG=$PWD
writer="$BUILD/interop/tftp_writer"

mkdir -m 0700 root
for size in 0 512 1025 100000; do head -c $size /dev/urandom >root/f$size; done
in.tftpd -L -a 10.9.0.1:69 -s -u root "$PWD/root" &
wait_until 5 sh -c "ss -uln | grep -q 10.9.0.1:69" || fail "tftpd did not start"

cfg() { write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0" "TFTP.SERVER = 10.9.0.1" "$@"; }

# load NAME OUT [KEY=VALUE...]: the load of root/NAME into OUT; its line.
load() {
  local name=$1 out=$2; shift 2
  cfg "TFTP.BOOT_FILE = $name" "$@"
  timeout 200 "$writer" "$out" >"$out.log" 2>&1 || fail "$name: the load did not run: $(cat "$out.log")"
  tr -d '\r' <"$out.log" | grep '^load '
}

for size in 0 512 1025 100000; do
  line=$(load f$size got$size)
  [ "$line" = "load 1 $size $(( (size + 511) / 512 ))" ] || fail "$size bytes: $line"
  cmp -s root/f$size got$size || fail "$size bytes arrived changed"
done
pass "files of 0, 512, 1025 and 100000 bytes, byte-exact"

for size in 1025 100000; do
  line=$(KIWA_PKTDRV_LOSS=tx=5,rx=5,seed=$size load f$size lossy$size "TFTP.TIMEOUT = 1" "TFTP.RETRY = 10")
  [[ $line == "load 1 $size "* ]] || fail "$size bytes through loss: $line"
  cmp -s root/f$size lossy$size || fail "$size bytes through loss arrived changed"
done
pass "1025 and 100000 bytes through 5 % loss each way, byte-exact"

line=$(load nothere missing)
[ "$line" = "load 0 0 0" ] || fail "missing file: $line"
grep -q "^tftp: Error: ENOTFOUND (1): File not found" missing.log || fail "no error line: $(cat missing.log)"
pass "a missing file: the server's error and the outcome 0"

# The first request is lost; meanwhile another host sends DATA 1 to the
# client's fixed port. During the transfer the server's address sends DATA
# from another port. Both are told "Unknown transfer ID"; the file is the
# server's.
nft -f - <<'NFT' || fail "cannot load the rule that drops the first request"
table inet firstrrq {
  chain in {
    type filter hook input priority 0;
    iifname "tap0" udp dport 69 quota until 45 bytes counter drop
  }
}
NFT
head -c 4000000 /dev/urandom >root/big
cfg "TFTP.BOOT_FILE = big" "TFTP.PORT = 3069" "TFTP.TIMEOUT = 2"
timeout 100 "$writer" big.got >big.log 2>&1 &
wp=$!
/usr/bin/python3 "$SRC/tests/interop/tftp_intruder.py" 10.9.0.3 10.9.0.2 3069 1 1.5 >stranger.out
wait_until 20 test -s big.got || fail "the transfer did not begin: $(cat big.log)"
/usr/bin/python3 "$SRC/tests/interop/tftp_intruder.py" 10.9.0.1 10.9.0.2 3069 2 0.5 >sideport.out
wait $wp || fail "the load with strangers did not run: $(cat big.log)"
line=$(tr -d '\r' <big.log | grep '^load ')
[[ $line == "load 1 4000000 "* ]] || fail "with strangers: $line ($(cat big.log))"
cmp -s root/big big.got || fail "with strangers the file arrived changed"
n=$(nft list chain inet firstrrq in | sed -n 's/.*counter packets \([0-9]*\).*/\1/p')
[ "${n:-0}" -ge 1 ] || fail "the rule dropped no request"
read -r _ e1 <stranger.out
[ "${e1:-0}" -gt 0 ] || fail "the other host got no ERROR 5: $(cat stranger.out)"
read -r _ e2 <sideport.out
[ "${e2:-0}" -gt 0 ] || fail "the server's other port got no ERROR 5: $(cat sideport.out)"
pass "strangers before and during the transfer got ERROR 5 ($e1 and $e2 times); 4 MB byte-exact"

# The server's port comes from the services file: a second server on 1069
# with a file of its own, named as "tftp" there.
mkdir -m 0700 root1069
head -c 3000 /dev/urandom >root1069/f3000
in.tftpd -L -a 10.9.0.1:1069 -s -u root "$PWD/root1069" &
wait_until 5 sh -c "ss -uln | grep -q 10.9.0.1:1069" || fail "the second tftpd did not start"
printf 'tftp\t\t1069/udp\n' >services
line=$(load f3000 got3000 "SERVICES = $PWD/services")
[ "$line" = "load 1 3000 6" ] || fail "through the services file's port: $line"
cmp -s root1069/f3000 got3000 || fail "the file from port 1069 arrived changed"
pass "the services file's tftp/udp port (1069) is asked, the file byte-exact"
