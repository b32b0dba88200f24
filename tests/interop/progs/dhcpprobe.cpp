// Starts the stack as an application does (the address from its
// configuration, DHCP for example), then keeps it running for a while and
// reports what its DHCP client does:
//   dhcpprobe SECONDS
// prints "start: <code> <address>" after the start-up, then "<seconds>
// <state> <address>" whenever the client's state or the address changes,
// and "end: <state> <address>" before the program exits (the stack's
// shut-down follows, with its release when one is due).
#include <tcp.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/hostid.h"
#include "core/netaddr.h"
#include "startup/sock_ini.h"
#include "core/timer.h"
#include "services/pcdhcp.h"

using namespace kiwa;

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: dhcpprobe SECONDS\n");
    return 2;
  }
  int seconds = atoi(argv[1]);
  int code = sock_init(sizeof(_tcp_Socket), sizeof(_udp_Socket));
  printf("start: %d %s\n", code, ip4_to_text(nullptr, my_ip_addr));
  fflush(stdout);
  ms_timeout start = timer_set(0);
  ms_timeout end = timer_set(uint32_t(seconds) * 1000u);
  std::string state = dhcp_state_name();
  uint32_t address = my_ip_addr;
  while (!timer_expired(end)) {
    tcp_tick(nullptr);
    if (state != dhcp_state_name() || address != my_ip_addr) {
      state = dhcp_state_name();
      address = my_ip_addr;
      printf("%.1f %s %s\n", timer_diff(timer_set(0), start) / 1000.0, state.c_str(),
             ip4_to_text(nullptr, address));
      fflush(stdout);
    }
    usleep(2000);
  }
  printf("end: %s %s\n", dhcp_state_name(), ip4_to_text(nullptr, my_ip_addr));
  fflush(stdout);
  return 0;
}
