// ICMP for IPv4: the handler of received messages and the few messages the
// stack originates (echo replies, destination unreachable, time exceeded for
// reassembly, the address-mask request), with the texts the debugger prints.
#pragma once
#include <cstdint>

#include "net/ip4_in.h"

namespace kiwa {

using ms_timeout = uint32_t;

constexpr uint8_t ICMP_ECHOREPLY = 0;
constexpr uint8_t ICMP_UNREACH = 3;
constexpr uint8_t ICMP_SOURCEQUENCH = 4;
constexpr uint8_t ICMP_REDIRECT = 5;
constexpr uint8_t ICMP_ECHO = 8;
constexpr uint8_t ICMP_ROUTERADVERT = 9;
constexpr uint8_t ICMP_ROUTERSOLICIT = 10;
constexpr uint8_t ICMP_TIMXCEED = 11;
constexpr uint8_t ICMP_PARAMPROB = 12;
constexpr uint8_t ICMP_TSTAMP = 13;
constexpr uint8_t ICMP_TSTAMPREPLY = 14;
constexpr uint8_t ICMP_IREQ = 15;
constexpr uint8_t ICMP_IREQREPLY = 16;
constexpr uint8_t ICMP_MASKREQ = 17;
constexpr uint8_t ICMP_MASKREPLY = 18;

extern const char* const icmp_type_names[19];
extern const char* const icmp_unreach_names[16];
extern const char* const icmp_exceed_names[2];
extern const char* const icmp_redirect_names[4];

// Whether a redirect about a datagram of ICMP, IGMP, UDP, TCP (in this order)
// is acted on; set by the REDIRECTS keyword.
extern uint8_t icmp_redirect_flags[4];
extern ms_timeout icmp_unreach_timer;   // the last unreachable sent (rate limit)
extern uint16_t mask_req_id;            // 0: no address-mask request outstanding
extern uint16_t mask_req_seq;
extern int icmp_mask_req;               // ICMP_MASK_REQ: ask for the mask at start-up
extern uint32_t icmp_input_off;         // application switch: ignore all ICMP

// Received ICMP, called by _ip4_handler for protocol 1 with the message's
// view (the datagram's payload, inside the received frame).
void _icmp_handler(ip4_header* ip, bounded_reader message, int broadcast);

// A transport takes errors about its own datagrams through a route it
// registers at start-up: (the quoted datagram of ours, from its IP header to
// the end of the message, with at least its header and 8 bytes behind it;
// type, code, text, the new gateway or the next-hop MTU).
using icmp_cancel_fn = void (*)(bounded_reader quote, uint8_t type, uint8_t code,
                                const char* text, const void* arg);
void _icmp_set_error_route(uint8_t proto, icmp_cancel_fn fn);

int icmp_send_unreach(const ip4_header* ip, int code);
int icmp_send_timexceed(const ip4_header* ip, const uint8_t* mac);
int icmp_send_mask_req();
// Checksums the message after the header at ip and sends it (addresses in
// network order, protocol 1, default TTL and TOS, a new identification).
int icmp_send(ip4_header* ip, uint32_t src, uint32_t dst, unsigned len);
int icmp_may_answer(const ip4_header* ip, int type);

// "\nICMP: (address): text" on the console when debug_level >= level;
// addr in network order, 0 for none.
void icmp_print(int level, const char* text, uint32_t addr);
void icmp_print_bogus(const ip4_header* ip, int type, const char* suffix);

// The REDIRECTS keyword: each of ICMP, IGMP, UDP, TCP found in the value
// switches that protocol's redirects on, every word not found switches off.
int cfg_set_redirects(const char* value, int len);

// Back to the state at program start (the stack's reset).
void pcicmp_reset();

}  // namespace kiwa
