// IPv4 input: header checks, hand-off to reassembly and the raw sockets, and
// dispatch by protocol; the IPv4 header layout and the address predicates the
// whole stack uses.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/bounded.h"

namespace kiwa {

// The IPv4 header as it stands on the wire: multi-byte fields big-endian,
// read and written through the helpers of core/bounded.h. Options, when
// present, follow up to the header length.
struct __attribute__((packed)) ip4_header {
  uint8_t  ver_ihl;        // version (high nibble) and header length in words
  uint8_t  tos;
  uint16_t length;         // total length of the datagram
  uint16_t identification;
  uint16_t frag_ofs;       // flags and fragment offset in 8-byte units
  uint8_t  ttl;
  uint8_t  proto;
  uint16_t checksum;
  uint32_t source;
  uint32_t destination;
};
static_assert(sizeof(ip4_header) == 20);
constexpr unsigned IP4_HDR_LEN = sizeof(ip4_header);   // without options
static_assert(offsetof(ip4_header, length) == 2);
static_assert(offsetof(ip4_header, identification) == 4);
static_assert(offsetof(ip4_header, frag_ofs) == 6);
static_assert(offsetof(ip4_header, ttl) == 8);
static_assert(offsetof(ip4_header, proto) == 9);
static_assert(offsetof(ip4_header, checksum) == 10);
static_assert(offsetof(ip4_header, source) == 12);
static_assert(offsetof(ip4_header, destination) == 16);

constexpr uint16_t IP4_DF = 0x4000;
constexpr uint16_t IP4_MF = 0x2000;
constexpr uint16_t IP4_OFFMASK = 0x1FFF;

constexpr uint8_t IP4_PROTO_ICMP = 1;
constexpr uint8_t IP4_PROTO_IGMP = 2;
constexpr uint8_t IP4_PROTO_TCP  = 6;
constexpr uint8_t IP4_PROTO_UDP  = 17;

// Field readers (host order) of a header whose 20 bytes are known present.
// Inline: each datagram in and out asks several of them.
inline unsigned ip4_hlen(const ip4_header* ip) { return (ip->ver_ihl & 0x0Fu) * 4u; }   // bytes
inline unsigned ip4_total_len(const ip4_header* ip) { return host16(ip->length); }
inline uint16_t ip4_frag_field(const ip4_header* ip) { return host16(ip->frag_ofs); }
inline uint32_t ip4_src(const ip4_header* ip) { return host32(ip->source); }        // host order
inline uint32_t ip4_dst(const ip4_header* ip) { return host32(ip->destination); }   // host order

// While non-zero, received IPv4 and IPv6 datagrams are ignored (an
// application's switch; nothing in the stack sets it).
extern uint32_t ip_input_off;

// The transports above IPv4 take their datagrams through this table, which
// they fill at start-up; ICMP is always there. A handler gets the checked
// header and a view of the datagram's payload, which ends at its total
// length. A protocol without a handler is answered with protocol unreachable.
using ip4_proto_fn = void (*)(ip4_header* ip, bounded_reader payload, int broadcast);
void _ip4_set_protocol(uint8_t proto, ip4_proto_fn fn);

// The BSD socket layer's upcall (op-code, argument, further words), called
// by the network and transport layers: set while that layer has sockets.
using sock_hook_fn = int (*)(int op, void* arg, ...);
extern sock_hook_fn sock_hook;
constexpr int SOCK_HOOK_FIND_TCP = 1;      // the BSD record of a native TCP socket, or 0
constexpr int SOCK_HOOK_LISTEN_SYN = 2;
constexpr int SOCK_HOOK_TCP_RESET = 3;
constexpr int SOCK_HOOK_RAW_IP4 = 4;       // the header, then the bytes held (unsigned)
constexpr int SOCK_HOOK_RAW_IP6 = 5;       // the same for IPv6
constexpr int SOCK_HOOK_TCP_STATE = 6;
// A connection given up because its next hop never answered: the core
// marks the BSD record that op 1 named (closed, EHOSTUNREACH pending) with
// this, which the BSD layer sets together with sock_hook; the record's
// layout is that layer's own.
using sock_unreachable_fn = void (*)(void* record);
extern sock_unreachable_fn sock_hook_unreachable;

// Receives a datagram: the view holds the bytes that really arrived (the
// frame after its link header), and nothing past them is ever read; broadcast
// tells that the frame went to a link broadcast address. 1: checked and
// dispatched (also to a protocol nobody handles); 0: blocked, rejected or
// held for reassembly.
int _ip4_handler(bounded_reader datagram, int broadcast);


// 1 when version, header length and header checksum are good.
int _ip4_check_header(const ip4_header* ip);

int _ip4_is_loopback_addr(uint32_t ip);     // 127.x.x.x
int _ip4_is_my_addr(uint32_t ip);           // my_ip_addr .. my_ip_addr + multihomes
int _ip4_is_local_addr(uint32_t ip);        // loopback or ours; never under a /32 mask
int _ip4_is_network_addr(uint32_t ip);      // non-zero, no bit outside my_netmask
int _ip4_is_dest_bcast(const ip4_header* ip);
int _ip4_is_multicast(uint32_t ip);         // class D

// The address is a broadcast under the own netmask: the limited broadcast, or
// all host bits set where the mask leaves at least two host bits (a /31 or
// /32 has no directed broadcast: both /31 addresses are hosts, RFC 3021).
int ip4_is_bcast_under_mask(uint32_t ip);

// One of the host's addresses or a loopback address, under any netmask: the
// test for "a datagram this host sent or should answer" that must also hold
// on /32 point-to-point links, where _ip4_is_local_addr is always 0.
int ip4_is_ours(uint32_t ip);

// The address names one host an answer may go to: not 0, not a broadcast
// under the own netmask, not a group or class E address.
int ip4_is_one_host(uint32_t ip);

// Binds IPv4 input and the gateway table into PPP below (start-up).
void ip4_in_bind();

// Back to the state at program start (the stack's reset).
void ip4_in_reset();

}  // namespace kiwa
