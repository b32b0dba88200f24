// Internet checksums (RFC 1071): the one's-complement sum that every IPv4
// header, ICMP, IGMP, UDP and TCP message and every ICMPv6 message carries.
#pragma once
#include <cstdint>

namespace kiwa {

// Folded 16-bit one's-complement sum of the bytes, not complemented, in the
// byte order of memory: data that holds a correct checksum field sums to
// 0xFFFF; a sender stores the complement of the sum taken over the message
// with that field zeroed, as it is (no byte swap).
uint16_t inet_checksum(const void* data, unsigned len);

// The wide sum in 32-bit words, the form a processor without SSE2 takes
// for data of 128 bytes and more; the same result for any length.
uint16_t inet_checksum_wide32(const void* data, unsigned len);

// Copies len bytes from src to dst (which do not overlap) and gives the sum
// inet_checksum(dst, len) gives, in one pass over the data where the
// processor allows.
uint16_t inet_copy_sum(void* dst, const void* src, unsigned len);

// The same sum taken 16 bits at a time: the reference the fast form must match.
uint16_t inet_checksum_portable(const void* data, unsigned len);

// A 32-bit sum of 16-bit words folded to 16 bits, its carries added back
// (twice is enough for any 32-bit value).
inline uint16_t inet_fold(uint32_t sum) {
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(sum);
}
// Two partial sums added in one's complement.
uint16_t inet_sum_add(uint16_t a, uint16_t b);

// The sum of the IPv4 pseudo header (addresses host order, a zero byte, the
// protocol and the upper-layer length) added to data_sum, the sum of the
// upper-layer bytes: a receiver accepts 0xFFFF, a sender stores the
// complement of the sum taken with its checksum field zeroed.
uint16_t ip4_pseudo_sum(uint32_t src, uint32_t dst, uint8_t proto, uint16_t len, uint16_t data_sum);

// Complement of the sum over the IPv6 pseudo-header (source and destination
// of the 40-byte IPv6 header given, the length and the next-header value) and
// the upper-layer data; a result of 0 is given as 0xFFFF.
uint16_t _ip6_pseudo_checksum(const void* ip6_hdr, uint8_t next_header,
                              const void* data, unsigned len);
// The same for len bytes of data whose sum (inet_checksum's) is data_sum.
uint16_t ip6_pseudo_checksum_of(const void* ip6_hdr, uint8_t next_header, unsigned len,
                                uint16_t data_sum);
// The field a TCP or ICMPv6 sender stores for that result: the complement
// as it is. Only UDP sends a complement of 0 as 0xFFFF (its 0 means "no
// checksum"); elsewhere a correct sum never gives 0xFFFF (RFC 1624), and
// analysers report that field as wrong.
inline uint16_t ip6_checksum_field(uint16_t pseudo_checksum) {
  return pseudo_checksum == 0xFFFF ? 0 : pseudo_checksum;
}

// Verifiers of upper-layer data received over IPv6 (the message holds its
// transmitted checksum): 1 when the pseudo-header sum comes out right. The
// TCP and UDP forms count a bad checksum and, with debug_level set, say so.
int _tcp6_checksum_ok(const void* ip6_hdr, const void* segment, unsigned len);
int _udp6_checksum_ok(const void* ip6_hdr, const void* datagram, unsigned len);
int _icmp6_checksum_ok(const void* ip6_hdr, const void* message, unsigned len);

}  // namespace kiwa
