// IPv4 input. The header is checked against the bytes the link layer really
// delivered before anything else reads it: a datagram whose header length,
// total length and received length do not nest is dropped and counted, and
// from then on every handler works within the total length.
#include "net/ip4_in.h"

#include "core/hostid.h"
#include "core/misc.h"
#include "diag/pcdbug.h"
#include "diag/pcstat.h"
#include "link/ppp.h"
#include "net/chksum.h"
#include "net/ip4_frag.h"
#include "net/pcarp.h"
#include "net/pcicmp.h"
#include "net/pcmulti.h"

namespace kiwa {

uint32_t ip_input_off = 0;
sock_hook_fn sock_hook = nullptr;
sock_unreachable_fn sock_hook_unreachable = nullptr;


namespace {

// The header checks in their fixed order (version, length, checksum); no
// byte beyond `received` is read.
int check_header(const ip4_header* ip, size_t received) {
  if (received == 0) {
    ++ip4_counters.tooshort;
    return 0;
  }
  if ((ip->ver_ihl >> 4) != 4) {
    ++ip4_counters.badvers;
    return 0;
  }
  unsigned hlen = ip4_hlen(ip);
  if (hlen < sizeof(ip4_header) || hlen > received) {
    ++ip4_counters.tooshort;
    return 0;
  }
  if (inet_checksum(ip, hlen) != 0xFFFF) {
    ++ip4_counters.badsum;
    return 0;
  }
  return 1;
}

// Handlers by protocol number: this layer's own and the rows the transports fill.
struct ip4_proto_row {
  uint32_t proto;   // a full word: the rows carry no padding
  ip4_proto_fn fn;
};
// ICMP and IGMP live in this layer; the transports register themselves, and
// the rows left over take what a program registers for a protocol of its own.
constexpr int IP4_PROTO_ROWS = 8;
const ip4_proto_row ip4_protocols_start[IP4_PROTO_ROWS] = {{IP4_PROTO_ICMP, _icmp_handler},
                                                           {IP4_PROTO_IGMP, _igmp_handler}};
ip4_proto_row ip4_protocols[IP4_PROTO_ROWS] = {{IP4_PROTO_ICMP, _icmp_handler},
                                              {IP4_PROTO_IGMP, _igmp_handler}};

ip4_proto_fn handler_for(uint8_t proto) {
  for (const auto& row : ip4_protocols)
    if (row.fn && row.proto == proto) return row.fn;
  return nullptr;
}

}  // namespace

void _ip4_set_protocol(uint8_t proto, ip4_proto_fn fn) {
  ip4_proto_row* free_row = nullptr;
  for (auto& row : ip4_protocols) {
    if (row.fn && row.proto == proto) {
      row.fn = fn;
      return;
    }
    if (!row.fn && !free_row) free_row = &row;
  }
  STACK_ASSERT(free_row != nullptr);
  if (fn) *free_row = {proto, fn};
}

int _ip4_check_header(const ip4_header* ip) {
  unsigned hlen = ip4_hlen(ip);
  return check_header(ip, hlen < sizeof(ip4_header) ? sizeof(ip4_header) : hlen);
}

int _ip4_handler(bounded_reader datagram, int broadcast) {
  if (ip_input_off) return 0;
  const auto* cip = reinterpret_cast<const ip4_header*>(datagram.data());
  const size_t received = datagram.size();
  if (!check_header(cip, received)) {
    DBUG_RECV(nullptr, cip);
    return 0;
  }
  unsigned hlen = ip4_hlen(cip);
  unsigned total = ip4_total_len(cip);
  // A total length below the header or beyond the frame is a lie every
  // handler above would believe; padding after a short datagram is ignored.
  if (total < hlen || total > received) {
    DBUG_RECV(nullptr, cip);
    ++ip4_counters.tooshort;
    return 0;
  }
  uint16_t frag = ip4_frag_field(cip);
  bounded_reader whole = datagram.sub(0, total);
  if (!_ip4_defragment(&whole, (frag & IP4_OFFMASK) * 8u, frag & ~IP4_OFFMASK)) return 0;
  // The datagram lies in the stack's own receive buffer, or in reassembly's;
  // the echo reply to a large request is built in place there.
  auto* ip = reinterpret_cast<ip4_header*>(const_cast<uint8_t*>(whole.data()));
  const bool reassembled = whole.data() != datagram.data();
  hlen = ip4_hlen(ip);
  total = unsigned(whole.size());

  // The BSD layer's raw sockets see every datagram; what they do with it
  // does not change its delivery here.
  if (sock_hook) (*sock_hook)(SOCK_HOOK_RAW_IP4, ip, total);

  if (ip4_proto_fn fn = handler_for(ip->proto)) {
    fn(ip, whole.sub(hlen, total - hlen), broadcast);
    ++ip4_counters.delivered;
  } else {
    DBUG_RECV(nullptr, ip);
    if (!broadcast) {
      if (ip4_is_ours(ip4_dst(ip))) icmp_send_unreach(ip, 2);
      ++ip4_counters.noproto;
    }
  }
  if (reassembled) _ip4_frag_free(ip);
  return 1;
}

int _ip4_is_loopback_addr(uint32_t ip) { return (ip >> 24) == 127; }

int _ip4_is_my_addr(uint32_t ip) {
  if (my_ip_addr == 0) return 0;
  uint32_t last = my_ip_addr + uint32_t(multihomes);
  return ip >= my_ip_addr && ip <= last;
}

int _ip4_is_local_addr(uint32_t ip) {
  if (my_netmask == 0xFFFFFFFFu) return 0;
  return _ip4_is_loopback_addr(ip) || _ip4_is_my_addr(ip);
}

int ip4_is_ours(uint32_t ip) { return _ip4_is_loopback_addr(ip) || _ip4_is_my_addr(ip); }

int ip4_is_one_host(uint32_t ip) {
  return ip != 0 && !ip4_is_bcast_under_mask(ip) && (ip >> 28) != 0xE && (ip >> 28) != 0xF;
}

int _ip4_is_network_addr(uint32_t ip) { return ip != 0 && (ip & ~my_netmask) == 0; }

int ip4_is_bcast_under_mask(uint32_t ip) {
  if (ip == 0xFFFFFFFFu) return 1;
  return (~my_netmask) > 1 && (ip | my_netmask) == 0xFFFFFFFFu;
}

int _ip4_is_dest_bcast(const ip4_header* ip) { return ip4_is_bcast_under_mask(ip4_dst(ip)); }

int _ip4_is_multicast(uint32_t ip) { return (ip >> 28) == 0xE; }

namespace {

// IPCP's peer is the one way out of a PPP link.
void ppp_only_gateway(uint32_t gateway) {
  _arp_kill_gateways();
  if (gateway) _arp_add_gateway(nullptr, gateway);
}

const ppp_network_ops ppp_network = {_ip4_handler, ppp_only_gateway};

}  // namespace

void ip4_in_bind() { _ppp_network = &ppp_network; }

void ip4_in_reset() {
  ip_input_off = 0;
  sock_hook = nullptr;
  sock_hook_unreachable = nullptr;
  reset_record(ip4_protocols, ip4_protocols_start);
}

}  // namespace kiwa
