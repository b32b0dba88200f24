// bsd_ctl: the BSD control calls, raw and packet input, ICMP errors and
// signals against a real peer. The first BSD call starts the stack with the
// configuration the environment names.
//   raw HOST SECONDS      a raw ICMP socket sends an echo request the program
//                         built (identifier 0x4b58) and prints the reply it
//                         reads, header first; a protocol-255 socket counts
//                         every datagram for SECONDS ("any: ICMP N UDP N")
//                         while the stack answers the peer's pings itself
//   packet SECONDS        a packet socket counts the frames it gets for
//                         SECONDS by packet type and EtherType
//   refused HOST PORT     a datagram socket connected to a closed port sends,
//                         then receives: the error it gets
//   ifconf                the interface requests: address, netmask,
//                         broadcast, hardware address, MTU and flags; the
//                         stack then runs on for 3 s
//   setarp HOST MAC PORT  SIOCSARP for HOST at MAC, then a datagram to HOST
//   nbconnect HOST PORT   FIONBIO, connect, select for writing, connect
//   sigrecv [-h] HOST PORT  a stream socket blocks in recv on a silent peer
//                         ("waiting" once connected); with -h the program
//                         has its own SIGINT handler
// Prints each call's outcome; exits 0 when all went as asked, 1 if not.
#include <sys/kiwa_socket.h>
#include <tcp.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bsd/ioctl.h"
#include "core/bounded.h"
#include "core/netaddr.h"
#include "net/chksum.h"
#include "inet_address.h"
#include "platform/signals.h"

using namespace kiwa;

namespace {

int failed(const char* call) {
  std::printf("%s: %s (%d)\n", call, stack_errno_name(stack_errno), stack_errno);
  std::fflush(stdout);
  return 1;
}

const sockaddr* sa(const sockaddr_in* a) { return reinterpret_cast<const sockaddr*>(a); }

using clock_type = std::chrono::steady_clock;

bool before(clock_type::time_point end) { return clock_type::now() < end; }

// A non-blocking receive looks once; the stack takes in what arrived here.
void nap() {
  tcp_tick(nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

int raw(const char* host, int seconds) {
  int any = kiwa::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  int s = kiwa::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (s < 0 || any < 0) return failed("socket");
  uint32_t on = 1;
  if (ioctlsocket(s, FIONBIO, &on) != 0 || ioctlsocket(any, FIONBIO, &on) != 0) return failed("ioctl");
  uint8_t msg[8 + 16] = {8, 0, 0, 0, 0x4b, 0x58, 0, 1};
  std::memcpy(msg + 8, "built by the app", 16);
  uint16_t sum = uint16_t(~inet_checksum(msg, sizeof msg));
  std::memcpy(msg + 2, &sum, 2);
  sockaddr_in to = address_of(host, 0);
  if (kiwa::sendto(s, msg, sizeof msg, 0, sa(&to), sizeof to) != int(sizeof msg)) return failed("sendto");
  std::printf("listening\n");
  std::fflush(stdout);
  int replies = 0, requests = 0, icmp = 0, udp = 0;
  const auto end = clock_type::now() + std::chrono::seconds(seconds);
  uint8_t buf[2048];
  while (before(end)) {
    int n = kiwa::recv(s, buf, sizeof buf, 0);
    if (n < 0 && stack_errno != E_WOULDBLOCK) return failed("recv");
    if (n >= 28 && buf[20] == 0 && buf[24] == 0x4b && buf[25] == 0x58) {
      ++replies;
      std::printf("reply: len %d ver %02x proto %d from %s data %s\n", n, buf[0], buf[9],
                  ip4_to_text(nullptr, get_be32(buf + 12)),
                  std::memcmp(buf + 28, msg + 8, 16) == 0 ? "same" : "differs");
    } else if (n >= 28 && buf[20] == 8) {
      ++requests;
    }
    int m = kiwa::recv(any, buf, sizeof buf, 0);
    if (m < 0 && stack_errno != E_WOULDBLOCK) return failed("recv any");
    if (m >= 20) ++(buf[9] == 1 ? icmp : buf[9] == 17 ? udp : icmp);
    if (n <= 0 && m <= 0) nap();
  }
  std::printf("replies: %d requests: %d\nany: ICMP %d UDP %d\n", replies, requests, icmp, udp);
  close_socket(s);
  close_socket(any);
  return replies == 1 ? 0 : 1;
}

int packet(int seconds) {
  int p = kiwa::socket(AF_PACKET, SOCK_PACKET, 0);
  if (p < 0) return failed("socket");
  uint32_t on = 1;
  if (ioctlsocket(p, FIONBIO, &on) != 0) return failed("ioctl");
  std::printf("listening\n");
  std::fflush(stdout);
  int by_type[8] = {}, arp = 0, ip = 0, other = 0;
  const auto end = clock_type::now() + std::chrono::seconds(seconds);
  uint8_t buf[1600];
  while (before(end)) {
    sockaddr_ll from{};
    int len = sizeof from;
    int n = kiwa::recvfrom(p, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0 && stack_errno != E_WOULDBLOCK) return failed("recvfrom");
    if (n <= 0) {
      nap();
      continue;
    }
    ++by_type[from.sll_pkttype & 7];
    uint16_t type = get_be16(buf + 12);
    ++(type == 0x0806 ? arp : type == 0x0800 ? ip : other);
  }
  std::printf("type0 %d type1 %d type2 %d type3 %d\narp %d ip %d other %d\n", by_type[0], by_type[1],
              by_type[2], by_type[3], arp, ip, other);
  close_socket(p);
  return 0;
}

int refused(const char* host, int port) {
  int u = kiwa::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = address_of(host, port);
  if (u < 0 || kiwa::connect(u, sa(&a), sizeof a) != 0) return failed("connect");
  // Short, so the kernel's error quotes little more than the UDP header.
  if (kiwa::send(u, "hi?", 3, 0) != 3) return failed("send");
  char buf[16];
  int n = kiwa::recv(u, buf, sizeof buf, 0);
  std::printf("recv: %d %s (%d)\n", n, stack_errno_name(stack_errno), stack_errno);
  close_socket(u);
  return n == -1 && stack_errno == E_CONNREFUSED ? 0 : 1;
}

void print_in(const char* what, const ifreq& r) {
  std::printf("%s %s %s\n", what, r.ifr_name,
              ip4_to_text(nullptr, get_be32(reinterpret_cast<const uint8_t*>(r.ifr_ifru.ifr_addr.sa_data) + 2)));
}

int ifconf_requests() {
  int u = kiwa::socket(AF_INET, SOCK_DGRAM, 0);
  if (u < 0) return failed("socket");
  ifreq r{};
  const struct {
    const char* what;
    uint32_t cmd;
  } in_requests[] = {{"addr", SIOCGIFADDR}, {"netmask", SIOCGIFNETMASK}, {"brdaddr", SIOCGIFBRDADDR}};
  for (const auto& q : in_requests) {
    std::memset(&r, 0, sizeof r);
    r.ifr_ifru.ifr_addr.sa_family = AF_INET;
    if (kiwa::ioctl(u, q.cmd, &r) != 0) return failed(q.what);
    print_in(q.what, r);
  }
  std::memset(&r, 0, sizeof r);
  if (ioctlsocket(u, SIOCGIFHWADDR, &r) != 0) return failed("hwaddr");
  const auto* m = reinterpret_cast<const uint8_t*>(r.ifr_ifru.ifr_addr.sa_data);
  std::printf("hwaddr %d %02x:%02x:%02x:%02x:%02x:%02x\n", r.ifr_ifru.ifr_addr.sa_family, m[0], m[1], m[2],
              m[3], m[4], m[5]);
  if (ioctlsocket(u, SIOCGIFMTU, &r) != 0) return failed("mtu");
  std::printf("mtu %d\n", int(r.ifr_ifru.ifr_mtu));
  if (ioctlsocket(u, SIOCGIFFLAGS, &r) != 0) return failed("flags");
  std::printf("flags 0x%04x\nlistening\n", r.ifr_ifru.ifr_flags);
  std::fflush(stdout);
  // The peer may ask for the address meanwhile.
  const auto end = clock_type::now() + std::chrono::seconds(3);
  while (before(end)) nap();
  close_socket(u);
  return 0;
}

int setarp(const char* host, const char* mac, int port) {
  int u = kiwa::socket(AF_INET, SOCK_DGRAM, 0);
  if (u < 0) return failed("socket");
  arpreq a{};
  put_be32(a.arp_pa.sa_data, text_to_ip4(host));
  unsigned b[6];
  if (std::sscanf(mac, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) return 1;
  for (int i = 0; i < 6; ++i) a.arp_ha.sa_data[i] = char(b[i]);
  if (ioctlsocket(u, SIOCSARP, &a) != 0) return failed("SIOCSARP");
  arpreq back{};
  back.arp_pa = a.arp_pa;
  if (ioctlsocket(u, SIOCGARP, &back) != 0) return failed("SIOCGARP");
  std::printf("arp flags %d same %d\n", int(back.arp_flags), std::memcmp(back.arp_ha.sa_data, a.arp_ha.sa_data, 6) == 0);
  sockaddr_in to = address_of(host, port);
  if (kiwa::sendto(u, "to the set address", 18, 0, sa(&to), sizeof to) != 18) return failed("sendto");
  std::printf("sent\n");
  for (int i = 0; i < 50; ++i) nap();
  close_socket(u);
  return 0;
}

int nbconnect(const char* host, int port) {
  int s = kiwa::socket(AF_INET, SOCK_STREAM, 0);
  uint32_t on = 1;
  if (s < 0 || ioctlsocket(s, FIONBIO, &on) != 0) return failed("FIONBIO");
  sockaddr_in a = address_of(host, port);
  int r = kiwa::connect(s, sa(&a), sizeof a);
  std::printf("connect: %d %s\n", r, r < 0 ? stack_errno_name(stack_errno) : "");
  kiwa::fd_set wr{};
  KIWA_FD_SET(s, &wr);
  kiwa::timeval tv{10, 0};
  int n = kiwa::select(s + 1, nullptr, &wr, nullptr, &tv);
  std::printf("select: %d writable %d\n", n, n > 0 && KIWA_FD_ISSET(s, &wr) ? 1 : 0);
  r = kiwa::connect(s, sa(&a), sizeof a);
  std::printf("connect again: %d\n", r);
  if (r == 0 && kiwa::send(s, "hello\n", 6, 0) != 6) return failed("send");
  for (int i = 0; i < 50; ++i) nap();
  close_socket(s);
  return r == 0 ? 0 : 1;
}

volatile int handled = 0;
void on_break(int) { handled = handled + 1; }

int sigrecv(bool own_handler, const char* host, int port) {
  int s = kiwa::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = address_of(host, port);
  if (s < 0 || kiwa::connect(s, sa(&a), sizeof a) != 0) return failed("connect");
  if (own_handler) emu::install_signal(SIGINT, on_break);
  std::printf("waiting\n");
  std::fflush(stdout);
  char buf[16];
  int n = kiwa::recv(s, buf, sizeof buf, 0);
  std::printf("recv: %d %s (%d) handled %d\n", n, stack_errno_name(stack_errno), stack_errno, int(handled));
  bool again = emu::install_signal(SIGINT, SIG_DFL) == on_break;
  std::printf("handler %s\n", again ? "back" : "gone");
  close_socket(s);
  return n == -1 && stack_errno == E_INTR && handled == 1 && again ? 0 : 1;
}

int usage() {
  std::fprintf(stderr, "usage: bsd_ctl raw HOST SECONDS | packet SECONDS | refused HOST PORT | ifconf |\n"
                       "       setarp HOST MAC PORT | nbconnect HOST PORT | sigrecv [-h] HOST PORT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string how = argc > 1 ? argv[1] : "";
  if (how == "raw" && argc == 4) return raw(argv[2], std::atoi(argv[3]));
  if (how == "packet" && argc == 3) return packet(std::atoi(argv[2]));
  if (how == "refused" && argc == 4) return refused(argv[2], std::atoi(argv[3]));
  if (how == "ifconf" && argc == 2) return ifconf_requests();
  if (how == "setarp" && argc == 5) return setarp(argv[2], argv[3], std::atoi(argv[4]));
  if (how == "nbconnect" && argc == 4) return nbconnect(argv[2], std::atoi(argv[3]));
  if (how == "sigrecv" && argc == 4) return sigrecv(false, argv[2], std::atoi(argv[3]));
  if (how == "sigrecv" && argc == 5 && std::strcmp(argv[2], "-h") == 0)
    return sigrecv(true, argv[3], std::atoi(argv[4]));
  return usage();
}
