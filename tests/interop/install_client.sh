#!/bin/bash
# The installed stack serves a program built outside this tree: installed
# into a prefix of its own, a client is built once through the CMake package
# and once through pkg-config, and each exchanges a line with the kernel.
. "$KIWA_INTEROP_LIB"
need socat
need pkg-config
prefix=$PWD/inst
cmake --install "$BUILD" --prefix "$prefix" >install.log 2>&1 || fail "install: $(tail -5 install.log)"
for f in lib/libkiwa.a lib/libkiwa_platform.a include/kiwa/tcp.h include/kiwa/sys/kiwa_errno.h \
         lib/cmake/kiwa/kiwaConfig.cmake lib/pkgconfig/kiwa.pc; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done

mkdir -p client
cp "$SRC/tests/interop/progs/line_client.cpp" client/
cat >client/CMakeLists.txt <<'CM'
cmake_minimum_required(VERSION 3.25)
project(line_client CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(kiwa REQUIRED)
add_executable(line_client line_client.cpp)
target_link_libraries(line_client PRIVATE kiwa::kiwa)
CM
cmake -S client -B client/build -DCMAKE_PREFIX_PATH="$prefix" >cmake.log 2>&1 || fail "configure: $(tail -5 cmake.log)"
cmake --build client/build >>cmake.log 2>&1 || fail "build with the package: $(tail -5 cmake.log)"
PKG_CONFIG_PATH=$prefix/lib/pkgconfig g++ -std=c++20 client/line_client.cpp \
  $(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs kiwa) -o client/line_client_pc \
  >pc.log 2>&1 || fail "build with pkg-config: $(tail -5 pc.log)"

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
