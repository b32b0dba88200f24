// TCP segments for transport tests, built on the IPv4 templates: a segment
// template states the fields that matter, a case changes what it tests; the
// frames the stack sent are read back field by field.
#pragma once
#include <cstdint>
#include <vector>

#include "support/ip4_frames.h"
#include "support/ip6_frames.h"

namespace kiwa_test {

constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10, URG = 0x20;

struct tcp_fields {
  uint32_t src = 0, dst = 0;     // host order
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 8192;
  bytes options;                 // padded to whole words by the caller
  int offset_words = -1;         // data offset field; -1: from the options
  int sum_delta = 0;             // added to a correct checksum (damages it)
  uint8_t tos = 0;
  const char* md5_key = nullptr; // signs the first MD5 option of `options` with it
};

// The TCP header, options and data, checksummed for the addresses given.
bytes tcp_segment(const tcp_fields& s, const bytes& payload);
// An IPv4 datagram carrying the segment.
bytes tcp_datagram(const tcp_fields& s, const bytes& payload);
// The segment between IPv6 addresses (the fields' IPv4 addresses, TOS and
// key are not used), summed over the IPv6 pseudo header.
bytes tcp6_segment(const addr6& src, const addr6& dst, const tcp_fields& s, const bytes& payload);

// Option bytes.
bytes opt_mss(uint16_t mss);
bytes opt_timestamp(uint32_t tsval, uint32_t tsecr);   // NOP NOP kind 8
bytes opt_md5();                                       // kind 19, zero digest, NOP NOP

// The RFC 2385 digest of a segment (TCP header, options and data) between
// the addresses given, under the key: pseudo header, the 20-byte header
// with its checksum as 0, the data behind the data offset, the key.
bytes md5_digest(uint32_t src, uint32_t dst, const uint8_t* seg, size_t len, const char* key);

// A segment the stack sent.
struct sent_tcp {
  bool ok = false;               // IPv4, protocol 6, header inside the datagram
  sent_ip4 ip;
  uint16_t sport = 0, dport = 0, window = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  unsigned hlen = 0;
  bool checksum_good = false;
  int mss = -1;                  // the MSS option, -1 when absent
  bool has_ts = false;
  uint32_t tsval = 0, tsecr = 0;
  int md5_at = -1;               // offset of the signature's digest in the segment, -1: none
  bytes data;
};
sent_tcp parse_sent_tcp(const bytes& frame);
// One sent over IPv6: tcp.ip stays empty, ip holds the IPv6 packet and
// tcp.checksum_good is judged over its pseudo header.
struct sent_tcp6 {
  sent_ip6 ip;
  sent_tcp tcp;
};
sent_tcp6 parse_sent_tcp6(const bytes& frame);
// The segment carries a signature option whose digest is right for the key.
bool md5_signed(const sent_tcp& t, const char* key);
std::vector<sent_tcp> sent_tcp_all(const std::vector<bytes>& frames);

}  // namespace kiwa_test
