// Starts the stack as an application does, with the address from the
// network, and reports what the start-up learned:
//   addrprobe [--code8] SECONDS
// prints "code: <code>", "address: <a>", "netmask: <m>", "gateways: <g,...>",
// "nameservers: <n,...>", "loghost: <h>", "hostname: <h>", then keeps the
// stack running (answering pings) for SECONDS.
#include <tcp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/hostid.h"
#include "core/netaddr.h"
#include "core/timer.h"
#include "net/pcarp.h"
#include "services/syslog.h"
#include "startup/sock_ini.h"

using namespace kiwa;

int main(int argc, char** argv) {
  int arg = 1;
  if (arg < argc && !strcmp(argv[arg], "--code8")) {
    rarp_fail_code8 = 1;
    ++arg;
  }
  if (arg + 1 != argc) {
    fprintf(stderr, "usage: addrprobe [--code8] SECONDS\n");
    return 2;
  }
  int seconds = atoi(argv[arg]);
  exit_on_init_error = 0;
  int code = sock_init(sizeof(_tcp_Socket), sizeof(_udp_Socket));
  char t[20];
  printf("\ncode: %d\naddress: %s\nnetmask: %s\ngateways:", code, ip4_to_text(t, my_ip_addr),
         ip4_to_text(nullptr, my_netmask));
  for (int i = 0; i < gateway_count; ++i) printf("%s%s", i ? "," : " ", ip4_to_text(t, gateway_table[i].gateway));
  printf("\nnameservers:");
  for (int i = 0; i < nameserver_count; ++i) printf("%s%s", i ? "," : " ", ip4_to_text(t, nameserver_list[i]));
  printf("\nloghost: %s\nhostname: %s\n", syslog_host, host_name);
  fflush(stdout);
  ms_timeout end = timer_set(uint32_t(seconds) * 1000u);
  while (!timer_expired(end)) {
    tcp_tick(nullptr);
    idle_yield();
  }
  return code;
}
