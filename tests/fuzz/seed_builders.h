// Hand-built frames and messages for the seed builders of the fuzz entry
// points: a seed states the fields that matter, the builders lay them out
// as the wire has them. Checksums are zero (UDP's a non-zero placeholder)
// until with_sums fills them, so an entry that repairs sums itself can take
// the bytes as they are.
#pragma once
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "core/bounded.h"
#include "net/chksum.h"

namespace kiwa_fuzz {

using bytes = std::vector<uint8_t>;

inline void be16_to(bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void be32_to(bytes& b, uint32_t v) {
  be16_to(b, uint16_t(v >> 16));
  be16_to(b, uint16_t(v));
}
inline void append(bytes& b, const bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
inline bytes text(const char* s) { return bytes(s, s + std::strlen(s)); }

inline bytes eth(const uint8_t* dst, const uint8_t* src, uint16_t type, const bytes& payload) {
  bytes f(dst, dst + 6);
  f.insert(f.end(), src, src + 6);
  be16_to(f, type);
  append(f, payload);
  return f;
}

inline bytes ipv4(uint32_t src, uint32_t dst, uint8_t proto, const bytes& payload,
                  const bytes& options = {}, uint16_t frag = 0) {
  bytes d;
  d.push_back(uint8_t(0x40 | (5 + options.size() / 4)));
  d.push_back(0);
  be16_to(d, uint16_t(20 + options.size() + payload.size()));
  be16_to(d, 0x1234);
  be16_to(d, frag);
  d.push_back(64);
  d.push_back(proto);
  be16_to(d, 0);
  be32_to(d, src);
  be32_to(d, dst);
  append(d, options);
  append(d, payload);
  return d;
}

inline bytes icmp(uint8_t type, uint8_t code, uint32_t rest, const bytes& data = {}) {
  bytes m{type, code, 0, 0};
  be32_to(m, rest);
  append(m, data);
  return m;
}

inline bytes udp(uint16_t sport, uint16_t dport, const bytes& data) {
  bytes u;
  be16_to(u, sport);
  be16_to(u, dport);
  be16_to(u, uint16_t(8 + data.size()));
  be16_to(u, 0xFFFF);
  append(u, data);
  return u;
}

inline bytes tcp(uint16_t sport, uint16_t dport, uint8_t flags, const bytes& options = {},
                 const bytes& data = {}, uint32_t seq = 0, uint32_t ack = 0) {
  bytes t;
  be16_to(t, sport);
  be16_to(t, dport);
  be32_to(t, seq);
  be32_to(t, ack);
  t.push_back(uint8_t((5 + options.size() / 4) << 4));
  t.push_back(flags);
  be16_to(t, 8192);
  be16_to(t, 0);
  be16_to(t, 0);
  append(t, options);
  append(t, data);
  return t;
}

inline bytes arp(uint16_t op, const uint8_t* sha, uint32_t spa, const uint8_t* tha, uint32_t tpa) {
  bytes a;
  be16_to(a, 1);
  be16_to(a, 0x0800);
  a.push_back(6);
  a.push_back(4);
  be16_to(a, op);
  a.insert(a.end(), sha, sha + 6);
  be32_to(a, spa);
  a.insert(a.end(), tha, tha + 6);
  be32_to(a, tpa);
  a.resize(46);   // padded to the Ethernet minimum
  return a;
}

inline bytes dns_name(std::initializer_list<const char*> labels) {
  bytes n;
  for (const char* l : labels) {
    n.push_back(uint8_t(std::strlen(l)));
    n.insert(n.end(), l, l + std::strlen(l));
  }
  n.push_back(0);
  return n;
}
inline bytes ptr_to(uint16_t offset) { return {uint8_t(0xC0 | offset >> 8), uint8_t(offset)}; }
inline bytes dns_rr(const bytes& owner, uint16_t type, const bytes& rdata) {
  bytes r = owner;
  be16_to(r, type);
  be16_to(r, 1);
  be32_to(r, 3600);
  be16_to(r, uint16_t(rdata.size()));
  append(r, rdata);
  return r;
}
// A reply (or, with other flags, any message) to a question for the name.
inline bytes dns_msg(uint16_t flags, uint16_t answers, std::initializer_list<bytes> rrs,
                     uint16_t qtype = 1,
                     std::initializer_list<const char*> qname = {"www", "example"}) {
  bytes m;
  be16_to(m, 0);
  be16_to(m, flags);
  be16_to(m, 1);
  be16_to(m, answers);
  be32_to(m, 0);
  append(m, dns_name(qname));
  be16_to(m, qtype);
  be16_to(m, 1);
  for (const bytes& r : rrs) append(m, r);
  return m;
}

// The IPv4 header's sum and, for an unfragmented ICMP, UDP or TCP payload,
// its own sum, as a sender computes them.
inline bytes with_sums(bytes d) {
  using kiwa::inet_checksum;
  if (d.size() < 20) return d;
  uint8_t* ip = d.data();
  unsigned hlen = (ip[0] & 0x0Fu) * 4u;
  unsigned total = kiwa::get_be16(ip + 2);
  if (hlen < 20 || hlen > d.size() || total < hlen || total > d.size()) return d;
  uint8_t* l4 = ip + hlen;
  unsigned len = total - hlen;
  auto store = [](uint8_t* at, uint16_t sum) { kiwa::put_mem16(at, uint16_t(~sum)); };
  bool whole = (kiwa::get_be16(ip + 6) & 0x3FFF) == 0;
  if (whole && ip[9] == 1 && len >= 4) {
    kiwa::put_mem16(l4 + 2, 0);
    store(l4 + 2, inet_checksum(l4, len));
  } else if (whole && (ip[9] == 6 || ip[9] == 17) && len >= (ip[9] == 6 ? 20u : 8u)) {
    uint8_t* at = l4 + (ip[9] == 6 ? 16 : 6);
    kiwa::put_mem16(at, 0);
    uint8_t ph[12];
    std::memcpy(ph, ip + 12, 8);
    ph[8] = 0;
    ph[9] = ip[9];
    kiwa::put_be16(ph + 10, uint16_t(len));
    uint32_t s = uint32_t(inet_checksum(ph, sizeof ph)) + inet_checksum(l4, len);
    s = (s & 0xFFFF) + (s >> 16);
    // A UDP sum of 0 would mean none: it goes as all ones.
    store(at, uint16_t(s) == 0xFFFF && ip[9] == 17 ? 0 : uint16_t(s));
  }
  kiwa::put_mem16(ip + 10, 0);
  store(ip + 10, inet_checksum(ip, hlen));
  return d;
}

// The entry's seeds, kept for the life of the program: the form every
// kiwa_fuzz_seed answers in.
inline size_t seed_at(const std::vector<bytes>& seeds, unsigned index, const uint8_t** data) {
  if (index >= seeds.size()) return 0;
  *data = seeds[index].data();
  return seeds[index].size();
}

}  // namespace kiwa_fuzz
