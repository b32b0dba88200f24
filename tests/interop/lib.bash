# Helpers for interoperability test scripts (sourced; runs inside the test's
# own namespaces, see netns-run).
set -u
BUILD=${KIWA_BUILD_DIR:?}
SRC=${KIWA_SOURCE_DIR:?}

fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "PASS: $*"; }
need() { command -v "$1" >/dev/null || fail "missing peer program '$1' (run scripts/setup)"; }

# make_tap NAME CIDR: a persistent TAP device, the kernel's side addressed.
make_tap() {
  ip tuntap add dev "$1" mode tap || fail "cannot create TAP $1"
  ip addr add "$2" dev "$1"
  ip link set "$1" up
}
# make_tun NAME LOCAL PEER: a persistent TUN device (raw IP) with a peer route.
make_tun() {
  ip tuntap add dev "$1" mode tun || fail "cannot create TUN $1"
  ip addr add "$2" peer "$3" dev "$1"
  ip link set "$1" up
}
# pppoe_server_tap: an unaddressed TAP tap0 with pppoe-server on it
# (concentrator kiwa-ac, service kiwa), the stack's driver on tap0 and its
# configuration in this directory. The server's pppd fails at once (this
# kernel has no PPP), and the server ends each session with PADT.
pppoe_server_tap() {
  need pppoe-server
  need tshark
  ip tuntap add dev tap0 mode tap || fail "cannot create TAP tap0"
  ip link set tap0 up
  pppoe-server -F -I tap0 -L 10.0.0.1 -R 10.0.0.2 -C kiwa-ac -S kiwa &
  export KIWA_PKTDRV=tap:tap0 KIWANO_CFG=$PWD
}
# wait_until SECONDS CMD...: poll CMD until it succeeds.
wait_until() {
  local t=$1; shift
  local end=$((SECONDS + t))
  while ! "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.1
  done
}
# snmp PROTO FIELD: a counter of this namespace's kernel (/proc/net/snmp).
snmp() {
  awk -v p="$1:" -v f="$2" '$1 == p { if (!n) { for (i = 2; i <= NF; i++) k[i] = $i; n = 1 }
                                      else for (i = 2; i <= NF; i++) if (k[i] == f) print $i }' /proc/net/snmp
}
# link_ready NAME: the kernel sends on a TAP or TUN device again only once it
# has taken in that a program opened it; until then (a kernel worker applies
# the change, late on a busy machine) it drops what it would send there.
link_ready() {
  wait_until 10 sh -c "ip link show $1 | grep -q 'state UP'" || fail "$1 never came up"
}
# write_cfg FILE KEY=VALUE...: a configuration file for the stack.
write_cfg() {
  local f=$1; shift
  : >"$f"
  for kv in "$@"; do echo "$kv" >>"$f"; done
}
# install_stack PREFIX: the build installed into PREFIX, as a user installs it.
install_stack() {
  cmake --install "$BUILD" --prefix "$1" >install.log 2>&1 || fail "install: $(tail -5 install.log)"
}
# build_outside NAME PREFIX: the program tests/interop/progs/NAME.cpp built
# outside the tree against the stack installed in PREFIX, once through the
# CMake package (client/build/NAME) and once through pkg-config
# (client/NAME_pc).
build_outside() {
  local name=$1 prefix=$2
  mkdir -p client
  cp "$SRC/tests/interop/progs/$name.cpp" client/
  cat >client/CMakeLists.txt <<CM
cmake_minimum_required(VERSION 3.25)
project($name CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(kiwa REQUIRED)
add_executable($name $name.cpp)
target_link_libraries($name PRIVATE kiwa::kiwa)
CM
  cmake -S client -B client/build -DCMAKE_PREFIX_PATH="$prefix" >cmake.log 2>&1 ||
    fail "configure: $(tail -5 cmake.log)"
  cmake --build client/build >>cmake.log 2>&1 || fail "build with the package: $(tail -5 cmake.log)"
  g++ -std=c++20 client/$name.cpp $(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs kiwa) \
    -o client/${name}_pc >pc.log 2>&1 || fail "build with pkg-config: $(tail -5 pc.log)"
}
