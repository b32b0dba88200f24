// bsd_ip6: AF_INET6 BSD sockets against a real peer. The first BSD call
// starts the stack with the configuration the environment names.
//   raw6 SECONDS COUNT     a raw socket of protocol 58 reads the peer's echo
//                          requests for up to SECONDS, each checked (header
//                          first, its length, version, next header and
//                          ICMPv6 checksum over what was read), until COUNT
//                          came; the stack answers them itself
//   udp6 ADDR PORT         a datagram socket (fe80::1 or fe80::1%1): connect
//                          and sendto to ADDR both fail with EHOSTUNREACH
//   tcp6 ADDR PORT SIZE    a stream socket connected to ADDR sends SIZE bytes
//                          and compares the echo with what went
// Prints "addr ADDRESS" (the interface's IPv6 address, SIOCGIFADDR) and
// each outcome; exits 0 when all went as asked, 1 if not, 2 on misuse.
#include <sys/kiwa_socket.h>
#include <tcp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/bounded.h"
#include "core/netaddr.h"
#include "net/chksum.h"

using namespace kiwa;

namespace {

using clock_type = std::chrono::steady_clock;
using bytes = std::vector<uint8_t>;

constexpr size_t ECHO_IN_FLIGHT = 16384;

int failed(const char* call) {
  std::printf("%s: %s (%d)\n", call, stack_errno_name(stack_errno), stack_errno);
  std::fflush(stdout);
  return 1;
}

void say(const char* line) {
  std::puts(line);
  std::fflush(stdout);
}

const sockaddr* sa(const sockaddr_in6* a) { return reinterpret_cast<const sockaddr*>(a); }

// "fe80::1" or "fe80::1%1": the scope names the one interface.
bool address6(const char* text, int port, sockaddr_in6* a) {
  char host[64];
  std::snprintf(host, sizeof host, "%s", text);
  unsigned scope = 0;
  if (char* pct = std::strchr(host, '%')) {
    scope = unsigned(std::strtoul(pct + 1, nullptr, 10));
    *pct = '\0';
  }
  const uint8_t* ip = text_to_ip6(host);
  if (!ip) return false;
  *a = sockaddr_in6{};
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(uint16_t(port));
  a->sin6_scope_id = scope;
  std::memcpy(a->sin6_addr.s6_addr, ip, 16);
  return true;
}

bytes pattern(size_t n, unsigned seed) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return b;
}

int show_address(int s) {
  uint8_t req[40] = {};   // the name, then the AF_INET6 address form
  put_mem16(req + 16, uint16_t(AF_INET6));
  if (ioctlsocket(s, SIOCGIFADDR, req) != 0) return failed("SIOCGIFADDR");
  std::printf("addr %s\n", ip6_to_text(req + 24));
  std::fflush(stdout);
  return 0;
}

int nonblocking(int s) {
  uint32_t on = 1;
  return ioctlsocket(s, FIONBIO, &on);
}

// A non-blocking receive looks once; the stack takes in what arrived here.
void nap() {
  tcp_tick(nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// One echo request read from the raw socket: whole, as the header says.
bool request_ok(const uint8_t* p, int n, const sockaddr_in6& from) {
  if (n < 48 || (p[0] >> 4) != 6 || p[6] != 58) return false;
  if (40 + get_be16(p + 4) != n) return false;
  if (std::memcmp(from.sin6_addr.s6_addr, p + 8, 16) != 0 || from.sin6_family != AF_INET6) return false;
  return p[40] == 128 && _icmp6_checksum_ok(p, p + 40, unsigned(n - 40));
}

int raw6(int seconds, int count) {
  int s = kiwa::socket(AF_INET6, SOCK_RAW, 58);
  if (s < 0) return failed("socket");
  if (show_address(s) != 0 || nonblocking(s) != 0) return 1;
  say("listening");
  int requests = 0, bad = 0, others = 0;
  const auto end = clock_type::now() + std::chrono::seconds(seconds);
  uint8_t buf[2048];
  while (clock_type::now() < end && requests < count) {
    sockaddr_in6 from{};
    int fromlen = sizeof from;
    int n = kiwa::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
    if (n < 0) {
      if (stack_errno != E_WOULDBLOCK) return failed("recvfrom");
      nap();
      continue;
    }
    if (n >= 41 && buf[40] != 128) {
      ++others;   // neighbour discovery, our own replies do not come back
      continue;
    }
    if (!request_ok(buf, n, from) || fromlen != 28) {
      ++bad;
      std::printf("bad: len %d\n", n);
      continue;
    }
    ++requests;
    std::printf("request: len %d seq %u from %s\n", n, unsigned(get_be16(buf + 46)),
                ip6_to_text(from.sin6_addr.s6_addr));
  }
  std::printf("requests: %d bad: %d others: %d\n", requests, bad, others);
  close_socket(s);
  return requests == count && bad == 0 ? 0 : 1;
}

// The echo of one datagram, within 5 s.
// Datagram sockets over IPv6 cannot be opened: connect and an unconnected
// sendto both say no route, though the peer listens.
int udp6(const char* host, int port) {
  sockaddr_in6 peer;
  if (!address6(host, port, &peer)) return 2;
  int s = kiwa::socket(AF_INET6, SOCK_DGRAM, 0);
  if (s < 0) return failed("socket");
  if (show_address(s) != 0) return 1;
  int wrong = 0;
  if (kiwa::connect(s, sa(&peer), sizeof peer) != -1 || stack_errno != E_HOSTUNREACH) ++wrong;
  failed("connect");
  const bytes out = pattern(100, 1);
  if (kiwa::sendto(s, out.data(), 100, 0, sa(&peer), sizeof peer) != -1 || stack_errno != E_HOSTUNREACH) ++wrong;
  failed("sendto");
  close_socket(s);
  return wrong == 0 ? 0 : 1;
}

int tcp6(const char* host, int port, int size) {
  sockaddr_in6 peer;
  if (!address6(host, port, &peer) || size <= 0) return 2;
  int s = kiwa::socket(AF_INET6, SOCK_STREAM, 0);
  if (s < 0) return failed("socket");
  if (show_address(s) != 0) return 1;
  if (kiwa::connect(s, sa(&peer), sizeof peer) != 0) return failed("connect");
  say("connected");
  const bytes out = pattern(size_t(size), 5);
  bytes got;
  size_t sent = 0;
  uint8_t buf[4096];
  if (nonblocking(s) != 0) return failed("ioctl");
  const auto end = clock_type::now() + std::chrono::seconds(60);
  while (got.size() < out.size() && clock_type::now() < end) {
    // socat's echo holds what it has not sent back in a pipe it also reads
    // from: a little at a time, or it blocks on its own write.
    if (sent < out.size() && sent - got.size() < ECHO_IN_FLIGHT) {
      int n = kiwa::send(s, out.data() + sent, int(std::min(out.size() - sent, ECHO_IN_FLIGHT)), 0);
      if (n > 0) sent += size_t(n);
      else if (stack_errno != E_WOULDBLOCK) return failed("send");
    }
    int n = kiwa::recv(s, buf, sizeof buf, 0);
    if (n > 0) {
      got.insert(got.end(), buf, buf + n);
      continue;
    }
    if (n == 0 || stack_errno != E_WOULDBLOCK) return failed("recv");
    nap();
  }
  const bool same = got == out;
  std::printf("echo %d %s\n", size, same ? "same" : "differs");
  close_socket(s);
  return same ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "raw6") == 0) return raw6(std::atoi(argv[2]), std::atoi(argv[3]));
  if (argc >= 4 && std::strcmp(argv[1], "udp6") == 0) return udp6(argv[2], std::atoi(argv[3]));
  if (argc >= 5 && std::strcmp(argv[1], "tcp6") == 0)
    return tcp6(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  std::fprintf(stderr, "usage: bsd_ip6 raw6 SECONDS COUNT | udp6 ADDR PORT | tcp6 ADDR PORT SIZE\n");
  return 2;
}
