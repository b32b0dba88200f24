// The stack's ARP against a real peer. The program starts the stack with the
// configuration file the environment names, then
//   serve SECONDS        runs the poll loop (answering ARP and echo requests),
//                        then prints the ARP cache, "cached IP MAC" per entry
//   resolve IP...        resolves each address with the blocking resolver
//   lookup IP...         resolves each address with the non-blocking lookups,
//                        driving the poll loop itself
// and prints "IP is at MAC" per resolved address. Exits 0 when every address
// was resolved, 1 when one was not, 2 on misuse or a failed start-up.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tcp.h>

#include "core/misc.h"
#include "core/netaddr.h"
#include "startup/sock_ini.h"
#include "core/timer.h"
#include "net/pcarp.h"

using namespace kiwa;

namespace {

int usage() {
  std::fprintf(stderr, "usage: arp_peer serve SECONDS | resolve IP... | lookup IP...\n");
  return 2;
}

void print_mac(uint32_t ip, const uint8_t* mac) {
  std::printf("%s is at %02x:%02x:%02x:%02x:%02x:%02x\n", ip4_to_text(nullptr, ip), mac[0], mac[1],
              mac[2], mac[3], mac[4], mac[5]);
  std::fflush(stdout);
}

int serve(int seconds) {
  ms_timeout end = timer_set(uint32_t(seconds) * 1000u);
  while (!timer_expired(end)) {
    tcp_tick(nullptr);
    idle_yield();
  }
  arp_entry cache[ARP_CACHE_SIZE];
  int n = _arp_get_cache(cache, ARP_CACHE_SIZE);
  for (int i = 0; i < n; ++i)
    std::printf("cached %s %s\n", ip4_to_text(nullptr, cache[i].ip), mac_to_text(cache[i].hw));
  return 0;
}

int resolve_blocking(uint32_t ip) {
  uint8_t mac[6];
  if (!_arp_resolve(ip, mac)) return 0;
  print_mac(ip, mac);
  return 1;
}

// What a TCP open does: start the lookup, then poll until the answer is in
// or the attempt has been given up.
int resolve_polling(uint32_t ip) {
  uint8_t mac[6];
  if (!arp_start_lookup(ip)) return 0;
  for (;;) {
    tcp_tick(nullptr);
    if (arp_lookup(ip, mac)) {
      print_mac(ip, mac);
      return 1;
    }
    if (!arp_lookup_pending(ip)) return 0;
    idle_yield();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  int rc = sock_init(sizeof(_tcp_Socket), sizeof(_udp_Socket));
  if (rc != 0) {
    std::fprintf(stderr, "sock_init: %s\n", sock_init_result_text(rc));
    return 2;
  }
  if (!std::strcmp(argv[1], "serve")) return serve(std::atoi(argv[2]));
  int (*how)(uint32_t);
  if (!std::strcmp(argv[1], "resolve"))
    how = resolve_blocking;
  else if (!std::strcmp(argv[1], "lookup"))
    how = resolve_polling;
  else
    return usage();
  int failed = 0;
  for (int i = 2; i < argc; ++i) {
    uint32_t ip = dotted_to_ip4(argv[i]);
    if (!how(ip)) {
      std::printf("%s not resolved\n", argv[i]);
      failed = 1;
    }
  }
  return failed;
}
