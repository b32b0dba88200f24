#!/bin/bash
# The installed stack serves a program built outside this tree: installed
# into a prefix of its own, a client is built once through the CMake package
# and once through pkg-config, and each exchanges a line with the kernel.
. "$KIWA_INTEROP_LIB"
need socat
need pkg-config
prefix=$PWD/inst
install_stack "$prefix"
for f in lib/libkiwa.a lib/libkiwa_platform.a include/kiwa/tcp.h include/kiwa/sys/kiwa_errno.h \
         include/kiwa/sys/kiwa_socket.h lib/cmake/kiwa/kiwaConfig.cmake lib/pkgconfig/kiwa.pc; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
build_outside line_client "$prefix"

make_tap tap0 10.9.0.1/24
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0"
export KIWA_PKTDRV=tap:tap0
for prog in client/build/line_client client/line_client_pc; do
  timeout 20 socat TCP4-LISTEN:7401,bind=10.9.0.1,reuseaddr SYSTEM:"sed -u s/^/echo-/" &
  sp=$!
  wait_until 10 sh -c "ss -Hltn 'sport = :7401' | grep -q ." || fail "socat did not listen"
  out=$(timeout 20 "$prog" 10.9.0.1 7401) || fail "$prog: $out"
  wait $sp
  echo "$out" | grep -qx "answer: echo-Hello from Kiwa-32" || fail "$prog: $out"
done
pass "installed libraries, headers, CMake package and pkg-config file build a client that talks to the kernel"
