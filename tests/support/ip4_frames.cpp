/*
 * Builds IPv4 datagrams, fragments, ICMP messages and link-layer frames as byte vectors, and
 * parses sent Ethernet frames back into fields. Builders nest: a payload goes into a datagram and
 * the datagram into a frame, each copying what it is given. Header and ICMP checksums go through
 * one helper, which runs after the other bytes it covers are in place. Code that edits a finished
 * header must therefore have its checksum computed again.
 */
#include "support/ip4_frames.h"

#include <cstring>
#include <initializer_list>

#include "net/chksum.h"

namespace kiwa_test {

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

namespace {
void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
void store_sum(uint8_t* where, const uint8_t* data, size_t len) {
  where[0] = where[1] = 0;
  // The checksum field lies inside the summed data, so it has to be zero at this point. The
  // inverted sum is then copied as it lies in memory, not through put16.
  uint16_t c = uint16_t(~kiwa::inet_checksum(data, unsigned(len)));
  std::memcpy(where, &c, 2);
}
}  // namespace

uint16_t pseudo_sum(uint32_t src, uint32_t dst, uint8_t proto, const uint8_t* data, size_t len) {
  // Twelve bytes of pseudo header come before the message: two addresses, a zero byte, the
  // protocol and the length.
  bytes b(12 + len);
  put32(&b[0], src);
  put32(&b[4], dst);
  b[9] = proto;
  put16(&b[10], uint16_t(len));
  if (len) std::memcpy(&b[12], data, len);
  return kiwa::inet_checksum(b.data(), unsigned(b.size()));
}

bytes ip4_datagram(const ip4_fields& s, const bytes& payload) {
  size_t hlen = 20 + s.options.size();
  bytes d(hlen + payload.size());
  // The low four bits count 32-bit words: 4 bytes of options give a 24-byte header and 0x46.
  // Options that aren't whole words would make this count too small.
  d[0] = uint8_t(0x40 | (hlen / 4));
  d[1] = s.tos;
  put16(&d[2], uint16_t(d.size()));
  put16(&d[4], s.id);
  put16(&d[6], s.frag);
  d[8] = s.ttl;
  d[9] = s.proto;
  put32(&d[12], s.src);
  put32(&d[16], s.dst);
  if (!s.options.empty()) std::memcpy(&d[20], s.options.data(), s.options.size());
  if (!payload.empty()) std::memcpy(&d[hlen], payload.data(), payload.size());
  store_sum(&d[10], d.data(), hlen);
  return d;
}

bytes ip4_fragment(const ip4_fields& s, const bytes& payload, unsigned first, unsigned len,
                   bool more) {
  // Both ends are clamped to the payload, so a start beyond it gives a fragment without data.
  size_t from = first < payload.size() ? first : payload.size();
  size_t to = from + len < payload.size() ? from + len : payload.size();
  ip4_fields f = s;
  // The offset counts units of 8 bytes: first 1480 with more to follow adds 185 + 0x2000 = 0x20B9
  // to s.frag.
  f.frag = uint16_t(s.frag + first / 8 + (more ? 0x2000 : 0));
  return ip4_datagram(f, bytes(payload.begin() + long(from), payload.begin() + long(to)));
}

std::vector<bytes> ip4_fragments(const ip4_fields& s, const bytes& payload, unsigned piece) {
  std::vector<bytes> out;
  // The test for zero makes an empty payload still yield one fragment. With 3000 bytes and pieces
  // of 1480, the starts are 0, 1480 and 2960, and the last carries 40 bytes. A piece of 0 would
  // never advance.
  for (unsigned first = 0; first == 0 || first < payload.size(); first += piece)
    out.push_back(ip4_fragment(s, payload, first, piece, first + piece < payload.size()));
  return out;
}

// The header length comes from the datagram's first byte, so that must be right before the call.
void ip4_fix_checksum(bytes& d) { store_sum(&d[10], d.data(), (d[0] & 0x0F) * 4u); }

void put_total_length(bytes& d, uint16_t total) {
  put16(&d[2], total);
  ip4_fix_checksum(d);
}

bytes icmp_message(uint8_t type, uint8_t code, const bytes& rest) {
  bytes m(4 + rest.size());
  m[0] = type;
  m[1] = code;
  if (!rest.empty()) std::memcpy(&m[4], rest.data(), rest.size());
  store_sum(&m[2], m.data(), m.size());
  return m;
}

bytes icmp_echo(uint8_t type, uint16_t id, uint32_t number, const bytes& data) {
  bytes rest(8 + data.size());
  std::memcpy(&rest[0], &id, 2);
  std::memcpy(&rest[4], &number, 4);
  if (!data.empty()) std::memcpy(&rest[8], data.data(), data.size());
  return icmp_message(type, 0, rest);
}

bytes eth_frame(const uint8_t dst[6], const uint8_t src[6], uint16_t type, const bytes& payload) {
  bytes f(14 + payload.size());
  std::memcpy(&f[0], dst, 6);
  std::memcpy(&f[6], src, 6);
  put16(&f[12], type);
  if (!payload.empty()) std::memcpy(&f[14], payload.data(), payload.size());
  return f;
}

bytes link_frame(uint16_t cls, const uint8_t dst[6], const uint8_t src[6], uint16_t type,
                 const bytes& payload) {
  static const uint8_t snap[6] = {0xAA, 0xAA, 0x03, 0, 0, 0};
  bytes f;
  auto add = [&](const uint8_t* p, size_t n) { f.insert(f.end(), p, p + n); };
  auto snap_framed = [&](std::initializer_list<uint8_t> control) {
    // The assignment replaces the contents of f, so the control bytes always lead.
    f = control;
    add(dst, 6);
    add(src, 6);
    add(snap, 6);
    f.push_back(uint8_t(type >> 8));
    f.push_back(uint8_t(type));
  };
  switch (cls) {
    case 1: return eth_frame(dst, src, type, payload);
    case 3:
    case 17: snap_framed({0x10, 0x40}); break;
    case 12: snap_framed({0x50}); break;
    // Here the source comes before the destination, the reverse of the other headers.
    case 8: f = {src[0], dst[0], uint8_t(type == 0x0806 ? 0xD5 : 0xD4), 0, 0, 0}; break;
    default: break;
  }
  add(payload.data(), payload.size());
  return f;
}

sent_ip4 parse_sent(const bytes& f) {
  sent_ip4 r;
  if (f.size() < 34) return r;
  std::memcpy(r.eth_dst, f.data(), 6);
  r.eth_type = be16(&f[12]);
  const uint8_t* ip = f.data() + 14;
  size_t room = f.size() - 14;
  // Frames of another type return with ok false, but eth_dst and eth_type are already set and can
  // be checked.
  if (r.eth_type != 0x0800 || (ip[0] >> 4) != 4) return r;
  r.hlen = (ip[0] & 0x0F) * 4u;
  r.total = be16(ip + 2);
  // The total may be less than the room because short frames are padded: a 60-byte frame has room
  // for 46, and a total of 28 gives 8 bytes of payload.
  if (r.hlen < 20 || r.total < r.hlen || r.total > room) return r;
  // Summed together with its own checksum, an intact header gives all ones.
  if (kiwa::inet_checksum(ip, r.hlen) != 0xFFFF) return r;
  r.tos = ip[1];
  r.id = be16(ip + 4);
  r.frag = be16(ip + 6);
  r.ttl = ip[8];
  r.proto = ip[9];
  r.src = be32(ip + 12);
  r.dst = be32(ip + 16);
  r.payload.assign(ip + r.hlen, ip + r.total);
  r.ok = true;
  return r;
}

}  // namespace kiwa_test
