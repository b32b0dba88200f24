// IPv6 input and output on a single link: the fixed header, the dispatch of
// received packets by the frame's layer list, the "IP6." settings, the own
// address with its link-local default and the 6-to-4 gateway.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/bounded.h"

namespace kiwa {

// The fixed IPv6 header as it stands on the wire (multi-byte fields
// big-endian); extension headers and the upper layer follow.
struct __attribute__((packed)) ip6_header {
  uint8_t  ver_class;       // version 6 in the high nibble; sent as 0x60
  uint8_t  class_flow[3];   // traffic class and flow label, sent as 0
  uint16_t payload_len;     // bytes after this header
  uint8_t  next_hdr;
  uint8_t  hop_limit;
  uint8_t  source[16];
  uint8_t  destination[16];
};
static_assert(sizeof(ip6_header) == 40);
static_assert(offsetof(ip6_header, payload_len) == 4);
static_assert(offsetof(ip6_header, next_hdr) == 6);
static_assert(offsetof(ip6_header, hop_limit) == 7);
static_assert(offsetof(ip6_header, source) == 8);
static_assert(offsetof(ip6_header, destination) == 24);
constexpr unsigned IP6_HDR_LEN = sizeof(ip6_header);

// Next-header values.
constexpr uint8_t IP6_NEXT_HOP = 0;       // hop-by-hop options
constexpr uint8_t IP6_NEXT_TCP = 6;
constexpr uint8_t IP6_NEXT_UDP = 17;
constexpr uint8_t IP6_NEXT_IP6 = 41;      // IPv6 in IPv6
constexpr uint8_t IP6_NEXT_ROUTE = 43;
constexpr uint8_t IP6_NEXT_FRAG = 44;
constexpr uint8_t IP6_NEXT_ESP = 50;
constexpr uint8_t IP6_NEXT_AUTH = 51;
constexpr uint8_t IP6_NEXT_ICMP6 = 58;
constexpr uint8_t IP6_NEXT_NONE = 59;
constexpr uint8_t IP6_NEXT_DEST = 60;     // destination options

// Addresses the IPv6 code names.
extern const uint8_t ip6_addr_any[16];          // ::
extern const uint8_t ip6_addr_loopback[16];     // ::1
extern const uint8_t ip6_addr_all_nodes[16];    // ff02::1
extern const uint8_t ip6_addr_all_routers[16];  // ff02::2
extern const uint8_t ip6_addr_all_ones[16];
extern const uint8_t ip6_mapped_prefix[12];     // ::ffff:0:0/96

bool ip6_is_unspecified(const uint8_t a[16]);
bool ip6_is_link_local(const uint8_t a[16]);    // fe80::/10
bool ip6_is_multicast(const uint8_t a[16]);     // ff00::/8
bool ip6_is_mapped(const uint8_t a[16]);        // ::ffff:a.b.c.d
bool ip6_same(const uint8_t a[16], const uint8_t b[16]);

extern int      dhcp6_on;             // IP6.MY_IP asked for DHCPv6; nothing acts on it
extern uint32_t _ip6_6to4_gateway;    // IP6.6TO4_GATEWAY, host order; 0 = none
extern int      _ip6_def_ttl;         // IP6.DEF_TTL: hop limit when a sender passes 0

// The transports take their packets through this table, which they fill at
// start-up (ICMPv6 is always there). A handler gets the fixed header and a
// view of its upper-layer bytes: from its own header to the end of the
// payload, never the padding behind it.
using ip6_proto_fn = void (*)(const ip6_header* ip, bounded_reader upper, int broadcast);
void _ip6_set_protocol(uint8_t next_header, ip6_proto_fn fn);

// The IP6.HOSTS file is loaded by the resolver, bound here at start-up.
using ip6_hosts_loader = int (*)(const char* name, int len);
extern ip6_hosts_loader _ip6_hosts_hook;

// Receives a packet: the view holds the bytes that really arrived after the
// link header. 1 when the packet was walked, 0 when it was blocked or
// dropped.
int _ip6_handler(bounded_reader packet, int broadcast);

// Completes the header at ip (in the frame from _eth_formatpacket) for
// payload_len bytes after it and sends it. src null: the own address;
// hop_limit 0: IP6.DEF_TTL. The result of _eth_send; 0 when refused (too
// large for the link, to ::1, or from a multicast source).
int _ip6_output(ip6_header* ip, const uint8_t* src, const uint8_t* dst, uint8_t next_header,
                unsigned payload_len, uint8_t hop_limit, const void* sock, const char* file,
                unsigned line);

// 1 for the own address or ::1.
int _ip6_is_local_addr(const uint8_t addr[16]);

// The "IP6." section: the hook goes to the head of the chain (start-up).
int _ip6_cfg_init();
int _ip6_cfg_hook(const char* key, const char* value);
int cfg_set_ip6_my_ip(const char* value, int len);

// Forms the link-local address when no address is set and puts the driver
// in the receive mode that takes every multicast (neighbour discovery sends
// to groups no list names). 0 on a serial link or when the mode is refused.
int _ip6_init_link_local();

// With IP6.6TO4_GATEWAY set, the gateway's hardware address becomes a static
// neighbour for every IPv4-mapped address. 1 when it was entered.
int _ip6_init_6to4();

// Back to the state at program start (the stack's reset).
void ip6_in_reset();

}  // namespace kiwa
