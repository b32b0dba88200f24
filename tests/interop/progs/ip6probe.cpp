// IPv6 against real peers, the stack started from KIWANO.CFG:
//   ip6probe SECONDS                keeps the stack running with IPv6 on
//   ip6probe SECONDS PEER COUNT     also resolves PEER (an address, or a name
//                                   resolved over DNS) by neighbour
//                                   discovery and sends COUNT echo requests,
//                                   one a second
// Prints "addr ADDRESS" once IPv6 is on, "resolved MAC" when the peer's
// hardware address is known, "reply SEQ" for each echo reply from the peer
// and "hop-limit N" (IP6.DEF_TTL) at the end. Exit 0; 1 when a request went
// unanswered or the peer never resolved; 2 on misuse.
#include <tcp.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/bounded.h"
#include "core/hostid.h"
#include "core/misc.h"
#include "core/netaddr.h"
#include "core/timer.h"
#include "link/pcsed.h"
#include "net/ip4_in.h"
#include "net/ip6_in.h"
#include "net/pcicmp6.h"
#include "resolver/udp_dom.h"

using namespace kiwa;

namespace {

constexpr uint16_t ECHO_ID = 0x6b36;
constexpr unsigned ECHO_LEN = 8 + 32;

uint8_t peer[16];
bool answered[256];

// The raw-input upcall sees every IPv6 packet: the echo replies from the
// peer are picked out of it.
int watch_raw(int op, void* arg, ...) {
  if (op != SOCK_HOOK_RAW_IP6) return 0;
  const auto* ip = static_cast<const ip6_header*>(arg);
  const auto* m = reinterpret_cast<const uint8_t*>(ip + 1);
  if (ip->next_hdr != IP6_NEXT_ICMP6 || get_be16(&ip->payload_len) < 8) return 0;
  if (m[0] != ICMP6_ECHO_REPLY || get_be16(m + 4) != ECHO_ID) return 0;
  if (!ip6_same(ip->source, peer)) return 0;
  unsigned seq = get_be16(m + 6);
  if (seq < 256 && !answered[seq]) {
    answered[seq] = true;
    printf("reply %u\n", seq);
    fflush(stdout);
  }
  return 0;
}

void send_echo(const uint8_t mac[6], unsigned seq) {
  auto* ip = static_cast<ip6_header*>(_eth_formatpacket(mac, net16(ETYPE_IP6)));
  memcpy(ip->source, my_ip6_addr, 16);
  memcpy(ip->destination, peer, 16);
  auto* m = reinterpret_cast<uint8_t*>(ip + 1);
  memset(m, 0, ECHO_LEN);
  m[0] = ICMP6_ECHO_REQUEST;
  put_be16(m + 4, ECHO_ID);
  put_be16(m + 6, uint16_t(seq));
  for (unsigned i = 8; i < ECHO_LEN; ++i) m[i] = uint8_t(i);
  icmp6_send(ip, m, ECHO_LEN);
}

bool peer_from_text(const char* text) {
  if (text_to_addr(addr_family_ip6, text, peer) == 1) return true;
  return resolve_ip6(text, peer) != 0;
}

void poll_once() {
  tcp_tick(nullptr);
  usleep(1000);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    fprintf(stderr, "usage: ip6probe SECONDS [PEER COUNT]\n");
    return 2;
  }
  int seconds = atoi(argv[1]);
  unsigned count = argc == 4 ? unsigned(atoi(argv[3])) : 0;
  if (count > 255) return 2;
  int code = sock_init(sizeof(_tcp_Socket), sizeof(_udp_Socket));
  if (code != 0) return code;
  _ip6_init_link_local();
  printf("addr %s\n", ip6_to_text(my_ip6_addr));
  fflush(stdout);
  if (count && !peer_from_text(argv[2])) {
    printf("no address for %s\n", argv[2]);
    return 1;
  }
  sock_hook = watch_raw;

  ms_timeout end = timer_set(uint32_t(seconds) * 1000u);
  ms_timeout next = 0;
  uint8_t mac[6];
  bool resolved = false;
  unsigned sent = 0;
  while (!timer_expired(end)) {
    if (sent < count && (next == 0 || timer_expired(next))) {
      next = timer_set(1000);
      if (!resolved && icmp6_nd_resolve(peer, mac)) {
        resolved = true;
        printf("resolved %s\n", mac_to_text(mac));
        fflush(stdout);
      }
      if (resolved) send_echo(mac, ++sent);
    }
    poll_once();
  }
  sock_hook = nullptr;
  printf("hop-limit %d\n", _ip6_def_ttl);
  if (count && !resolved) return 1;
  for (unsigned i = 1; i <= count; ++i)
    if (!answered[i]) return 1;
  return 0;
}
