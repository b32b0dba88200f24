#!/bin/bash
# README's own-program example as a reader pastes it: the program, its
# CMakeLists.txt and the commands that build and run it are taken from
# README.md as they stand, with the stack installed where README puts it
# (/opt, private to this test's mount namespace). The run lines, pasted three
# times in a row, print the answer every time; so does the program built
# with pkg-config. slirp's NAT stays inside the runner's namespace.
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
