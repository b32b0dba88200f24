// Frames for IPv4 and ICMP tests: templates that state only what differs,
// and readers of what the stack sent.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kiwa_test {

using bytes = std::vector<uint8_t>;

// Host-order dotted quad.
constexpr uint32_t ip4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}

struct ip4_fields {
  uint32_t src = 0;
  uint32_t dst = 0;
  uint8_t proto = 1;
  uint8_t ttl = 64;
  uint8_t tos = 0;
  uint16_t id = 0x1234;
  uint16_t frag = 0;          // flags and offset field
  bytes options;              // padded to whole words by the caller
};

// An IPv4 datagram with a correct header checksum and total length.
bytes ip4_datagram(const ip4_fields& s, const bytes& payload);
// One fragment of the datagram that would carry `payload`: its bytes from
// `first` for `len` (cut at the payload's end), the offset field first / 8
// added to s.frag, more-fragments set when `more`.
bytes ip4_fragment(const ip4_fields& s, const bytes& payload, unsigned first, unsigned len,
                   bool more);
// The payload cut into fragments of `piece` data bytes (a multiple of 8), in
// order; the last one carries the rest.
std::vector<bytes> ip4_fragments(const ip4_fields& s, const bytes& payload, unsigned piece);
// Recomputes the header checksum after a test changed the header.
void ip4_fix_checksum(bytes& datagram);
// Sets the total-length field and fixes the header checksum.
void put_total_length(bytes& datagram, uint16_t total);

// An ICMP message: type, code, checksum, then `rest` (the 4 bytes after the
// checksum and any data), checksummed.
bytes icmp_message(uint8_t type, uint8_t code, const bytes& rest);
// An echo request or reply as the stack's _ping lays it out (identifier and
// number in memory order, sequence 0).
bytes icmp_echo(uint8_t type, uint16_t id, uint32_t number, const bytes& data = {});

bytes eth_frame(const uint8_t dst[6], const uint8_t src[6], uint16_t type, const bytes& payload);
// The same in the framing of a packet-driver class: Ethernet II (1); Token
// Ring (3, 17) and FDDI (12, frame control 0x50) with an 802.2 SNAP header;
// ARCNET (8) with the protocol id of IPv4 or ARP and the first byte of each
// address as its station id; on serial links (6, 9, 18) the payload alone.
bytes link_frame(uint16_t cls, const uint8_t dst[6], const uint8_t src[6], uint16_t type,
                 const bytes& payload);

// Reading a frame the stack sent on an Ethernet wire.
struct sent_ip4 {
  bool ok = false;            // an IPv4 frame with a good header
  uint8_t eth_dst[6] = {};
  uint16_t eth_type = 0;
  unsigned hlen = 0, total = 0;
  uint8_t tos = 0, ttl = 0, proto = 0;
  uint16_t id = 0, frag = 0;
  uint32_t src = 0, dst = 0;  // host order
  bytes payload;              // after the IPv4 header, total length bounded
};
sent_ip4 parse_sent(const bytes& frame);

// The sum over the IPv4 pseudo header (addresses host order, the protocol,
// the length) and the transport message: 0xFFFF when its checksum is right.
uint16_t pseudo_sum(uint32_t src, uint32_t dst, uint8_t proto, const uint8_t* data, size_t len);

uint16_t be16(const uint8_t* p);
uint32_t be32(const uint8_t* p);

}  // namespace kiwa_test
