// ICMPv6 and neighbour discovery. Neighbour messages go out and are taken in
// at hop limit 255 only, and every advertisement carries the link-layer
// address it speaks for: a peer ignores or fails entries on anything less.
#include "net/pcicmp6.h"

#include <cstring>

#include "core/hostid.h"
#include "core/language.h"
#include "core/misc.h"
#include "core/netaddr.h"
#include "core/pcconfig.h"
#include "core/strings.h"
#include "core/timer.h"
#include "diag/pcdbug.h"
#include "diag/pcstat.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "net/chksum.h"
#include "net/pcarp.h"

namespace kiwa {

nd_cache_entry nd_cache[ND_CACHE_SIZE];
uint16_t nd_cache_next = 0;

namespace {

const uint8_t no_mac[6] = {};
const uint8_t all_nodes_mac[6] = {0x33, 0x33, 0, 0, 0, 1};
const uint8_t all_routers_mac[6] = {0x33, 0x33, 0, 0, 0, 2};

uint32_t now_seconds() {
  stack_timeval tv{};
  stack_gettimeofday(&tv, nullptr);
  return tv.tv_sec;
}

// Where an answer to a received packet goes on the link: the source address
// in the link header in front of it.
const uint8_t* link_source(const ip6_header* ip) {
  if (_pkt_is_serial) return no_mac;
  return static_cast<const uint8_t*>(_eth_mac_src(ip));
}

ip6_header* new_frame(const uint8_t* mac, const uint8_t* src, const uint8_t* dst) {
  auto* ip = static_cast<ip6_header*>(_eth_formatpacket(mac, net16(ETYPE_IP6)));
  std::memcpy(ip->source, src, 16);
  std::memcpy(ip->destination, dst, 16);
  return ip;
}

uint8_t* message_of(ip6_header* ip) { return reinterpret_cast<uint8_t*>(ip + 1); }

bool is_free(const nd_cache_entry& e) {
  return e.state == ND_FREE || ip6_is_unspecified(e.addr);
}
// An entry nothing but its owner's configuration made (ETHIP, 6-to-4).
bool is_permanent(const nd_cache_entry& e) { return e.state == ND_STATIC && e.time == 0; }

nd_cache_entry* find_entry(const uint8_t addr[16], uint32_t state) {
  for (auto& e : nd_cache)
    if (e.state == state && ip6_same(e.addr, addr)) return &e;
  return nullptr;
}

// The first free entry; else the next in the round robin, passing over
// permanent entries when the newcomer is only pending (it would evict what
// no answer can bring back). Null when every entry is permanent.
nd_cache_entry* entry_for_new(bool pending) {
  for (auto& e : nd_cache)
    if (is_free(e)) return &e;
  for (int tries = 0; tries < ND_CACHE_SIZE; ++tries) {
    nd_cache_next = uint16_t((nd_cache_next + 1) % ND_CACHE_SIZE);
    nd_cache_entry& e = nd_cache[nd_cache_next];
    if (!pending || !is_permanent(e)) return &e;
  }
  return nullptr;
}

nd_cache_entry* fill(nd_cache_entry* e, const uint8_t addr[16], const uint8_t mac[6],
                     uint32_t state, uint32_t time) {
  if (!e) return nullptr;
  std::memcpy(e->addr, addr, 16);
  std::memcpy(e->mac, mac ? mac : no_mac, 6);
  e->state = state;
  e->time = time;
  return e;
}

// A link-layer address option of the given type among the options from
// `from` to the end of the message; an option of length 0 ends the walk.
bool find_link_option(bounded_reader m, size_t from, uint8_t type, uint8_t mac[6]) {
  for (size_t pos = from; m.has(pos, 2);) {
    uint8_t olen = m.u8(pos + 1);
    if (olen == 0) return false;
    if (m.u8(pos) == type && m.has(pos + 2, 6)) {
      std::memcpy(mac, m.data() + pos + 2, 6);
      return true;
    }
    pos += size_t(olen) * 8;
  }
  return false;
}

void send_solicit(const uint8_t target[16]) {
  const uint8_t mac[6] = {0x33, 0x33, 0xFF, target[13], target[14], target[15]};
  uint8_t group[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF};
  std::memcpy(group + 13, target + 13, 3);
  ip6_header* ip = new_frame(mac, my_ip6_addr, group);
  uint8_t* m = message_of(ip);
  std::memset(m, 0, ND_SOLICIT_LEN);
  m[0] = ICMP6_NEIGHBOR_SOLICIT;
  std::memcpy(m + 8, target, 16);
  m[24] = ND_OPT_SOURCE_LINKADDR;
  m[25] = 1;
  std::memcpy(m + 26, _eth_own_mac, 6);
  icmp6_send(ip, m, ND_SOLICIT_LEN, ND_HOP_LIMIT);
}

void handle_echo_request(const ip6_header* ip, bounded_reader m) {
  if (ip6_is_unspecified(my_ip6_addr) || !ip6_same(ip->destination, my_ip6_addr)) return;
  icmp6_print(2, "PING6 requested of us", ip->source);
  unsigned len = unsigned(m.size());
  if (int64_t(len) > int64_t(link_mtu) - int64_t(IP6_HDR_LEN)) len = unsigned(link_mtu) - IP6_HDR_LEN;
  ip6_header* out = new_frame(link_source(ip), my_ip6_addr, ip->source);
  uint8_t* reply = message_of(out);
  std::memcpy(reply, m.data(), len);
  reply[0] = ICMP6_ECHO_REPLY;
  icmp6_print(2, "PING reply sent", nullptr);
  icmp6_send(out, reply, len);
}

void handle_router_advert(const ip6_header* ip, bounded_reader m) {
  if (!ip6_is_link_local(ip->source) || ip->hop_limit != ND_HOP_LIMIT || !m.has(0, 16)) return;
  if (uint8_t hops = m.u8(4)) _ip6_def_ttl = hops;
  for (size_t pos = 16; m.has(pos, 2);) {
    uint8_t olen = m.u8(pos + 1);
    if (olen == 0) break;
    if (m.u8(pos) > 5) icmp6_print(1, "Illegal option", nullptr);
    pos += size_t(olen) * 8;
  }
}

// An advertisement for the own address, to the solicitor; a solicitor
// without an address yet (duplicate detection) is answered on all nodes,
// unsolicited.
void handle_neighbor_solicit(const ip6_header* ip, bounded_reader m) {
  if (ip->hop_limit != ND_HOP_LIMIT || !m.has(0, 24) || m.u8(1) != 0) return;
  if (ip6_is_unspecified(my_ip6_addr) || !ip6_same(m.data() + 8, my_ip6_addr)) return;
  const bool from_nobody = ip6_is_unspecified(ip->source);
  ip6_header* out = from_nobody ? new_frame(all_nodes_mac, my_ip6_addr, ip6_addr_all_nodes)
                                : new_frame(link_source(ip), my_ip6_addr, ip->source);
  uint8_t* na = message_of(out);
  std::memset(na, 0, ND_ADVERT_LEN);
  na[0] = ICMP6_NEIGHBOR_ADVERT;
  na[4] = from_nobody ? ND_NA_OVERRIDE : uint8_t(ND_NA_SOLICITED | ND_NA_OVERRIDE);
  std::memcpy(na + 8, my_ip6_addr, 16);
  na[24] = ND_OPT_TARGET_LINKADDR;
  na[25] = 1;
  std::memcpy(na + 26, _eth_own_mac, 6);
  icmp6_send(out, na, ND_ADVERT_LEN, ND_HOP_LIMIT);
}

// A solicited advertisement completes the entry a solicitation left pending
// (or renews the one it made), living as long as a dynamic ARP entry.
void handle_neighbor_advert(const ip6_header* ip, bounded_reader m) {
  if (ip->hop_limit != ND_HOP_LIMIT || !m.has(0, 24) || m.u8(1) != 0) return;
  if (!(m.u8(4) & ND_NA_SOLICITED)) return;
  const uint8_t* target = m.data() + 8;
  nd_cache_entry* e = find_entry(target, ND_PENDING);
  if (!e) {
    e = find_entry(target, ND_STATIC);
    if (e && is_permanent(*e)) return;
  }
  if (!e) return;
  uint8_t mac[6];
  if (!find_link_option(m, 24, ND_OPT_TARGET_LINKADDR, mac)) std::memcpy(mac, link_source(ip), 6);
  fill(e, target, mac, ND_STATIC, now_seconds() + uint32_t(arp_alive));
}

}  // namespace

void _icmp6_handler(const ip6_header* ip, bounded_reader m, int) {
  DBUG_RECV(nullptr, ip);
  const auto len = unsigned(m.size());
  if (len <= 7) {
    ++icmp6_counters.tooshort;
    return;
  }
  if (!_icmp6_checksum_ok(ip, m.data(), len)) {
    ++icmp6_counters.checksum;
    icmp6_print(1, "bad checksum", ip->source);
    return;
  }
  switch (m.u8(0)) {
    case ICMP6_ECHO_REQUEST: handle_echo_request(ip, m); break;
    case ICMP6_ROUTER_ADVERT: handle_router_advert(ip, m); break;
    case ICMP6_NEIGHBOR_SOLICIT: handle_neighbor_solicit(ip, m); break;
    case ICMP6_NEIGHBOR_ADVERT: handle_neighbor_advert(ip, m); break;
    default: break;
  }
}

int icmp6_nd_resolve(const uint8_t addr[16], uint8_t* mac) {
  if (_ip6_is_local_addr(addr)) {
    if (mac) std::memcpy(mac, _eth_own_mac, 6);
    return 1;
  }
  if (nd_cache_entry* e = icmp6_nd_lookup(addr)) {
    if (mac) std::memcpy(mac, e->mac, 6);
    return 1;
  }
  send_solicit(addr);
  if (nd_cache_entry* e = find_entry(addr, ND_PENDING))
    e->time = now_seconds();
  else
    icmp6_nd_add(addr, mac);
  return 0;
}

nd_cache_entry* icmp6_nd_add(const uint8_t addr[16], const uint8_t mac[6]) {
  return fill(entry_for_new(true), addr, mac, ND_PENDING, now_seconds());
}

nd_cache_entry* icmp6_nd_add_static(const uint8_t addr[16], const uint8_t mac[6]) {
  nd_cache_entry* e = find_entry(addr, ND_STATIC);
  if (!e) e = find_entry(addr, ND_PENDING);
  return fill(e ? e : entry_for_new(false), addr, mac, ND_STATIC, 0);
}

nd_cache_entry* icmp6_nd_lookup(const uint8_t addr[16]) {
  const uint32_t now = now_seconds();
  const bool mapped = ip6_is_mapped(addr);
  for (auto& e : nd_cache) {
    if (e.state != ND_STATIC) continue;
    if (e.time != 0 && e.time <= now) {
      e.state = ND_FREE;
      continue;
    }
    if (mapped ? ip6_is_mapped(e.addr) && get_be32(e.addr + 12) == _ip6_6to4_gateway
               : ip6_same(e.addr, addr))
      return &e;
  }
  return nullptr;
}

int icmp6_send(ip6_header* ip, void* message, unsigned len, uint8_t hop_limit) {
  auto* m = static_cast<uint8_t*>(message);
  put_mem16(m + 2, 0);
  put_mem16(m + 2, ip6_checksum_field(_ip6_pseudo_checksum(ip, IP6_NEXT_ICMP6, m, len)));
  return _ip6_output(ip, ip->source, ip->destination, IP6_NEXT_ICMP6, len, hop_limit, nullptr,
                     KIWA_SOURCE, __LINE__);
}

int icmp6_send_router_solicit() {
  ip6_header* ip = new_frame(all_routers_mac, my_ip6_addr, ip6_addr_all_routers);
  uint8_t* m = message_of(ip);
  std::memset(m, 0, ND_ROUTER_SOLICIT_LEN);
  m[0] = ICMP6_ROUTER_SOLICIT;
  return icmp6_send(ip, m, ND_ROUTER_SOLICIT_LEN, ND_HOP_LIMIT);
}

void icmp6_unreach(const ip6_header*, int) {}

void icmp6_print(int level, const char* text, const void* addr) {
  if (debug_level < level) return;
  con_puts("\nICMP6: ");
  if (addr) {
    char buf[50];
    const char* a = addr_to_text(addr_family_ip6, addr, buf, sizeof buf);
    con_puts("(");
    con_puts(a ? a : "(null?)");
    con_puts("): ");
  }
  con_putsnl(lang_translate(text));
}

void pcicmp6_reset() {
  reset_record(nd_cache);
  nd_cache_next = 0;
}

}  // namespace kiwa
