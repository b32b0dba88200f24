// Frames for IPv6 and ICMPv6 tests: packets built from the fields that
// differ, extension headers, checksummed ICMPv6 messages, and a reader of
// what the stack sent.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kiwa_test {

using bytes = std::vector<uint8_t>;
using addr6 = std::array<uint8_t, 16>;

// An address from its text (a test's own constant: aborts when it is bad).
addr6 ip6(const char* text);

struct ip6_fields {
  addr6 src{};
  addr6 dst{};
  uint8_t next = 58;
  uint8_t hops = 255;
  // extension headers in front of the upper layer: (kind, body of 6 + 8n
  // bytes); each names the next one, the last names `next`
  std::vector<std::pair<uint8_t, bytes>> ext;
  int payload_len = -1;    // the field as sent; -1: the real length
};

// The fixed header, the extension headers, then the upper layer.
bytes ip6_packet(const ip6_fields& f, const bytes& upper);
// An ICMPv6 message (type, code, checksum, rest) summed over the pseudo
// header of src and dst.
bytes icmp6_message(const addr6& src, const addr6& dst, uint8_t type, uint8_t code,
                    const bytes& rest);
// A UDP datagram between IPv6 addresses, checksummed (sum_delta added to
// a right checksum damages it), in its packet.
bytes udp6_packet(const addr6& src, const addr6& dst, uint16_t sport, uint16_t dport,
                  const bytes& data, uint8_t hops = 64, int sum_delta = 0);
// The sum of the IPv6 pseudo header and the upper layer: 0xFFFF when right.
uint16_t pseudo6_sum(const uint8_t* src, const uint8_t* dst, uint8_t next, const uint8_t* data,
                     size_t len);

struct sent_ip6 {
  bool ok = false;          // an Ethernet frame of type 0x86DD with a whole header
  uint8_t eth_dst[6] = {};
  uint8_t eth_src[6] = {};
  uint8_t next = 0, hops = 0;
  addr6 src{}, dst{};
  bytes payload;            // the payload length's bytes
};
sent_ip6 parse_sent6(const bytes& frame);

}  // namespace kiwa_test
