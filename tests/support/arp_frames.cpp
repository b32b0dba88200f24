/*
 * Builds ARP packets byte by byte in network order and reads them back into host-order fields. A
 * packet is laid out first, then wrapped in an Ethernet header whose source is the packet's own
 * sender address. A parsed request can be turned into its reply, which goes through the same
 * builder. No state is kept between calls.
 */
#include "support/arp_frames.h"

#include <cstring>

namespace kiwa_test {

namespace {
void put16(bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
void put32(bytes& b, size_t at, uint32_t v) {
  // The highest byte goes first: 0x0A000001 is stored as 0A 00 00 01.
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
}  // namespace

bytes arp_packet_bytes(const arp_fields& s) {
  bytes b(28);
  put16(b, 0, s.hw_type);
  put16(b, 2, s.proto_type);
  b[4] = 6;
  b[5] = 4;
  put16(b, 6, s.opcode);
  std::memcpy(&b[8], s.sender_hw, 6);
  put32(b, 14, s.sender_ip);
  std::memcpy(&b[18], s.target_hw, 6);
  put32(b, 24, s.target_ip);
  return b;
}

bytes arp_eth_frame(const arp_fields& s, const uint8_t dst[6], bool unpadded) {
  bytes f(14);
  std::memcpy(&f[0], dst, 6);
  std::memcpy(&f[6], s.sender_hw, 6);
  put16(f, 12, 0x0806);
  bytes p = arp_packet_bytes(s);
  f.insert(f.end(), p.begin(), p.end());
  // The header and packet make 14 + 28 = 42 bytes, so padding adds 18 zeros.
  if (!unpadded && f.size() < 60) f.resize(60, 0);
  return f;
}

sent_arp parse_sent_arp(const bytes& f) {
  sent_arp a;
  // The size test comes first, so the type is read only from a frame long enough to hold it.
  // Padding after the 42 bytes is ignored.
  if (f.size() < 14 + 28 || get16(&f[12]) != 0x0806) return a;
  const uint8_t* p = &f[14];
  std::memcpy(a.eth_dst, &f[0], 6);
  std::memcpy(a.eth_src, &f[6], 6);
  a.hw_type = get16(p);
  a.proto_type = get16(p + 2);
  a.hw_len = p[4];
  a.proto_len = p[5];
  a.opcode = get16(p + 6);
  std::memcpy(a.sender_hw, p + 8, 6);
  a.sender_ip = get32(p + 14);
  std::memcpy(a.target_hw, p + 18, 6);
  a.target_ip = get32(p + 24);
  a.ok = true;
  return a;
}

bytes arp_reply_to(const sent_arp& request, const uint8_t mac[6], uint32_t ip) {
  arp_fields r;
  r.opcode = 2;
  std::memcpy(r.sender_hw, mac, 6);
  r.sender_ip = ip;
  std::memcpy(r.target_hw, request.sender_hw, 6);
  r.target_ip = request.sender_ip;
  return arp_eth_frame(r, request.sender_hw);
}

}  // namespace kiwa_test
