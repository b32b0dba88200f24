// ICMPv6: echo replies, neighbour discovery for the own address, the hop
// limit from router advertisements, and the neighbour cache that resolves an
// IPv6 next hop to a hardware address.
#pragma once
#include <cstdint>

#include "core/bounded.h"
#include "net/ip6_in.h"

namespace kiwa {

constexpr uint8_t ICMP6_ECHO_REQUEST = 128;
constexpr uint8_t ICMP6_ECHO_REPLY = 129;
constexpr uint8_t ICMP6_ROUTER_SOLICIT = 133;
constexpr uint8_t ICMP6_ROUTER_ADVERT = 134;
constexpr uint8_t ICMP6_NEIGHBOR_SOLICIT = 135;
constexpr uint8_t ICMP6_NEIGHBOR_ADVERT = 136;

// Neighbour discovery options: the sender's and the target's link-layer address.
constexpr uint8_t ND_OPT_SOURCE_LINKADDR = 1;
constexpr uint8_t ND_OPT_TARGET_LINKADDR = 2;
// Flags of an advertisement (its first byte after the checksum).
constexpr uint8_t ND_NA_ROUTER = 0x80;
constexpr uint8_t ND_NA_SOLICITED = 0x40;
constexpr uint8_t ND_NA_OVERRIDE = 0x20;
// Neighbour discovery is taken and sent only at this hop limit: a message
// that crossed a router is not from the link.
constexpr uint8_t ND_HOP_LIMIT = 255;

constexpr unsigned ND_SOLICIT_LEN = 32;   // header, target, source link-layer option
constexpr unsigned ND_ADVERT_LEN = 32;    // header, target, target link-layer option
constexpr unsigned ND_ROUTER_SOLICIT_LEN = 8;

enum nd_state : uint32_t { ND_FREE = 0, ND_PENDING = 1, ND_STATIC = 2 };

struct nd_cache_entry {
  uint8_t  addr[16];   // :: = free
  uint8_t  mac[6];
  uint32_t state;      // an nd_state
  uint32_t time;       // pending: when it was solicited; static: expiry, 0 = never
};
constexpr int ND_CACHE_SIZE = 10;
extern nd_cache_entry nd_cache[ND_CACHE_SIZE];
extern uint16_t nd_cache_next;   // round robin when no entry is free

// Received ICMPv6 (IPv6 input's row for next header 58): the message's view
// ends at the packet's payload end.
void _icmp6_handler(const ip6_header* ip, bounded_reader message, int broadcast);

// 1 with the MAC (mac may be null) for the own or loopback address or a
// resolved neighbour; otherwise a solicitation goes out, a pending entry
// stands for the address, and the result is 0.
int icmp6_nd_resolve(const uint8_t addr[16], uint8_t* mac);

nd_cache_entry* icmp6_nd_add(const uint8_t addr[16], const uint8_t mac[6]);
nd_cache_entry* icmp6_nd_add_static(const uint8_t addr[16], const uint8_t mac[6]);
// The resolved entry for the address (an IPv4-mapped address: the 6-to-4
// gateway's), or null.
nd_cache_entry* icmp6_nd_lookup(const uint8_t addr[16]);

// Checksums the message after the header at ip, whose source and
// destination are filled in, and sends it (hop limit 0: IP6.DEF_TTL).
int icmp6_send(ip6_header* ip, void* message, unsigned len, uint8_t hop_limit = 0);
int icmp6_send_router_solicit();
// Where a destination unreachable would belong; no ICMPv6 error is sent.
void icmp6_unreach(const ip6_header* ip, int code);
// Console trace at debug_level >= level, with the address when given.
void icmp6_print(int level, const char* text, const void* addr);

// Back to the state at program start (the stack's reset).
void pcicmp6_reset();

}  // namespace kiwa
