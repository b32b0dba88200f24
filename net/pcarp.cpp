/*
 * Finds the hardware address to send to for an IPv4 host: the host's own on the subnet, a
 * gateway's beyond it. A lookup begins as a pending entry and a broadcast request; the reply,
 * taken by _arp_handler, makes the entry dynamic, while arp_check_timeouts repeats requests, drops
 * old entries and moves routes on with their gateways. _arp_resolve waits for the outcome; the
 * other arp_ calls let a caller poll. Both caches are arrays divided by shared bounds, so entries
 * change slots and an index holds only until the next change.
 */
#include "net/pcarp.h"

#include <cstdio>
#include <cstring>

#include "core/bounded.h"
#include "core/daemon.h"
#include "core/hostid.h"
#include "core/language.h"
#include "core/misc.h"
#include "core/netaddr.h"
#include "core/pcbreak.h"
#include "core/pcconfig.h"
#include "core/strings.h"
#include "core/trace2com.h"
#include "diag/pcdbug.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "link/pppoe.h"
#include "net/ip4_in.h"

namespace kiwa {

gateway_entry gateway_table[GATEWAY_TABLE_SIZE];
int gateway_count;
// Fixed entries lie below arp_first_dynamic, dynamic ones from there to arp_end_dynamic, pending
// ones from arp_first_pending to the end, free slots between the last two. With 2 fixed, 3 dynamic
// and 1 pending entry the bounds are 2, 5 and ARP_CACHE_SIZE - 1. The functions here keep an
// address in one slot at most.
arp_entry arp_cache[ARP_CACHE_SIZE];
int arp_first_dynamic;
int arp_end_dynamic;
int arp_first_pending = ARP_CACHE_SIZE;
// Resolved routes fill the array from slot 0, pending ones from its end; only the two bounds tell
// a live row from a stale one.
route_entry route_cache[ROUTE_CACHE_SIZE];
int route_end_dynamic;
int route_first_pending = ROUTE_CACHE_SIZE;

// In seconds, as is arp_alive; arp_retrans_to is in milliseconds.
int arp_timeout = 2;
int arp_retrans_to = 250;
int arp_alive = 300;
int arp_num_cache = ARP_CACHE_SIZE;
int arp_dead_gw_detect;
int arp_gratuitous;

namespace {

const char* const SOURCE = "pcarp";

bool once_a_second = true;
ms_timeout second_timer;
config_hook prev_cfg_hook;
bool daemon_added;

const config_table_entry arp_cfg[] = {
    {"TIMEOUT", ARG_ATOI, &arp_timeout},
    {"RETRANS_TO", ARG_ATOI, &arp_retrans_to},
    {"ALIVE", ARG_ATOI, &arp_alive},
    {"NUM_CACHE", ARG_ATOI, &arp_num_cache},
    {"DEAD_GW_DETECT", ARG_ATOI, &arp_dead_gw_detect},
    {"GRATIOTOUS", ARG_ATOI, &arp_gratuitous},
    {nullptr, ARG_ATOI, nullptr},
};

const uint8_t zero_mac[6] = {};

void say(const char* text) { con_putsnl(lang_translate(text)); }

// A null destination lets a caller ask only whether an address is known.
void copy_mac(uint8_t* dst, const uint8_t* src) {
  if (dst) std::memcpy(dst, src, 6);
}

// ---- ARP cache regions --------------------------------------------------

int find_slot(int from, int to, uint32_t ip) {
  for (int i = from; i < to; ++i)
    if (arp_cache[i].ip == ip) return i;
  return -1;
}
int find_fixed(uint32_t ip) { return find_slot(0, arp_first_dynamic, ip); }
int find_dynamic(uint32_t ip) { return find_slot(arp_first_dynamic, arp_end_dynamic, ip); }
int find_pending(uint32_t ip) { return find_slot(arp_first_pending, ARP_CACHE_SIZE, ip); }

bool cache_has_free_slot() { return arp_end_dynamic < arp_first_pending; }

// A slot that leaves its region keeps nothing but loses its in-use flag.
void vacate(int i) { arp_cache[i].flags = 0; }

// Entries move by whole records so each region stays contiguous.
void move_slot(int from, int to) {
  if (from == to) return;
  arp_cache[to] = arp_cache[from];
  vacate(from);
}

// The last dynamic entry fills the gap, so the region is not ordered by age, and a loop over it
// must look at slot i again after a removal.
void remove_dynamic(int i) {
  move_slot(arp_end_dynamic - 1, i);
  if (i == arp_end_dynamic - 1) vacate(i);
  --arp_end_dynamic;
}

// Two gaps have to be closed. With slots 0 to 2 fixed and 3 and 4 dynamic, removing slot 0 moves
// slot 2 to 0 and slot 4 to 2, and the bounds become 2 and 4.
void remove_fixed(int i) {
  int last_fixed = arp_first_dynamic - 1;
  move_slot(last_fixed, i);
  if (i == last_fixed) vacate(i);
  --arp_first_dynamic;
  // the slot so vacated now opens the dynamic region: fill it from its end
  int last_dynamic = arp_end_dynamic - 1;
  move_slot(last_dynamic, last_fixed);
  if (last_dynamic == last_fixed) vacate(last_fixed);
  --arp_end_dynamic;
}

void remove_pending(int i) {
  move_slot(arp_first_pending, i);
  if (i == arp_first_pending) vacate(i);
  ++arp_first_pending;
}

// Needs a free slot: the callers have checked for one or have just removed a pending entry.
void append_dynamic(uint32_t ip, const uint8_t* hw) {
  arp_entry& e = arp_cache[arp_end_dynamic++];
  e.ip = ip;
  std::memcpy(e.hw, hw, 6);
  e.expiry = timer_set(uint32_t(arp_alive) * 1000u);
  e.retransmit = 0;
  e.flags = ARP_INUSE | ARP_DYNAMIC;
}

// A request that could not be sent is tried again after a quarter of the interval: 62 ms instead
// of 250.
void arm_retransmit(arp_entry& e, int sent) {
  e.retransmit = timer_set(uint32_t(sent ? arp_retrans_to : arp_retrans_to / 4));
}

// ---- route cache regions ------------------------------------------------

int find_route(int from, int to, uint32_t host) {
  for (int i = from; i < to; ++i)
    if (route_cache[i].host == host) return i;
  return -1;
}

void remove_route_dynamic(int i) {
  route_cache[i] = route_cache[route_end_dynamic - 1];
  --route_end_dynamic;
}

void remove_route_pending(int i) {
  route_cache[i] = route_cache[route_first_pending];
  ++route_first_pending;
}

// First gateway from table index `from` on that can serve host: its own
// address lies on our subnet and the host falls in its network.
int matching_gateway(uint32_t host, int from) {
  // The first match in table order wins, not the narrowest network, so a default gateway on our
  // subnet hides the rows entered after it.
  for (int i = from; i < gateway_count; ++i) {
    const gateway_entry& g = gateway_table[i];
    if (_arp_on_subnet(g.gateway) && (host & g.mask) == g.subnet) return i;
  }
  return -1;
}

int gateway_index(uint32_t gw) {
  for (int i = 0; i < gateway_count; ++i)
    if (gateway_table[i].gateway == gw) return i;
  return -1;
}

// ---- the daemon's passes ------------------------------------------------

void expire_pending_arp() {
  for (int i = arp_first_pending; i < ARP_CACHE_SIZE;) {
    arp_entry& e = arp_cache[i];
    if (timer_expired(e.expiry)) {
      bool at_edge = i == arp_first_pending;
      remove_pending(i);
      if (at_edge) ++i;   // otherwise the moved-in entry is examined next
      continue;
    }
    if (timer_expired(e.retransmit)) arm_retransmit(e, _arp_send_request(e.ip));
    ++i;
  }
}

void expire_dynamic_arp() {
  for (int i = arp_first_dynamic; i < arp_end_dynamic;) {
    if (timer_expired(arp_cache[i].expiry))
      remove_dynamic(i);
    else
      ++i;
  }
}

void advance_pending_routes() {
  for (int i = route_first_pending; i < ROUTE_CACHE_SIZE;) {
    route_entry r = route_cache[i];
    bool at_edge = i == route_first_pending;
    if (LAN_lookup(r.gateway, nullptr)) {
      // Removing the pending row first frees the slot that the append needs when the table is
      // full; r is a copy because the removal overwrites slot i.
      remove_route_pending(i);
      route_cache[route_end_dynamic++] = r;
    } else if (LAN_lookup_pending(r.gateway)) {
      ++i;
      continue;
    } else {
      // the gateway did not answer: try the next one that can serve the host
      int cur = gateway_index(r.gateway);
      // The search goes on behind the gateway that failed and does not wrap round, so the route is
      // dropped once no later row serves the host. For a gateway no longer in the table it starts
      // at row 0.
      int next = matching_gateway(r.host, cur < 0 ? 0 : cur + 1);
      if (next >= 0 && LAN_start_lookup(gateway_table[next].gateway)) {
        route_cache[i].gateway = gateway_table[next].gateway;
        ++i;
        continue;
      }
      remove_route_pending(i);
    }
    if (at_edge) ++i;
  }
}

void expire_dynamic_routes() {
  // A route has no timer of its own; it lasts as long as its gateway's ARP entry.
  for (int i = 0; i < route_end_dynamic;) {
    if (!LAN_lookup(route_cache[i].gateway, nullptr))
      remove_route_dynamic(i);
    else
      ++i;
  }
}

// ---- sending ------------------------------------------------------------

uint16_t link_hw_type() {
  uint8_t type = 0;
  _eth_get_hwtype(&type, nullptr);
  return type;
}

// The EtherType as the link layer takes it: in network order.
uint16_t arp_type_net() {
  uint8_t b[2];
  put_be16(b, 0x0806);
  return get_mem16(b);
}

// The two IP addresses come with their bytes already in wire order and are copied unchanged. dest
// is the link-level destination and may differ from target_hw: a request is broadcast but carries
// zeros as the target's hardware address.
int send_arp(const uint8_t* dest, uint16_t opcode, const uint8_t* target_hw,
             uint32_t target_ip_net, uint32_t sender_ip_net, unsigned line) {
  auto* p = static_cast<arp_packet*>(_eth_formatpacket(dest, arp_type_net()));
  put_be16(p->hw_type, link_hw_type());
  put_be16(p->proto_type, 0x0800);
  p->hw_len = 6;
  p->proto_len = 4;
  put_be16(p->opcode, opcode);
  std::memcpy(p->sender_hw, _eth_own_mac, 6);
  std::memcpy(p->sender_ip, &sender_ip_net, 4);
  std::memcpy(p->target_hw, target_hw, 6);
  std::memcpy(p->target_ip, &target_ip_net, 4);
  return _eth_send(sizeof(arp_packet), nullptr, SOURCE, line);
}

// An address as the bytes stand on the wire, kept in a 32-bit word.
uint32_t to_net(uint32_t host) {
  uint8_t b[4];
  put_be32(b, host);
  return get_mem32(b);
}

// ---- receiving ----------------------------------------------------------

// A request is for us unless it was unicast on the link to another station:
// the kernel of a peer re-validates its entry by unicast to our address, and
// in promiscuous modes the driver also hands up requests meant for others.
// Only a packet of the frame the link layer handed out has a link header to
// read; the link hands out no frame shorter than its header.
bool sent_to_us(const uint8_t* packet, int broadcast) {
  if (broadcast || packet != _eth_rx.payload) return true;
  size_t len = _pktdevclass == PDCLASS_ARCNET ? 1 : 6;
  return std::memcmp(_eth_mac_dst(packet), _eth_own_mac, len) == 0;
}

bool answerable(uint32_t target) {
  return _ip4_is_local_addr(target) && !_ip4_is_multicast(target) &&
         !_ip4_is_loopback_addr(target);
}

// Another station that gives one of our addresses as its own: a conflict,
// or a host trying to draw our traffic to itself.
bool claims_our_address(uint32_t sender, const uint8_t* sender_hw) {
  return _ip4_is_my_addr(sender) && std::memcmp(sender_hw, _eth_own_mac, _eth_hw_addr_len) != 0;
}

void report_conflict(uint32_t sender, const uint8_t* sender_hw) {
  if (_pkt_current_rx_mode > RXMODE_BROADCAST || debug_level <= 0) return;
  if (!claims_our_address(sender, sender_hw)) return;
  (*print_hook)("Address conflict from %s (%s)\n", ip4_to_text(nullptr, sender),
                mac_to_text(sender_hw));
  std::fflush(stdout);
}

// A reply turns a pending entry into a dynamic one. Otherwise a packet only renews or shortens the
// life of its sender's dynamic entry, and an unknown sender is added only if its request was
// answered, since it will probably be sent to next. Fixed entries stay untouched.
int update_cache(uint16_t opcode, uint32_t sender, const uint8_t* sender_hw, bool answered) {
  // Our own address is never another station's: such a packet teaches
  // nothing, or every lookup of it would go to that station.
  if (claims_our_address(sender, sender_hw)) return 0;
  int i;
  if (opcode == ARP_REPLY && (i = find_pending(sender)) >= 0) {
    // The removal comes first, so append_dynamic has a free slot even in a full cache.
    remove_pending(i);
    append_dynamic(sender, sender_hw);
    return 1;
  }
  if ((i = find_dynamic(sender)) >= 0) {
    arp_entry& e = arp_cache[i];
    if (std::memcmp(e.hw, sender_hw, 6) == 0)
      e.expiry = timer_set(uint32_t(arp_alive) * 1000u);
    else
      e.expiry = timer_set(500);   // keep the old address; ask again soon
    return 1;
  }
  if (answered && find_fixed(sender) < 0) return _arp_add_cache(sender, sender_hw, 1);
  return 0;
}

// Wait for a resolution started by the caller; a Ctrl-Break only ends it.
template <class Found, class Pending>
int wait_resolved(Found found, Pending pending) {
  uint16_t saved = ctrl_break_count_only;
  ctrl_break_count_only = 1;
  // A break counted before the wait must not end it.
  ctrl_break_count = 0;
  int result = 0;
  // Ends when the address is found, when the pending entry has been given up, or on a break; the
  // last two give 0. found is asked before pending because a resolved entry is no longer pending
  // and would pass for a failure.
  for (;;) {
    stack_poll();
    arp_check_timeouts();
    if (found()) {
      result = 1;
      break;
    }
    idle_yield();
    if (ctrl_break_count || !pending()) break;
  }
  // The break stays counted, so that a caller's loop (ping's) sees it too.
  ctrl_break_count_only = saved;
  return result;
}

// Serial links have no hardware addresses; the host's own and loopback
// addresses are its own hardware address. While a PPPoE session is live,
// every other destination lies behind its concentrator, which nobody
// answers ARP for. None of them needs the cache.
bool known_without_asking(uint32_t ip, uint8_t* mac) {
  if (_pkt_is_serial) {
    copy_mac(mac, zero_mac);
    return true;
  }
  if (_ip4_is_local_addr(ip)) {
    copy_mac(mac, _eth_own_mac);
    return true;
  }
  return pppoe_session_next_hop(mac) != 0;
}

void lookup_failed(const char* what, unsigned line) {
  if (debug_level > 1) {
    (*print_hook)("%s (%d): %s() failed\n", SOURCE, int(line), what);
    std::fflush(stdout);
  }
}

}  // namespace

// ---- set-up -------------------------------------------------------------

// A start-up after a shut-down comes here again: the daemon is in its table
// already, and a hook already at the head must not become its own successor.
void _arp_init() {
  __trace2com("_arp_init");
  if (!daemon_added) daemon_added = tcp_daemon_add(arp_check_timeouts) == 1;
  if (cfg_hook == _arp_cfg_hook) return;
  prev_cfg_hook = cfg_hook;
  cfg_hook = _arp_cfg_hook;
}

int _arp_cfg_hook(const char* key, const char* value) {
  if (parse_config_table(arp_cfg, "ARP.", key, value)) return 1;
  return prev_cfg_hook ? prev_cfg_hook(key, value) : 0;
}

// ---- gateways -----------------------------------------------------------

int _arp_add_gateway(const char* text, uint32_t ip) {
  __trace2com("_arp_add_gateway");
  uint32_t gw, subnet = 0, mask = 0;
  // The text is "gateway", "gateway,subnet" or "gateway,subnet,mask". A gateway alone keeps subnet
  // and mask 0 and so becomes a default gateway.
  if (text) {
    gw = dotted_to_ip4(text);
    if (!gw) return 0;
    if (const char* c1 = std::strchr(text, ',')) {
      subnet = dotted_to_ip4(c1 + 1);
      if (const char* c2 = std::strchr(c1 + 1, ','))
        mask = dotted_to_ip4(c2 + 1);
      else if ((subnet >> 30) < 2)
        mask = 0xFF000000u;
      else if ((subnet >> 30) == 2)
        mask = 0xFFFF0000u;
      else
        mask = 0xFFFFFF00u;
    }
  } else {
    gw = ip;
    if (!gw) {
      say("_arp_add_gateway(): Illegal router");
      return 0;
    }
  }
  gateway_entry* slot = nullptr;
  // A gateway already entered is overwritten in its row, so it keeps its place in the search order
  // and can be changed even when the table is full.
  int i = gateway_index(gw);
  if (i >= 0) {
    slot = &gateway_table[i];
  } else if (gateway_count >= GATEWAY_TABLE_SIZE) {
    say("Gateway table full");
    return 0;
  } else {
    slot = &gateway_table[gateway_count++];
  }
  *slot = {gw, subnet, mask};
  return 1;
}

void _arp_kill_gateways() {
  __trace2com("_arp_kill_gateways");
  // Resolved routes are not touched; they stay in use until their gateway's ARP entry goes.
  gateway_count = 0;
}

int _arp_have_default_gw() {
  __trace2com("_arp_have_default_gw");
  for (int i = 0; i < gateway_count; ++i)
    if (gateway_table[i].subnet == 0) return 1;
  return 0;
}

int _arp_get_gateways(gateway_entry* out, int max) {
  int n = gateway_count < max ? gateway_count : max;
  for (int i = 0; i < n; ++i) out[i] = gateway_table[i];
  return n < 0 ? 0 : n;
}

int _arp_check_gateways() {
  __trace2com("_arp_check_gateways");
  // The optional announcement of our address has no influence on the result, which is 1 for
  // exactly one default gateway; none or two give 0.
  if (arp_gratuitous) _arp_reply(nullptr, 0xFFFFFFFFu, to_net(my_ip_addr));
  int defaults = 0;
  for (int i = 0; i < gateway_count; ++i)
    if (gateway_table[i].subnet == 0) ++defaults;
  return defaults == 1;
}

// ---- sending ------------------------------------------------------------

int _arp_send_request(uint32_t ip) {
  __trace2com("_arp_send_request");
  return send_arp(_eth_broadcast_mac, ARP_REQUEST, zero_mac, to_net(ip), to_net(my_ip_addr),
                  __LINE__);
}

int _arp_reply(const uint8_t* dest_mac, uint32_t target_ip_net, uint32_t sender_ip_net) {
  __trace2com("_arp_reply");
  const uint8_t* dest = dest_mac ? dest_mac : _eth_broadcast_mac;
  return send_arp(dest, ARP_REPLY, dest, target_ip_net, sender_ip_net, __LINE__);
}

int _arp_on_subnet(uint32_t ip) { return ((ip ^ my_ip_addr) & my_netmask) == 0; }

// ---- on-subnet lookups --------------------------------------------------

int LAN_start_lookup(uint32_t ip) {
  __trace2com("LAN_start_lookup");
  if (find_pending(ip) >= 0 || find_dynamic(ip) >= 0 || find_fixed(ip) >= 0) return 1;
  if (!cache_has_free_slot()) {
    if (arp_end_dynamic == arp_first_dynamic) {
      say("ARP table full");
      return 0;
    }
    // In a full cache the dynamic entry in the last slot gives way, whatever its age. Fixed and
    // pending entries are not displaced, so without a dynamic one the lookup fails.
    remove_dynamic(arp_end_dynamic - 1);
    say("ARP table overflow");
  }
  arp_entry& e = arp_cache[--arp_first_pending];
  e = arp_entry{};
  e.ip = ip;
  e.expiry = timer_set(uint32_t(arp_timeout) * 1000u);
  e.flags = ARP_INUSE | ARP_PENDING;
  arm_retransmit(e, _arp_send_request(ip));
  return 1;
}

int LAN_lookup(uint32_t ip, uint8_t* mac) {
  __trace2com("LAN_lookup");
  // The fixed and dynamic regions adjoin, so one scan covers both. Expiry is not tested here: an
  // old entry is served until expire_dynamic_arp removes it.
  int i = find_slot(0, arp_end_dynamic, ip);
  if (i < 0) return 0;
  copy_mac(mac, arp_cache[i].hw);
  return 1;
}

int LAN_lookup_pending(uint32_t ip) {
  __trace2com("LAN_lookup_pending");
  return find_pending(ip) >= 0;
}

// ---- off-subnet lookups -------------------------------------------------

int route_start_lookup(uint32_t ip) {
  __trace2com("route_start_lookup");
  if (find_route(route_first_pending, ROUTE_CACHE_SIZE, ip) >= 0 ||
      find_route(0, route_end_dynamic, ip) >= 0)
    return 1;
  if (gateway_count == 0) {
    say("No gateways defined.");
    return 0;
  }
  int g = matching_gateway(ip, 0);
  if (g < 0) {
    say("No matching gateway");
    return 0;
  }
  uint32_t gw = gateway_table[g].gateway;
  // The gateway's lookup must be under way before the route is entered, because
  // advance_pending_routes gives up a gateway that is neither resolved nor pending.
  if (!LAN_start_lookup(gw)) {
    say("Unable to add gateway to ARP cache");
    return 0;
  }
  route_add_pending(ip, gw);
  return 1;
}

int route_lookup(uint32_t ip, uint8_t* mac) {
  __trace2com("route_lookup");
  int i = find_route(0, route_end_dynamic, ip);
  return i >= 0 && LAN_lookup(route_cache[i].gateway, mac);
}

int route_lookup_pending(uint32_t ip) {
  __trace2com("route_lookup_pending");
  return find_route(route_first_pending, ROUTE_CACHE_SIZE, ip) >= 0;
}

int route_add_pending(uint32_t host, uint32_t gateway) {
  // When the bounds meet, the route in slot 0 is given up. With both at 5, slot 4 is copied to
  // slot 0, route_end_dynamic drops to 4 and the new pending route takes slot 4. With pending
  // routes only, nothing gives way and the call fails. Duplicates are not checked for; the callers
  // do that.
  if (route_end_dynamic == route_first_pending) {
    if (route_end_dynamic == 0) {
      say("Route table full");
      return 0;
    }
    --route_end_dynamic;
    route_cache[0] = route_cache[route_end_dynamic];
    say("Route table overflow");
  }
  route_cache[--route_first_pending] = {host, gateway};
  return 1;
}

// ---- the next hop -------------------------------------------------------

int arp_start_lookup(uint32_t ip) {
  __trace2com("arp_start_lookup");
  uint8_t ac[6];
  // Nothing has to be asked for on these links, and arp_lookup answers at once.
  if (_pkt_is_serial || pppoe_session_next_hop(ac)) return 1;
  return _arp_on_subnet(ip) ? LAN_start_lookup(ip) : route_start_lookup(ip);
}

int arp_lookup(uint32_t ip, uint8_t* mac) {
  __trace2com("arp_lookup");
  // Starts no lookup itself. After a 0 the caller uses arp_start_lookup and then polls, with
  // arp_lookup_pending telling whether an answer can still come.
  if (known_without_asking(ip, mac)) return 1;
  return _arp_on_subnet(ip) ? LAN_lookup(ip, mac) : route_lookup(ip, mac);
}

int arp_lookup_pending(uint32_t ip) {
  __trace2com("arp_lookup_pending");
  return _arp_on_subnet(ip) ? LAN_lookup_pending(ip) : route_lookup_pending(ip);
}

int arp_lookup_fixed(uint32_t ip, uint8_t* mac) {
  __trace2com("arp_lookup_fixed");
  if (_pkt_is_serial) {
    copy_mac(mac, zero_mac);
    return 1;
  }
  if (!_arp_on_subnet(ip)) return 0;
  int i = find_fixed(ip);
  if (i < 0) return 0;
  copy_mac(mac, arp_cache[i].hw);
  return 1;
}

int _arp_resolve(uint32_t ip, uint8_t* mac) {
  __trace2com("_arp_resolve");
  // Blocks when the address is not cached: with the default arp_timeout about 2 seconds for a
  // silent host on the subnet, and as long again for each further gateway tried beyond it.
  if (known_without_asking(ip, mac)) return 1;
  if (_arp_on_subnet(ip)) {
    if (LAN_lookup(ip, mac)) return 1;
    if (!LAN_start_lookup(ip)) {
      lookup_failed("LAN_start_lookup", __LINE__);
      return 0;
    }
    return wait_resolved([&] { return LAN_lookup(ip, mac); },
                         [&] { return LAN_lookup_pending(ip); });
  }
  if (route_lookup(ip, mac)) return 1;
  if (!route_start_lookup(ip)) {
    lookup_failed("route_start_lookup", __LINE__);
    return 0;
  }
  return wait_resolved([&] { return route_lookup(ip, mac); },
                       [&] { return route_lookup_pending(ip); });
}

void arp_check_timeouts() {
  __trace2com("arp_check_timeouts");
  // The order matters: pending ARP entries expire first, so that routes waiting for a silent
  // gateway move on in the same pass, and old dynamic entries go before the routes that depend on
  // them.
  expire_pending_arp();
  if (once_a_second) expire_dynamic_arp();
  advance_pending_routes();
  if (once_a_second) expire_dynamic_routes();
  if (once_a_second) {
    once_a_second = false;
    second_timer = timer_set(1000);
  } else if (timer_expired(second_timer)) {
    // This call only sets the flag; the two slower passes run with the next one.
    once_a_second = true;
  }
}

// ---- the cache ----------------------------------------------------------

int _arp_add_cache(uint32_t ip, const uint8_t* mac, int expires) {
  __trace2com("_arp_add_cache");
  // A fixed entry may be set while our own address is still 0 and the subnet cannot be judged.
  // Otherwise the address must lie on the subnet.
  if ((expires || my_ip_addr) && !_arp_on_subnet(ip)) return 0;
  // Dropping an earlier entry keeps the address in one slot, ends a lookup pending for it and
  // frees a slot for the new entry.
  _arp_delete_cache(ip);
  if (expires) {
    if (!cache_has_free_slot()) return 0;
    append_dynamic(ip, mac);
    return 1;
  }
  if (!cache_has_free_slot()) {
    if (arp_end_dynamic == arp_first_dynamic) return 0;
    remove_dynamic(arp_end_dynamic - 1);
  }
  // The fixed region grows by one slot at the cost of the first dynamic entry, which moves to the
  // end. With slots 0 and 1 fixed and 2 to 4 dynamic, slot 2 goes to 5, the new entry takes 2 and
  // the bounds become 3 and 6.
  if (arp_end_dynamic > arp_first_dynamic) arp_cache[arp_end_dynamic] = arp_cache[arp_first_dynamic];
  arp_entry& e = arp_cache[arp_first_dynamic];
  e = arp_entry{};
  e.ip = ip;
  std::memcpy(e.hw, mac, 6);
  e.flags = ARP_INUSE | ARP_FIXED;
  ++arp_first_dynamic;
  ++arp_end_dynamic;
  return 1;
}

int _arp_delete_cache(uint32_t ip) {
  __trace2com("_arp_delete_cache");
  int i;
  if ((i = find_dynamic(ip)) >= 0) {
    remove_dynamic(i);
    return 1;
  }
  if ((i = find_fixed(ip)) >= 0) {
    remove_fixed(i);
    return 1;
  }
  if ((i = find_pending(ip)) >= 0) {
    remove_pending(i);
    return 1;
  }
  return 0;
}

int _arp_get_cache(arp_entry* out, int max) {
  int n = 0;
  // max limits the slots looked at, not the entries found. Pending entries sit at the top of the
  // array, so seeing them all takes a max of ARP_CACHE_SIZE.
  int last = max < ARP_CACHE_SIZE ? max : ARP_CACHE_SIZE;
  for (int i = 0; i < last; ++i) {
    const arp_entry& e = arp_cache[i];
    if (!(e.flags & ARP_INUSE)) continue;
    arp_entry& o = out[n++];
    o = arp_entry{};
    o.ip = e.ip;
    std::memcpy(o.hw, e.hw, 6);
    o.expiry = e.expiry;
    o.flags = e.flags;
  }
  return n;
}

// ---- receiving ----------------------------------------------------------

int _arp_handler(bounded_reader pkt, int broadcast) {
  __trace2com("_arp_handler");
  DBUG_RECV(nullptr, pkt.data());
  if (!pkt.has(0, sizeof(arp_packet))) return 0;
  const uint8_t* packet = pkt.data();
  uint16_t hw_type = pkt.be16(0), proto = pkt.be16(2), opcode = pkt.be16(6);
  uint16_t own_type = link_hw_type();
  if (!own_type || hw_type != own_type || proto != 0x0800) return 0;

  const uint8_t* sender_hw = packet + 8;
  uint32_t sender = pkt.be32(14), target = pkt.be32(24);
  bool answered = false;
  report_conflict(sender, sender_hw);
  if (opcode == ARP_REQUEST) {
    // A request sent to another station ends here: it is not answered and teaches the cache
    // nothing.
    if (!sent_to_us(packet, broadcast)) return 0;
    if (answerable(target)) {
      uint8_t requester[6];
      std::memcpy(requester, sender_hw, 6);
      _arp_reply(requester, to_net(sender), to_net(target));
      answered = true;
    }
  }
  return update_cache(opcode, sender, sender_hw, answered);
}

int _arp_register(uint32_t new_gateway, uint32_t host) {
  __trace2com("_arp_register");
  if (!_arp_on_subnet(new_gateway) || _arp_on_subnet(host)) return 0;
  int r = find_route(0, route_end_dynamic, host);
  // Only a host with a resolved route can be given another gateway.
  if (r < 0) return 0;
  if (route_cache[r].gateway == new_gateway) return 1;
  if (LAN_lookup(new_gateway, nullptr)) {
    route_cache[r].gateway = new_gateway;
    return 1;
  }
  // The lookup starts before the old route is removed, so a full ARP cache leaves that route in
  // use. The removal then frees the slot route_add_pending needs, and no other route is displaced.
  if (!LAN_start_lookup(new_gateway)) {
    say("Unable to add redirect to ARP cache");
    return 0;
  }
  remove_route_dynamic(r);
  return route_add_pending(host, new_gateway);
}

int _arp_check_own_ip(uint8_t* mac) {
  __trace2com("_arp_check_own_ip");
  std::memset(mac, 0, 6);
  uint32_t own = my_ip_addr;
  my_ip_addr = 0;
  int found = 0;
  if (LAN_lookup(own, mac)) {
    found = 1;
  } else if (LAN_start_lookup(own)) {
    found = wait_resolved([&] { return LAN_lookup(own, mac); },
                          [&] { return LAN_lookup_pending(own); });
  }
  my_ip_addr = own;
  // No answer means the address is free: 1, after waiting out arp_timeout. On 0, mac holds the
  // address of the station that uses it.
  if (!found || std::memcmp(mac, zero_mac, 6) == 0) return 1;
  return 0;
}

void pcarp_reset() {
  reset_record(gateway_table);
  gateway_count = 0;
  reset_record(arp_cache);
  arp_first_dynamic = arp_end_dynamic = 0;
  arp_first_pending = ARP_CACHE_SIZE;
  reset_record(route_cache);
  route_end_dynamic = 0;
  route_first_pending = ROUTE_CACHE_SIZE;
  arp_timeout = 2;
  arp_retrans_to = 250;
  arp_alive = 300;
  arp_num_cache = ARP_CACHE_SIZE;
  arp_dead_gw_detect = 0;
  arp_gratuitous = 0;
  once_a_second = true;
  second_timer = 0;
  // The next _arp_init saves a predecessor only if cfg_hook is no longer _arp_cfg_hook, so the
  // hook chain has to be reset along with this, or the hooks behind it are lost.
  prev_cfg_hook = nullptr;
  daemon_added = false;
}

}  // namespace kiwa
