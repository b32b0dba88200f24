// IPv4 output: completes the header of a datagram its sender built in the
// link layer's frame and sends it; keeps the identification counter; sends
// payloads larger than one frame as fragments of one datagram.
#pragma once
#include <cstdint>

#include "net/ip4_in.h"

namespace kiwa {

struct sock_header;

extern int     _ip4_def_ttl;        // IP.DEF_TTL: TTL of datagrams whose sender passes 0
extern uint8_t _ip4_def_tos;        // IP.DEF_TOS: TOS of UDP datagrams and echo requests
extern int     _ip4_id_increment;   // IP.ID_INCR: step of the identification counter
extern int     _ip4_dont_frag;      // IP.DONT_FRAG: non-zero sets DF on every datagram

// Advances the identification counter and returns it in network order.
uint16_t _ip4_next_id();
// The current identification in network order, not advanced.
uint16_t _ip4_current_id();

// Fills the header at ip (source 0: the own address; TTL 0: IP.DEF_TTL; id 0:
// the next one; addresses and id in network order) for `len` bytes of data
// after it, and sends header and data; the result is that of _eth_send.
// The fragment field is the caller's; only DF is added to it here.
int _ip4_output(ip4_header* ip, uint32_t src, uint32_t dst, uint8_t proto, uint8_t ttl,
                uint8_t tos, uint16_t id, unsigned len, const void* sock, const char* file,
                unsigned line);

// The payload of a fragmented datagram: the transport header its protocol
// builds, then the caller's data, read piece by piece without joining them.
struct ip4_frag_payload {
  uint8_t hdr[20];
  unsigned hdr_len = 0;
  const uint8_t* data = nullptr;
  unsigned data_len = 0;

  unsigned size() const { return hdr_len + data_len; }
  void copy(uint8_t* out, unsigned off, unsigned n) const;
  // The checksum field of a transport header over the IPv4 pseudo header
  // (addresses host order), the header built so far and the data.
  uint16_t checksum(uint32_t src, uint32_t dst, uint8_t proto) const;
};

// A transport whose datagrams the fragmenting send carries: its header
// length, whether the socket may send now (null: always), and how its header
// and next hop are made for the socket once the payload is known.
struct ip4_frag_transport {
  unsigned hdr_len;
  bool (*ready)(const sock_header* s);
  void (*build)(const sock_header* s, ip4_frag_payload& p, uint8_t next_hop[6]);
};
// Bound by the transports at start-up; a protocol without one is refused.
void _ip4_set_frag_transport(uint8_t proto, const ip4_frag_transport* t);

// Sends `len` bytes as fragments of one datagram to dst (network order): for
// ICMP the data is the whole message, for the transports the header is built
// by their row from the socket. The next hop of an ICMP payload is resolved, unless
// next_hop gives it (an answer goes back to where the request came from).
// Result: len when every fragment went out; -1 on failure (stack_errno
// EHOSTUNREACH, ENETDOWN, or EMSGSIZE when the datagram would exceed 65535
// bytes or the MTU leaves no room for a fragment); 0 for a protocol not
// served or a TCP socket that is not established.
int _ip4_send_fragments(sock_header* sock, uint8_t proto, uint32_t dst, const void* data,
                        unsigned len, const char* file, unsigned line,
                        const uint8_t* next_hop = nullptr);

// Sends `len` bytes as they are, the whole payload of a datagram of any
// protocol (its sender built its header, if it has one), as fragments to
// dst (network order) through the next hop given; TTL 0 and TOS as for
// _ip4_output. Result: len, or -1 with EMSGSIZE or ENETDOWN.
int _ip4_send_payload_fragments(uint8_t proto, uint32_t dst, const void* data, unsigned len,
                                const uint8_t next_hop[6], uint8_t ttl, uint8_t tos,
                                const void* sock, const char* file, unsigned line);

// Back to the state at program start (the stack's reset).
void ip4_out_reset();

}  // namespace kiwa
