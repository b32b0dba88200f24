// bsd_io: the BSD receive, send and select calls against a real peer. The
// first BSD call starts the stack with the configuration the environment
// names.
//   echo HOST PORT IN OUT   a stream socket sends file IN to an echo peer
//                           and writes what comes back to OUT, both driven
//                           by select on a non-blocking socket
//   sink HOST PORT OUT      a stream socket waits in select, writes every
//                           byte the peer sends to OUT, then reads the end
//                           twice ("end: 0 0")
//   udp HOST PORT SIZE...   a datagram socket sends one datagram of each
//                           size (byte i of a datagram of n is (i * 7 + n)
//                           & 255), then writes the next two datagrams that
//                           come back to dgram.1 and dgram.2
//   select [-i] HOST PORT   two datagram sockets and a stream socket to the
//                           peer's UDP and TCP port PORT; each datagram
//                           socket says "u1" or "u2" first; each time
//                           select finds one ready, prints it, reads it and
//                           sends "ack" on the stream; with -i standard
//                           input is in the read set too (its line is
//                           printed); ends after 3 (with -i 4) of them
//   raw HOST                a raw ICMP socket sends an echo request the
//                           program built (identifier 0x4b57, sequence 1)
//   arp HOST                a packet socket sends a broadcast ARP request
//                           for HOST, frame and all
// Prints each call's outcome; exits 0 when all went as asked, 1 if not.
#include <sys/kiwa_socket.h>
#include <tcp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/hostid.h"
#include "link/pcsed.h"
#include "net/chksum.h"
#include "inet_address.h"

using namespace kiwa;

namespace {

int failed(const char* call) {
  std::printf("%s: %s (%d)\n", call, stack_errno_name(stack_errno), stack_errno);
  return 1;
}

int open_to(int type, int protocol, const char* host, int port) {
  int s = kiwa::socket(AF_INET, type, protocol);
  if (s < 0) return s;
  sockaddr_in a = address_of(host, port);
  if (kiwa::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    failed("connect");
    close_socket(s);
    return -1;
  }
  return s;
}

// The stack runs on for a while so that the peer sees what went last.
void linger() {
  for (int i = 0; i < 100; ++i) {
    tcp_tick(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<uint8_t> read_file(const char* path) {
  std::vector<uint8_t> data;
  if (FILE* f = std::fopen(path, "rb")) {
    uint8_t buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    std::fclose(f);
  }
  return data;
}

bool write_file(const char* path, const uint8_t* data, size_t len) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  bool ok = std::fwrite(data, 1, len, f) == len;
  return std::fclose(f) == 0 && ok;
}

int echo(const char* host, int port, const char* in, const char* out) {
  std::vector<uint8_t> data = read_file(in);
  int s = open_to(SOCK_STREAM, 0, host, port);
  if (s < 0) return 1;
  kiwa::fcntl(s, F_SETFL, O_NONBLOCK);
  std::vector<uint8_t> back;
  size_t sent = 0;
  uint8_t buf[16384];
  while (back.size() < data.size()) {
    kiwa::fd_set rd{}, wr{};
    KIWA_FD_SET(s, &rd);
    if (sent < data.size()) KIWA_FD_SET(s, &wr);
    kiwa::timeval tv{10, 0};
    int n = kiwa::select(s + 1, &rd, &wr, nullptr, &tv);
    if (n <= 0) return n == 0 ? (std::printf("select: nothing for 10 s\n"), 1) : failed("select");
    if (KIWA_FD_ISSET(s, &wr)) {
      int w = kiwa::send(s, data.data() + sent, int(std::min<size_t>(data.size() - sent, 8192)), 0);
      if (w < 0 && stack_errno != E_WOULDBLOCK) return failed("send");
      if (w > 0) sent += size_t(w);
    }
    if (KIWA_FD_ISSET(s, &rd)) {
      int r = kiwa::recv(s, buf, sizeof buf, 0);
      if (r == 0) return std::printf("recv: end after %zu bytes\n", back.size()), 1;
      if (r < 0 && stack_errno != E_WOULDBLOCK) return failed("recv");
      if (r > 0) back.insert(back.end(), buf, buf + r);
    }
  }
  std::printf("sent %zu, received %zu\n", sent, back.size());
  if (!write_file(out, back.data(), back.size())) return 1;
  if (close_socket(s) != 0) return failed("close_socket");
  linger();
  return 0;
}

int sink(const char* host, int port, const char* out) {
  int s = open_to(SOCK_STREAM, 0, host, port);
  if (s < 0) return 1;
  std::vector<uint8_t> got;
  uint8_t buf[4000];
  for (;;) {
    kiwa::fd_set rd{};
    KIWA_FD_SET(s, &rd);
    kiwa::timeval tv{10, 0};
    int n = kiwa::select(s + 1, &rd, nullptr, nullptr, &tv);
    if (n <= 0) return n == 0 ? (std::printf("select: nothing for 10 s\n"), 1) : failed("select");
    int r = kiwa::recv(s, buf, sizeof buf, 0);
    if (r < 0) return failed("recv");
    if (r == 0) break;
    got.insert(got.end(), buf, buf + r);
  }
  int again = kiwa::recv(s, buf, sizeof buf, 0);
  std::printf("received %zu\nend: 0 %d\n", got.size(), again);
  if (!write_file(out, got.data(), got.size())) return 1;
  close_socket(s);
  return again == 0 ? 0 : 1;
}

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = uint8_t(i * 7 + n);
  return d;
}

int udp(const char* host, int port, int count, char** sizes) {
  int s = open_to(SOCK_DGRAM, 0, host, port);
  if (s < 0) return 1;
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> d = pattern(size_t(std::atoi(sizes[i])));
    int r = kiwa::send(s, d.data(), int(d.size()), 0);
    if (r < 0)
      std::printf("send %zu: %s (%d)\n", d.size(), stack_errno_name(stack_errno), stack_errno);
    else
      std::printf("send %zu: %d\n", d.size(), r);
  }
  static uint8_t buf[70000];
  for (int i = 1; i <= 2; ++i) {
    int r = kiwa::recv(s, buf, sizeof buf, 0);
    if (r < 0) return failed("recv");
    std::printf("received %d\n", r);
    std::string name = "dgram." + std::to_string(i);
    if (!write_file(name.c_str(), buf, size_t(r))) return 1;
  }
  close_socket(s);
  return 0;
}

int select_three(bool with_stdin, const char* host, int port) {
  int t = open_to(SOCK_STREAM, 0, host, port);
  int u[2] = {open_to(SOCK_DGRAM, 0, host, port), open_to(SOCK_DGRAM, 0, host, port)};
  if (t < 0 || u[0] < 0 || u[1] < 0) return 1;
  kiwa::send(u[0], "u1", 2, 0);
  kiwa::send(u[1], "u2", 2, 0);
  const char* names[] = {"u1", "u2", "tcp"};
  int fds[] = {u[0], u[1], t};
  int events = with_stdin ? 4 : 3;
  while (events > 0) {
    kiwa::fd_set rd{};
    int top = 0;
    for (int fd : fds) {
      KIWA_FD_SET(fd, &rd);
      top = std::max(top, fd);
    }
    if (with_stdin) KIWA_FD_SET(0, &rd);
    kiwa::timeval tv{20, 0};
    int n = kiwa::select(top + 1, &rd, nullptr, nullptr, &tv);
    if (n <= 0) return n == 0 ? (std::printf("select: nothing for 20 s\n"), 1) : failed("select");
    std::printf("ready %d:", n);
    char buf[100];
    if (with_stdin && KIWA_FD_ISSET(0, &rd)) {
      std::printf(" stdin");
      if (!std::fgets(buf, sizeof buf, stdin)) return 1;
      with_stdin = false;
      --events;
    }
    for (int i = 0; i < 3; ++i) {
      if (!KIWA_FD_ISSET(fds[i], &rd)) continue;
      int r = kiwa::recv(fds[i], buf, sizeof buf - 1, 0);
      if (r < 0) return failed("recv");
      buf[r] = 0;
      std::printf(" %s=%s", names[i], buf);
      --events;
    }
    std::printf("\n");
    std::fflush(stdout);
    if (kiwa::send(t, "ack\n", 4, 0) != 4) return failed("send");
  }
  for (int fd : fds) close_socket(fd);
  linger();
  return 0;
}

// One sendto, its outcome printed; the socket closes once the stack ran on.
int sent_once(int s, const void* data, int len, const sockaddr* to, int tolen) {
  int r = kiwa::sendto(s, data, len, 0, to, tolen);
  if (r < 0) return failed("sendto");
  std::printf("sendto: %d\n", r);
  linger();
  close_socket(s);
  return 0;
}

int raw(const char* host) {
  int s = kiwa::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (s < 0) return failed("socket");
  uint8_t msg[8 + 16] = {8, 0, 0, 0, 0x4b, 0x57, 0, 1};
  std::memcpy(msg + 8, "built by the app", 16);
  // The sum is stored as it comes, in memory's byte order.
  uint16_t sum = uint16_t(~inet_checksum(msg, sizeof msg));
  std::memcpy(msg + 2, &sum, 2);
  sockaddr_in to = address_of(host, 0);
  return sent_once(s, msg, sizeof msg, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

int arp(const char* host) {
  int s = kiwa::socket(AF_PACKET, SOCK_PACKET, 0);
  if (s < 0) return failed("socket");
  uint8_t f[42] = {};
  std::memset(f, 0xFF, 6);
  std::memcpy(f + 6, _eth_own_mac, 6);
  const uint8_t fixed[] = {0x08, 0x06, 0, 1, 0x08, 0, 6, 4, 0, 1};
  std::memcpy(f + 12, fixed, sizeof fixed);
  std::memcpy(f + 22, _eth_own_mac, 6);
  uint32_t own = htonl(my_ip_addr), peer = htonl(text_to_ip4(host));
  std::memcpy(f + 28, &own, 4);
  std::memcpy(f + 38, &peer, 4);
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(0x0806);
  to.sll_ifindex = 1;
  to.sll_halen = 6;
  std::memset(to.sll_addr, 0xFF, 6);
  return sent_once(s, f, sizeof f, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

int usage() {
  std::fprintf(stderr,
               "usage: bsd_io echo HOST PORT IN OUT | sink HOST PORT OUT | udp HOST PORT SIZE... |\n"
               "       select [-i] HOST PORT | raw HOST | arp HOST\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string how = argc > 1 ? argv[1] : "";
  if (how == "echo" && argc == 6) return echo(argv[2], std::atoi(argv[3]), argv[4], argv[5]);
  if (how == "sink" && argc == 5) return sink(argv[2], std::atoi(argv[3]), argv[4]);
  if (how == "udp" && argc >= 5) return udp(argv[2], std::atoi(argv[3]), argc - 4, argv + 4);
  if (how == "select" && argc == 4) return select_three(false, argv[2], std::atoi(argv[3]));
  if (how == "select" && argc == 5 && std::strcmp(argv[2], "-i") == 0)
    return select_three(true, argv[3], std::atoi(argv[4]));
  if (how == "raw" && argc == 3) return raw(argv[2]);
  if (how == "arp" && argc == 3) return arp(argv[2]);
  return usage();
}
