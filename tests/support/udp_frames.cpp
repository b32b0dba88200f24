/*
 * Builds UDP datagrams and DNS messages in network byte order and takes apart those the stack
 * sent. For input to the stack, udp_message makes header and data and udp_datagram wraps them in
 * IPv4; DNS pieces are separate byte strings that cat joins into a payload. In the other direction
 * parse_sent_udp feeds parse_dns_query. Both parsers set ok last, so a record that failed halfway
 * may hold some fields but has ok false.
 */
#include "support/udp_frames.h"

#include <cstring>

#include "net/chksum.h"

namespace kiwa_test {

namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, uint16_t(v >> 16));
  put16(p + 2, uint16_t(v));
}

// The sum over the IPv4 pseudo header and the UDP datagram.
uint16_t udp_sum(uint32_t src, uint32_t dst, const uint8_t* udp, size_t len) {
  return pseudo_sum(src, dst, 17, udp, len);
}

}  // namespace

bytes udp_message(const udp_addressing& s, const bytes& payload) {
  bytes u(8 + payload.size());
  put16(&u[0], s.sport);
  put16(&u[2], s.dport);
  // Only the field lies, the buffer keeps its size: 4 bytes of data with a delta of -2 give a
  // length of 10 in a 12-byte message.
  put16(&u[4], uint16_t(int(u.size()) + s.length_delta));
  if (!payload.empty()) std::memcpy(&u[8], payload.data(), payload.size());
  if (s.checksum) {
    // The checksum field is still zero at this point, as the sum requires.
    uint16_t c = uint16_t(~udp_sum(s.src, s.dst, u.data(), u.size()));
    c = uint16_t(c + s.sum_delta);
    // In UDP a field of 0 means "no checksum", so a computed 0 goes out as 0xFFFF, its equal in
    // ones' complement. This comes after sum_delta, so a damaged sum cannot turn into "none"
    // either.
    if (c == 0) c = 0xFFFF;
    std::memcpy(&u[6], &c, 2);
  }
  return u;
}

bytes udp_datagram(const udp_addressing& s, const bytes& payload) {
  ip4_fields ip;
  ip.src = s.src;
  ip.dst = s.dst;
  ip.proto = 17;
  return ip4_datagram(ip, udp_message(s, payload));
}

sent_udp parse_sent_udp(const bytes& frame) {
  sent_udp r;
  r.ip = parse_sent(frame);
  if (!r.ip.ok || r.ip.proto != 17 || r.ip.payload.size() < 8) return r;
  const uint8_t* u = r.ip.payload.data();
  r.sport = be16(u);
  r.dport = be16(u + 2);
  r.length = be16(u + 4);
  r.checksum = uint16_t(u[6] << 8 | u[7]);
  // The IP payload may be longer than the UDP length; the data then ends at the length, and the
  // bytes behind it are ignored.
  if (r.length < 8 || r.length > r.ip.payload.size()) return r;
  r.checksum_good = r.checksum == 0 || udp_sum(r.ip.src, r.ip.dst, u, r.length) == 0xFFFF;
  r.data.assign(u + 8, u + r.length);
  r.ok = true;
  return r;
}

std::vector<sent_udp> sent_udp_all(const std::vector<bytes>& frames) {
  std::vector<sent_udp> out;
  for (const bytes& f : frames) {
    sent_udp u = parse_sent_udp(f);
    if (u.ok) out.push_back(u);
  }
  return out;
}

bytes dns_name(const std::string& dotted) {
  bytes b;
  size_t start = 0;
  // "a.bc" becomes 1 'a' 2 'b' 'c' 0. A trailing dot adds no label, and an empty string leaves
  // just the closing 0.
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    b.push_back(uint8_t(dot - start));
    b.insert(b.end(), dotted.begin() + long(start), dotted.begin() + long(dot));
    start = dot + 1;
  }
  b.push_back(0);
  return b;
}

bytes dns_question(const std::string& name, uint16_t type, uint16_t cls) {
  bytes q = dns_name(name);
  uint8_t tail[4];
  put16(tail, type);
  put16(tail + 2, cls);
  q.insert(q.end(), tail, tail + 4);
  return q;
}

// The owner comes as encoded bytes, so a compression pointer fits as well as a dns_name result.
bytes dns_rr(const bytes& owner, uint16_t type, uint16_t cls, uint32_t ttl, const bytes& rdata) {
  bytes r = owner;
  uint8_t fixed[10];
  put16(fixed, type);
  put16(fixed + 2, cls);
  put32(fixed + 4, ttl);
  put16(fixed + 8, uint16_t(rdata.size()));
  r.insert(r.end(), fixed, fixed + 10);
  r.insert(r.end(), rdata.begin(), rdata.end());
  return r;
}

bytes dns_header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an) {
  // The last two counts, authority and additional, stay 0.
  bytes h(12);
  put16(&h[0], id);
  put16(&h[2], flags);
  put16(&h[4], qd);
  put16(&h[6], an);
  return h;
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

dns_query parse_dns_query(const sent_udp& u) {
  dns_query q;
  // 17 is the smallest query: 12 bytes of header, 1 for the root name, 4 for type and class.
  if (!u.ok || u.dport != 53 || u.data.size() < 17) return q;
  const uint8_t* d = u.data.data();
  q.server = u.ip.dst;
  q.sport = u.sport;
  q.id = be16(d);
  q.flags = be16(d + 2);
  size_t p = 12;
  while (p < u.data.size() && d[p] != 0) {
    size_t len = d[p];
    if (p + 1 + len > u.data.size()) return q;
    if (!q.name.empty()) q.name += '.';
    q.name.append(reinterpret_cast<const char*>(d + p + 1), len);
    p += 1 + len;
  }
  // p is at the closing 0, or at the end of the data if there was none; the check refuses both a
  // missing 0 and a cut type or class.
  if (p + 5 > u.data.size()) return q;
  q.qtype = be16(d + p + 1);
  q.qclass = be16(d + p + 3);
  q.question.assign(d + 12, d + p + 5);
  q.ok = true;
  return q;
}

}  // namespace kiwa_test
