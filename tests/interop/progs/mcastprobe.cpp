// IPv4 multicast against real peers, with multicast enabled before the stack
// starts from KIWANO.CFG:
//   mcastprobe join GROUP SECONDS       joins the group and keeps the stack
//                                       running; then prints the IGMP counters
//   mcastprobe send GROUP PORT TEXT     sends TEXT as one datagram to the group
//   mcastprobe recv GROUP PORT SECONDS  joins and prints "got TEXT" for each
//                                       datagram to the group's port; leaves
//                                       the group ("left") once the file
//                                       "leave" appears
// "joined" is printed once the group is joined. Exit 0 on success, 1 on a
// failure, 2 on misuse.
#include <tcp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/netaddr.h"
#include "core/timer.h"
#include "diag/pcstat.h"
#include "net/pcmulti.h"
#include "startup/sock_ini.h"

using namespace kiwa;

namespace {

int usage() {
  fprintf(stderr, "usage: mcastprobe join GROUP SECONDS | send GROUP PORT TEXT |"
                  " recv GROUP PORT SECONDS\n");
  return 2;
}

bool join(uint32_t group) {
  if (!_mcast_join_group(group)) {
    printf("join failed\n");
    return false;
  }
  printf("joined\n");
  fflush(stdout);
  return true;
}

int do_join(uint32_t group, int seconds) {
  if (!join(group)) return 1;
  ms_timeout end = timer_set(uint32_t(seconds) * 1000);
  while (!timer_expired(end)) {
    tcp_tick(nullptr);
    usleep(1000);
  }
  printf("queries %u reports %u ours %u sent %u\n", igmp_counters.queries, igmp_counters.reports,
         igmp_counters.ourreports, igmp_counters.sent_reports);
  return 0;
}

int do_send(uint32_t group, int port, const char* text) {
  static _udp_Socket s;
  if (!udp_open(&s, 0, group, uint16_t(port), nullptr)) {
    printf("open failed: %s\n", s.err_text ? s.err_text : "");
    return 1;
  }
  int n = sock_write(&s, reinterpret_cast<const uint8_t*>(text), int(strlen(text)));
  printf("sent %d bytes\n", n);
  sock_close(&s);
  return n == int(strlen(text)) ? 0 : 1;
}

int do_recv(uint32_t group, int port, int seconds) {
  static _udp_Socket s;
  if (!udp_open(&s, uint16_t(port), group, uint16_t(port), nullptr)) {
    printf("open failed: %s\n", s.err_text ? s.err_text : "");
    return 1;
  }
  if (!join(group)) return 1;
  bool left = false;
  ms_timeout end = timer_set(uint32_t(seconds) * 1000);
  while (!timer_expired(end)) {
    tcp_tick(&s);
    if (sock_bytes_ready(&s)) {
      static uint8_t buf[1600];
      int n = sock_fastread(&s, buf, sizeof buf - 1);
      printf("got %.*s\n", n, reinterpret_cast<const char*>(buf));
      fflush(stdout);
    }
    if (!left && access("leave", F_OK) == 0) {
      left = true;
      printf(_mcast_leave_group(group) ? "left\n" : "leave failed\n");
      fflush(stdout);
    }
    usleep(1000);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  _mcast_enabled = 1;
  sock_init(sizeof(_tcp_Socket), sizeof(_udp_Socket));
  uint32_t group = text_to_ip4(argv[2]);
  if (!strcmp(argv[1], "join") && argc == 4) return do_join(group, atoi(argv[3]));
  if (!strcmp(argv[1], "send") && argc == 5) return do_send(group, atoi(argv[3]), argv[4]);
  if (!strcmp(argv[1], "recv") && argc == 5) return do_recv(group, atoi(argv[3]), atoi(argv[4]));
  return usage();
}
