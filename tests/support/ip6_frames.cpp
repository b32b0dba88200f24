/*
 * Builds IPv6 packets with optional extension headers, and ICMPv6 and UDP messages with checksums
 * over the pseudo header, then reads sent frames back. An ICMPv6 message is returned bare and must
 * be placed in a packet with the same addresses it was summed with, while the UDP builder does
 * both steps itself. The reader checks neither the upper checksum nor the extension headers.
 */
#include "support/ip6_frames.h"

#include <cstdlib>
#include <cstring>

#include "core/netaddr.h"

namespace kiwa_test {

addr6 ip6(const char* text) {
  addr6 a{};
  // Bad address text ends the test program at once rather than going on with a wrong address.
  if (kiwa::text_to_addr(kiwa::addr_family_ip6, text, a.data()) != 1) std::abort();
  return a;
}

namespace {

void put16(bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}

}  // namespace

uint16_t pseudo6_sum(const uint8_t* src, const uint8_t* dst, uint8_t next, const uint8_t* data,
                     size_t len) {
  uint32_t sum = 0;
  auto add = [&sum](const uint8_t* p, size_t n) {
    // An odd last byte counts as the high half of a word: a lone 0x41 adds 0x4100.
    for (size_t i = 0; i < n; i += 2) sum += uint32_t(p[i]) << 8 | (i + 1 < n ? p[i + 1] : 0);
  };
  add(src, 16);
  add(dst, 16);
  sum += uint32_t(len >> 16) + uint32_t(len & 0xFFFF) + next;
  add(data, len);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(sum);
}

bytes ip6_packet(const ip6_fields& f, const bytes& upper) {
  bytes p(40, 0);
  p[0] = 0x60;
  p[7] = f.hops;
  std::memcpy(&p[8], f.src.data(), 16);
  std::memcpy(&p[24], f.dst.data(), 16);
  // Each header names the type of the one after it, so the fixed header takes the first
  // extension's type and the last extension takes f.next.
  p[6] = f.ext.empty() ? f.next : f.ext[0].first;
  for (size_t i = 0; i < f.ext.size(); ++i) {
    const bytes& body = f.ext[i].second;
    p.push_back(i + 1 < f.ext.size() ? f.ext[i + 1].first : f.next);
    // The length counts 8-byte units beyond the first: a 6-byte body gives 0, a 14-byte body 1.
    // Body plus 2 must be a multiple of 8.
    p.push_back(uint8_t((body.size() + 2) / 8 - 1));
    p.insert(p.end(), body.begin(), body.end());
  }
  p.insert(p.end(), upper.begin(), upper.end());
  // A payload_len of zero or more overrides the real length, which includes the extension headers.
  put16(p, 4, uint16_t(f.payload_len >= 0 ? f.payload_len : int(p.size() - 40)));
  return p;
}

bytes icmp6_message(const addr6& src, const addr6& dst, uint8_t type, uint8_t code,
                    const bytes& rest) {
  bytes m = {type, code, 0, 0};
  m.insert(m.end(), rest.begin(), rest.end());
  put16(m, 2, uint16_t(~pseudo6_sum(src.data(), dst.data(), 58, m.data(), m.size())));
  return m;
}

bytes udp6_packet(const addr6& src, const addr6& dst, uint16_t sport, uint16_t dport,
                  const bytes& data, uint8_t hops, int sum_delta) {
  bytes u(8, 0);
  put16(u, 0, sport);
  put16(u, 2, dport);
  put16(u, 4, uint16_t(data.size() + 8));
  u.insert(u.end(), data.begin(), data.end());
  // A nonzero sum_delta shifts the finished checksum, giving a packet with a wrong one.
  put16(u, 6, uint16_t(uint16_t(~pseudo6_sum(src.data(), dst.data(), 17, u.data(), u.size())) + sum_delta));
  ip6_fields f;
  f.src = src;
  f.dst = dst;
  f.next = 17;
  f.hops = hops;
  return ip6_packet(f, u);
}

sent_ip6 parse_sent6(const bytes& frame) {
  sent_ip6 s;
  if (frame.size() < 14 + 40 || frame[12] != 0x86 || frame[13] != 0xDD) return s;
  std::memcpy(s.eth_dst, &frame[0], 6);
  std::memcpy(s.eth_src, &frame[6], 6);
  const uint8_t* ip = &frame[14];
  size_t len = size_t(ip[4]) << 8 | ip[5];
  if (14 + 40 + len > frame.size()) return s;
  s.next = ip[6];
  s.hops = ip[7];
  std::memcpy(s.src.data(), ip + 8, 16);
  std::memcpy(s.dst.data(), ip + 24, 16);
  // Extension headers stay at the front of the payload, and padding beyond the stated length is
  // dropped.
  s.payload.assign(ip + 40, ip + 40 + len);
  s.ok = true;
  return s;
}

}  // namespace kiwa_test
