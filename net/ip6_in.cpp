// IPv6 input and output. A received packet's payload length is held against
// the bytes that arrived before any layer reads it; the layers are then
// found in the frame's split list, each handed only its own bytes.
#include "net/ip6_in.h"

#include <cstdio>
#include <cstring>

#include "core/hostid.h"
#include "core/language.h"
#include "core/misc.h"
#include "core/netaddr.h"
#include "core/pcconfig.h"
#include "diag/pcdbug.h"
#include "diag/pcstat.h"
#include "diag/split.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "net/ip4_in.h"
#include "net/pcarp.h"
#include "net/pcicmp6.h"

namespace kiwa {

const uint8_t ip6_addr_any[16] = {};
const uint8_t ip6_addr_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t ip6_addr_all_nodes[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t ip6_addr_all_routers[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const uint8_t ip6_addr_all_ones[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t ip6_mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool ip6_same(const uint8_t a[16], const uint8_t b[16]) { return std::memcmp(a, b, 16) == 0; }
bool ip6_is_unspecified(const uint8_t a[16]) { return ip6_same(a, ip6_addr_any); }
bool ip6_is_link_local(const uint8_t a[16]) { return a[0] == 0xFE && (a[1] & 0xC0) == 0x80; }
bool ip6_is_multicast(const uint8_t a[16]) { return a[0] == 0xFF; }
bool ip6_is_mapped(const uint8_t a[16]) { return std::memcmp(a, ip6_mapped_prefix, 12) == 0; }

int      dhcp6_on = 0;
uint32_t _ip6_6to4_gateway = 0;
int      _ip6_def_ttl = 255;
ip6_hosts_loader _ip6_hosts_hook = nullptr;

namespace {

config_hook prev_cfg_hook = nullptr;

int cfg_set_ip6_hosts(const char* value, int len) {
  return _ip6_hosts_hook ? _ip6_hosts_hook(value, len) : 0;
}

const config_table_entry ip6_cfg[] = {
    {"HOSTS", ARG_FUNC, cfg_handler(cfg_set_ip6_hosts)},
    {"MY_IP", ARG_FUNC, cfg_handler(cfg_set_ip6_my_ip)},
    {"6TO4_GATEWAY", ARG_ATOIP, &_ip6_6to4_gateway},
    {"DEF_TTL", ARG_ATOI, &_ip6_def_ttl},
    {nullptr, ARG_ATOI, nullptr},
};

struct ip6_proto_row {
  uint32_t next;   // a full word: the rows carry no padding
  ip6_proto_fn fn;
};
constexpr int IP6_PROTO_ROWS = 4;
const ip6_proto_row ip6_protocols_start[IP6_PROTO_ROWS] = {{IP6_NEXT_ICMP6, _icmp6_handler}};
ip6_proto_row ip6_protocols[IP6_PROTO_ROWS] = {{IP6_NEXT_ICMP6, _icmp6_handler}};

ip6_proto_fn handler_for(uint8_t next) {
  for (const auto& row : ip6_protocols)
    if (row.fn && row.next == next) return row.fn;
  return nullptr;
}

// The next-header value of the upper-layer rows of the split list.
int upper_layer_of(int split_type) {
  switch (split_type) {
    case SPLIT_UDP: return IP6_NEXT_UDP;
    case SPLIT_TCP: return IP6_NEXT_TCP;
    case SPLIT_ICMP6: return IP6_NEXT_ICMP6;
    default: return -1;
  }
}

bool is_extension_row(int type) { return type >= SPLIT_IP6_HOP && type <= SPLIT_IP6_DEST; }

// Rows that carry no header of their own: the link, the fixed header and the
// parts of an upper layer its handler reads itself.
bool is_quiet_row(int type) {
  switch (type) {
    case SPLIT_TOKEN:
    case SPLIT_FDDI:
    case SPLIT_ETHER:
    case SPLIT_IP6:
    case SPLIT_IP6_NONE:
    case SPLIT_UDP_DATA:
    case SPLIT_TCP_OPT:
    case SPLIT_TCP_DATA:
      return true;
    default:
      return false;
  }
}

// A header this host cannot take apart ends the packet: a fragment would
// reach the transport as if it were the whole datagram, and behind ESP, AH
// or a tunnelled packet lie no headers of this packet. The kind found, or
// 0 when the chain reaches an upper layer, no header or its end.
uint8_t chain_stopper(bounded_reader payload, uint8_t kind) {
  size_t pos = 0;
  for (;;) {
    switch (kind) {
      case IP6_NEXT_FRAG:
      case IP6_NEXT_ESP:
      case IP6_NEXT_AUTH:
      case IP6_NEXT_IP6:
        return kind;
      case IP6_NEXT_HOP:
      case IP6_NEXT_ROUTE:
      case IP6_NEXT_DEST:
        if (!payload.has(pos, 2)) return 0;
        kind = payload.u8(pos);
        pos += (size_t(payload.u8(pos + 1)) + 1) * 8;
        break;
      default:
        return 0;
    }
  }
}

void count_stopper(uint8_t kind) {
  if (kind == IP6_NEXT_FRAG) {
    ++ip6_counters.frags;
    ++ip6_counters.fragdrop;
  } else {
    ++ip6_counters.badoptions;
  }
}

// The packet's header and payload hold together: version 6, the fixed
// header there and a payload length within what arrived (padding behind a
// short packet is ignored).
bool packet_checked(bounded_reader packet, const ip6_header* ip) {
  if (!packet.has(0, 1) || (packet.u8(0) >> 4) != 6) {
    DBUG_RECV(nullptr, ip);
    ++ip6_counters.badvers;
    return false;
  }
  if (!packet.has(0, IP6_HDR_LEN) || IP6_HDR_LEN + packet.be16(4) > packet.size()) {
    DBUG_RECV(nullptr, ip);
    ++ip6_counters.tooshort;
    return false;
  }
  return true;
}

void unsupported(const ip6_header* ip, int broadcast) {
  dbug_printf("Received unsupported IPv6 message, next-hdr %d, broadcast %d\n", ip->next_hdr,
              broadcast);
}

// Walks the rows of the packet's split list and hands each upper layer its
// bytes. Every row lies inside the packet; one outside it (a list of another
// frame) is not followed.
void walk_rows(const ip6_header* ip, bounded_reader packet, int broadcast) {
  const size_t end = IP6_HDR_LEN + packet.be16(4);
  const uint8_t* base = packet.data();
  bool hooked = false;
  for (const split_entry* row = _split_in_list(); row->data; ++row) {
    if (is_quiet_row(row->type)) continue;
    if (row->type == SPLIT_IP6_UNSUPP) {
      unsupported(ip, broadcast);
      continue;
    }
    int next = upper_layer_of(row->type);
    if (next >= 0) {
      if (row->data < base || size_t(row->data - base) > end) continue;
      size_t off = size_t(row->data - base);
      if (ip6_proto_fn fn = handler_for(uint8_t(next))) fn(ip, packet.sub(off, end - off), broadcast);
      continue;
    }
    if (!hooked) DBUG_RECV(nullptr, ip);
    hooked = true;
    if (is_extension_row(row->type) && !broadcast) {
      if (ip6_is_link_local(ip->destination)) icmp6_unreach(ip, 2);
      ++ip6_counters.ext_headers;
    }
  }
}

// The split list must be this packet's: its fixed-header row at the packet.
bool list_is_for(const uint8_t* packet) {
  const split_entry* row = _split_find_in(SPLIT_IP6);
  return row && row->data == packet;
}

}  // namespace

void _ip6_set_protocol(uint8_t next_header, ip6_proto_fn fn) {
  ip6_proto_row* free_row = nullptr;
  for (auto& row : ip6_protocols) {
    if (row.fn && row.next == next_header) {
      row.fn = fn;
      return;
    }
    if (!row.fn && !free_row) free_row = &row;
  }
  STACK_ASSERT(free_row != nullptr);
  if (fn) *free_row = {next_header, fn};
}

int _ip6_handler(bounded_reader packet, int broadcast) {
  if (ip_input_off) return 0;
  const auto* ip = reinterpret_cast<const ip6_header*>(packet.data());
  if (!packet_checked(packet, ip)) return 0;
  const size_t payload_len = packet.be16(4);
  if (uint8_t kind = chain_stopper(packet.sub(IP6_HDR_LEN, payload_len), ip->next_hdr)) {
    DBUG_RECV(nullptr, ip);
    count_stopper(kind);
    return 0;
  }
  if (!list_is_for(packet.data())) {
    DBUG_RECV(nullptr, ip);
    return 0;
  }
  // The BSD layer's raw sockets see every packet, with the bytes it holds
  // (padding behind it left out); their answer does not change its
  // delivery here.
  if (sock_hook) (*sock_hook)(SOCK_HOOK_RAW_IP6, const_cast<ip6_header*>(ip), unsigned(IP6_HDR_LEN + payload_len));
  walk_rows(ip, packet.sub(0, IP6_HDR_LEN + payload_len), broadcast);
  ++ip6_counters.delivered;
  return 1;
}

int _ip6_output(ip6_header* ip, const uint8_t* src, const uint8_t* dst, uint8_t next_header,
                unsigned payload_len, uint8_t hop_limit, const void* sock, const char* file,
                unsigned line) {
  if (int64_t(payload_len) + IP6_HDR_LEN > int64_t(link_mtu)) return 0;
  if (!src) src = my_ip6_addr;
  ip->ver_class = 0x60;
  std::memset(ip->class_flow, 0, sizeof ip->class_flow);
  ip->payload_len = net16(uint16_t(payload_len));
  ip->next_hdr = (next_header == 0 || payload_len == 0) ? IP6_NEXT_NONE : next_header;
  ip->hop_limit = hop_limit ? hop_limit : uint8_t(_ip6_def_ttl);
  if (src != ip->source) std::memmove(ip->source, src, 16);
  if (dst != ip->destination) std::memmove(ip->destination, dst, 16);
  // The link would loop ::1 back, but a packet to it is a sender's mistake
  // here, and a group is never a source.
  if (ip6_same(ip->destination, ip6_addr_loopback) || ip6_is_multicast(ip->source)) return 0;
  return int(_eth_send(uint16_t(payload_len + IP6_HDR_LEN), sock, file, line));
}

int _ip6_is_local_addr(const uint8_t addr[16]) {
  return ip6_same(addr, ip6_addr_loopback) || ip6_same(addr, my_ip6_addr);
}

int _ip6_cfg_init() {
  if (cfg_hook != _ip6_cfg_hook) {
    prev_cfg_hook = cfg_hook;
    cfg_hook = _ip6_cfg_hook;
  }
  return 1;
}

int _ip6_cfg_hook(const char* key, const char* value) {
  if (parse_config_table(ip6_cfg, "IP6.", key, value)) return 1;
  return prev_cfg_hook ? prev_cfg_hook(key, value) : 0;
}

int cfg_set_ip6_my_ip(const char* value, int) {
  if (!strcasecmp(value, "dhcp") || !strcasecmp(value, "dhcp6")) {
    dhcp6_on = 1;
    return 1;
  }
  uint8_t addr[16];
  if (text_to_addr(addr_family_ip6, value, addr) != 1) {
    std::printf(lang_translate("\"IP6.MY_IP\": Invalid IPv6 address \"%s\"\n"), value);
    return 0;
  }
  set_my_ip6(addr);
  return 1;
}

int _ip6_init_link_local() {
  if (ip6_is_unspecified(my_ip6_addr)) {
    uint8_t a[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0x20, 0x01, 0x80, 0xFF, 0xFE};
    std::memcpy(a + 13, _eth_driver_mac + 3, 3);
    set_my_ip6(a);
  }
  if (_pkt_is_serial) return 0;
  if (_pkt_current_rx_mode > 4) return 1;
  return pkt_set_rcv_mode(5) == 1 ? 1 : 0;
}

int _ip6_init_6to4() {
  if (_ip6_6to4_gateway == 0) return 0;
  uint8_t mac[6];
  bool arp_ok = _arp_resolve(_ip6_6to4_gateway, mac) != 0;
  bool added = false;
  if (arp_ok) {
    uint8_t mapped[16];
    std::memcpy(mapped, ip6_mapped_prefix, 12);
    put_be32(mapped + 12, _ip6_6to4_gateway);
    added = icmp6_nd_add_static(mapped, mac) != nullptr;
  }
  if (debug_level > 0) {
    (*print_hook)("Adding %s as 6-to-4 gateway, ARP %s, Insert %s\n", ip4_to_text(nullptr, _ip6_6to4_gateway),
                  arp_ok ? "OK" : "failed", added ? "OK" : "failed");
    std::fflush(stdout);
  }
  return arp_ok && added ? 1 : 0;
}

void ip6_in_reset() {
  dhcp6_on = 0;
  _ip6_6to4_gateway = 0;
  _ip6_def_ttl = 255;
  _ip6_hosts_hook = nullptr;
  prev_cfg_hook = nullptr;
  reset_record(ip6_protocols, ip6_protocols_start);
}

}  // namespace kiwa
