#!/bin/bash
# README's own-program example as a reader pastes it: the program, its
# CMakeLists.txt and the commands that build and run it are taken from
# README.md as they stand, with the stack installed where README puts it
# (/opt, private to this test's mount namespace). The run lines, pasted three
# times in a row, print the answer every time; so does the program built
# with pkg-config. So does the BSD client beside it, on slirp and over TAP.
# slirp's NAT stays inside the runner's namespace.
. "$KIWA_INTEROP_LIB"
need socat
need pkg-config
need ss
section=$(awk '/^## Using the stack from your own program/ { on = 1; next } /^## / { on = 0 } on' \
  "$SRC/README.md")
# block TEXT: the section's indented block that starts with TEXT.
block() {
  awk -v start="$1" '
    function done() { if (inb && index(buf, start) == 1) { printf "%s", buf; found = 1; exit } inb = 0 }
    /^    / || (inb && /^$/) { if (!inb) { inb = 1; buf = "" } buf = buf substr($0, 5) "\n"; next }
    { done() }
    END { if (!found) done() }' <<<"$section"
}
install_line=$(block "cmake --preset default" | grep "^cmake --install ")
[[ $install_line == "cmake --install build/default --prefix /opt/kiwa" ]] ||
  fail "README installs elsewhere now: '$install_line'"
mount -t tmpfs kiwa-opt /opt || fail "cannot give this test a private /opt"
cmake --install "$BUILD" --prefix /opt/kiwa >install.log 2>&1 || fail "install: $(tail -5 install.log)"

mkdir hello && cd hello || fail "no directory"
block "// hello HOST PORT" >hello.cpp
block "cmake_minimum_required" >CMakeLists.txt
build_cmake=$(block "cmake -S . -B build")
build_pc=$(block "mkdir -p build && g++")
run=$(block "printf 'MY_IP")
for part in hello.cpp CMakeLists.txt; do [ -s $part ] || fail "README has no $part"; done
[ -n "$build_cmake" ] && [ -n "$build_pc" ] && [ -n "$run" ] || fail "README lacks a command block"

bash -c "$build_cmake" >build.log 2>&1 || fail "build with CMake: $(tail -5 build.log)"
[ -x build/hello ] || fail "the CMake build made no build/hello"
# pasted: runs the lines; their output (to a file: a peer the lines leave
# running must not hold the test up) is checked for the answer.
pasted() {
  timeout 60 bash -c "$run" >run.out 2>&1
  grep -qx "answer: echo-Hello from Kiwa-32" run.out || fail "$1: $(cat run.out)"
}
for i in 1 2 3; do pasted "pasted run $i"; done
pass "the example built with CMake answers in three pasted runs in a row"

rm -rf build
bash -c "$build_pc" >build.log 2>&1 || fail "build with pkg-config: $(tail -5 build.log)"
pasted "run of the pkg-config build"
pass "the example built with pkg-config answers"

# The BSD client beside it, from its own blocks: both builds answer on
# slirp, and the CMake build also over TAP with the kernel as its peer.
cd .. && mkdir bsd_hello && cd bsd_hello || fail "no directory"
block "// bsd_hello HOST PORT" >bsd_hello.cpp
block "cmake_minimum_required(VERSION 3.25)
project(bsd_hello" >CMakeLists.txt
bsd_pc=$(block "mkdir -p build && g++ -std=c++20 bsd_hello.cpp")
bsd_run=$(block "socat TCP4-LISTEN:7008")
for part in bsd_hello.cpp CMakeLists.txt; do [ -s $part ] || fail "README has no BSD $part"; done
[ -n "$bsd_pc" ] && [ -n "$bsd_run" ] || fail "README lacks a BSD command block"
bsd_pasted() {
  timeout 60 bash -c "$bsd_run" >run.out 2>&1
  grep -qx "answer: echo-Hello from a BSD socket" run.out || fail "$1: $(cat run.out)"
}
bash -c "$build_cmake" >build.log 2>&1 || fail "BSD client with CMake: $(tail -5 build.log)"
[ -x build/bsd_hello ] || fail "the CMake build made no build/bsd_hello"
for i in 1 2; do bsd_pasted "BSD client, pasted run $i"; done
cp build/bsd_hello bsd_hello_cmake
rm -rf build
bash -c "$bsd_pc" >build.log 2>&1 || fail "BSD client with pkg-config: $(tail -5 build.log)"
bsd_pasted "BSD client built with pkg-config"
pass "the BSD client built with CMake and with pkg-config answers on slirp"

make_tap tap0 10.9.0.1/24
write_cfg KIWANO.CFG "MY_IP = 10.9.0.2" "NETMASK = 255.255.255.0"
timeout 60 socat TCP4-LISTEN:7009,bind=10.9.0.1,reuseaddr,fork SYSTEM:"sed -u s/^/echo-/" &
sp=$!
wait_until 10 sh -c "ss -Hltn 'sport = :7009' | grep -q ." || fail "socat did not listen on the TAP"
for prog in ./bsd_hello_cmake build/bsd_hello; do
  out=$(KIWA_PKTDRV=tap:tap0 timeout 30 $prog 10.9.0.1 7009) || fail "$prog over TAP: $out"
  grep -qx "answer: echo-Hello from a BSD socket" <<<"$out" || fail "$prog over TAP: $out"
done
kill $sp
pass "both BSD client builds exchange their line with the kernel over TAP"
