// UDP and name resolution against real peers, with the stack started from
// KIWANO.CFG as an application starts it:
//   udpprobe send HOST PORT FILE    sends the file's bytes as one datagram
//   udpprobe echo PORT OUTFILE [SECONDS]
//                                   waits (20 s) for one datagram of up to 65507
//                                   bytes, writes them to OUTFILE and sends them
//                                   back, in fragments when they need more than
//                                   one frame
//   udpprobe echo6 PORT OUTFILE     the same over IPv6 (prints "addr ADDRESS"
//                                   once IPv6 is on): the record is marked IPv6
//                                   after udp_listen, as the BSD layer marks
//                                   its own; no fragments
//   udpprobe refused HOST PORT      sends to a port nobody serves and waits for
//                                   the ICMP error to close the socket
//   udpprobe slots PORT SIZE        receives into a user-buffer area of SIZE
//                                   bytes and reads nothing until the file
//                                   "go1" appears, then 3 datagrams; after
//                                   "go2" appears, all that wait. Each one
//                                   read prints "read ADDR:PORT LENGTH TAG",
//                                   TAG its bytes up to the first '.'
//   udpprobe resolve NAME           prints the IPv4 address, the canonical name
//   udpprobe resolve6 NAME          prints the IPv6 address
// A failed lookup prints the resolver's text. Exit 0 on success, 1 on a
// failure or time-out, 2 on misuse.
#include <tcp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/bounded.h"
#include "core/hostid.h"
#include "core/netaddr.h"
#include "startup/sock_ini.h"
#include "core/timer.h"
#include "diag/pcstat.h"
#include "link/asmpkt.h"
#include "link/pcsed.h"
#include "net/ip4_out.h"
#include "net/ip6_in.h"
#include "resolver/udp_dom.h"

using namespace kiwa;

namespace {

int usage() {
  fprintf(stderr, "usage: udpprobe send HOST PORT FILE | echo PORT OUTFILE [SECONDS] | echo6 PORT OUTFILE |"
                  " refused HOST PORT | slots PORT SIZE | resolve NAME | resolve6 NAME\n");
  return 2;
}

bool read_file(const char* name, std::vector<uint8_t>* out) {
  FILE* f = fopen(name, "rb");
  if (!f) return false;
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  fclose(f);
  return true;
}

int do_send(const char* host, int port, const char* file) {
  std::vector<uint8_t> data;
  if (!read_file(file, &data)) return usage();
  uint32_t ip = resolve(host);
  static _udp_Socket s;
  if (!ip || !udp_open(&s, 0, ip, uint16_t(port), nullptr)) {
    printf("open failed: %s\n", s.err_text ? s.err_text : resolve_strerror(resolve_error));
    return 1;
  }
  int n = sock_write(&s, data.data(), int(data.size()));
  printf("sent %d bytes from port %u\n", n, s.own_port);
  sock_close(&s);
  return n == int(data.size()) ? 0 : 1;
}

int do_echo(int port, const char* outfile, int seconds, bool ip6) {
  static _udp_Socket s;
  static uint8_t area[65536];
  if (!udp_listen(&s, uint16_t(port), 0, 0, nullptr)) return 1;
  if (ip6) {
    s.is_ip6 = 1;
    _ip6_init_link_local();
    printf("addr %s\n", ip6_to_text(my_ip6_addr));
  }
  sock_set_rx_buffer(&s, area, sizeof area);
  printf("listening on %d\n", port);
  fflush(stdout);
  ms_timeout deadline = timer_set(uint32_t(seconds) * 1000u);
  while (!sock_bytes_ready(&s)) {
    tcp_tick(&s);
    if (timer_expired(deadline)) {
      // Where a datagram that never came was lost.
      printf("no datagram (ring drops %lu, fragments %lu, dropped %lu, reassembled %lu)\n",
             (unsigned long)pkt_rx_dropped(), (unsigned long)ip4_counters.frags,
             (unsigned long)ip4_counters.fragdrop, (unsigned long)ip4_counters.reassembled);
      return 1;
    }
  }
  static uint8_t buf[65536];
  int n = sock_fastread(&s, buf, sizeof buf);
  FILE* f = fopen(outfile, "wb");
  if (!f || fwrite(buf, 1, size_t(n), f) != size_t(n)) return 1;
  fclose(f);
  if (ip6) {
    printf("got %d bytes from [%s]:%u\n", n, ip6_to_text(s.peer_ip6), s.peer_port);
    int back = sock_write(&s, buf, n);
    sock_close(&s);
    return back == n ? 0 : 1;
  }
  printf("got %d bytes from %s:%u\n", n, ip4_to_text(nullptr, s.peer_ip), s.peer_port);
  int back = n <= link_mtu - 28 ? sock_write(&s, buf, n)
                                : _ip4_send_fragments(&s, IP4_PROTO_UDP, net32(s.peer_ip), buf,
                                                      unsigned(n), __FILE__, __LINE__);
  sock_close(&s);
  return back == n ? 0 : 1;
}

// Drives the stack, reading nothing, until the file appears (then for 300
// ms more, so that every datagram sent before it is in).
bool tick_until_file(const char* name) {
  ms_timeout deadline = timer_set(30000);
  FILE* f;
  while (!(f = fopen(name, "r"))) {
    tcp_tick(nullptr);
    if (timer_expired(deadline)) return false;
  }
  fclose(f);
  ms_timeout settle = timer_set(300);
  while (!timer_expired(settle)) tcp_tick(nullptr);
  return true;
}

// One datagram from the area; false when none waits.
bool read_slot(_udp_Socket* s) {
  static uint8_t buf[2048];
  uint32_t from = 0;
  uint16_t port = 0;
  int n = sock_recv_from(s, &from, &port, buf, sizeof buf, 0);
  if (n == 0) return false;
  int len = n > 0 ? n : 0;
  int tag = 0;
  while (tag < len && buf[tag] != '.') ++tag;
  printf("read %s:%u %d %.*s\n", ip4_to_text(nullptr, host32(from)), unsigned(host16(port)), n, tag,
         reinterpret_cast<const char*>(buf));
  return true;
}

int do_slots(int port, int size) {
  static _udp_Socket s;
  static std::vector<uint8_t> area;
  area.resize(size_t(size));
  if (!udp_listen(&s, uint16_t(port), 0xFFFFFFFF, 0, nullptr) ||
      sock_recv_init(&s, area.data(), uint32_t(size)) != 0)
    return 1;
  printf("listening on %d\n", port);
  fflush(stdout);
  if (!tick_until_file("go1")) return 1;
  printf("used %d\n", sock_recv_used(&s));
  for (int i = 0; i < 3; ++i) read_slot(&s);
  printf("read1 done\n");
  fflush(stdout);
  if (!tick_until_file("go2")) return 1;
  while (read_slot(&s)) {
  }
  printf("done\n");
  return 0;
}

int do_refused(const char* host, int port) {
  static _udp_Socket s;
  if (!udp_open(&s, 0, resolve(host), uint16_t(port), nullptr)) return 1;
  sock_write(&s, reinterpret_cast<const uint8_t*>("anyone there?"), 13);
  ms_timeout deadline = timer_set(5000);
  while (tcp_tick(&s) && !timer_expired(deadline)) {
  }
  printf("%s: %s\n", s.proto_kind ? "open" : "closed", s.err_text ? s.err_text : "");
  return s.proto_kind ? 1 : 0;
}

int do_resolve(const char* name) {
  uint32_t ip = resolve(name);
  if (!ip) {
    printf("%s\n", resolve_strerror(resolve_error));
    return 1;
  }
  printf("%s", ip4_to_text(nullptr, ip));
  if (resolve_cname[0]) printf(" cname %s", resolve_cname);
  printf("\n");
  return 0;
}

int do_resolve6(const char* name) {
  uint8_t addr[16];
  if (!resolve_ip6(name, addr)) {
    printf("%s\n", resolve_strerror(resolve_error));
    return 1;
  }
  printf("%s\n", ip6_to_text(addr));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  sock_init(sizeof(_tcp_Socket), sizeof(_udp_Socket));
  if (!strcmp(argv[1], "send") && argc == 5) return do_send(argv[2], atoi(argv[3]), argv[4]);
  if (!strcmp(argv[1], "echo") && (argc == 4 || argc == 5))
    return do_echo(atoi(argv[2]), argv[3], argc == 5 ? atoi(argv[4]) : 20, false);
  if (!strcmp(argv[1], "echo6") && argc == 4) return do_echo(atoi(argv[2]), argv[3], 20, true);
  if (!strcmp(argv[1], "refused") && argc == 4) return do_refused(argv[2], atoi(argv[3]));
  if (!strcmp(argv[1], "slots") && argc == 4) return do_slots(atoi(argv[2]), atoi(argv[3]));
  if (!strcmp(argv[1], "resolve") && argc == 3) return do_resolve(argv[2]);
  if (!strcmp(argv[1], "resolve6") && argc == 3) return do_resolve6(argv[2]);
  return usage();
}
