/*
 * Builds DHCP messages from a fixed 240-byte part followed by raw options, and parses the client's
 * messages back into fields and an option list. Option helpers each return finished bytes, which a
 * test joins into the options field before the message is built and framed as UDP. In the other
 * direction, frames pass through the UDP reader first, and the lookups work on the list the parser
 * leaves. Multi-byte values are in network order on the wire and host order in the structs.
 */
#include "support/dhcp_frames.h"

#include <algorithm>
#include <cstring>

namespace kiwa_test {

namespace {

void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

void put_area(bytes& m, size_t at, size_t room, const bytes& data) {
  // Data longer than its area is cut, so it can't run into the next field; shorter data leaves the
  // rest zero.
  if (!data.empty()) std::memcpy(&m[at], data.data(), std::min(room, data.size()));
}

const uint8_t cookie[4] = {99, 130, 83, 99};

}  // namespace

bytes dhcp_message(const dhcp_fields& f) {
  bytes m(240);
  m[0] = f.op;
  m[1] = 1;
  m[2] = 6;
  put32(&m[4], f.xid);
  m[10] = uint8_t(f.flags >> 8);
  m[11] = uint8_t(f.flags);
  put32(&m[12], f.ciaddr);
  put32(&m[16], f.yiaddr);
  put32(&m[20], f.siaddr);
  put_area(m, 28, 16, f.chaddr);
  put_area(m, 44, 64, f.sname);
  put_area(m, 108, 128, f.file);
  if (f.cookie) std::memcpy(&m[236], cookie, 4);
  m.insert(m.end(), f.options.begin(), f.options.end());
  // This only lengthens: 240 bytes plus 10 of options grow to 300 by default, while a longer
  // message keeps its size.
  if (m.size() < f.min_size) m.resize(f.min_size, 0);
  return m;
}

bytes dhcp_option(uint8_t code, const bytes& data) {
  bytes o{code, uint8_t(data.size())};
  o.insert(o.end(), data.begin(), data.end());
  return o;
}

bytes dhcp_addrs(std::initializer_list<uint32_t> list) {
  bytes b;
  for (uint32_t a : list) {
    uint8_t d[4];
    put32(d, a);
    b.insert(b.end(), d, d + 4);
  }
  return b;
}

bytes dhcp_option_u32(uint8_t code, uint32_t value) {
  bytes d(4);
  put32(d.data(), value);
  return dhcp_option(code, d);
}

bytes dhcp_option_addr(uint8_t code, uint32_t ip) { return dhcp_option_u32(code, ip); }

bytes dhcp_option_text(uint8_t code, const std::string& text) {
  return dhcp_option(code, bytes(text.begin(), text.end()));
}

bytes dhcp_type(uint8_t type) { return dhcp_option(53, {type}); }

bytes dhcp_reply_frame(const uint8_t server_mac[6], uint32_t server_ip, const uint8_t dst_mac[6],
                       uint32_t dst_ip, const bytes& message) {
  return eth_frame(dst_mac, server_mac, 0x0800, udp_datagram({server_ip, dst_ip, 67, 68}, message));
}

uint8_t sent_dhcp::type() const {
  const bytes* t = find(53);
  return t && !t->empty() ? (*t)[0] : 0;
}

const bytes* sent_dhcp::find(uint8_t code) const {
  // When a code is repeated, the first one wins. The pointer refers into options and holds only
  // while that list is unchanged.
  for (const auto& [c, data] : options)
    if (c == code) return &data;
  return nullptr;
}

uint32_t sent_dhcp::addr(uint8_t code) const {
  const bytes* d = find(code);
  return d && d->size() >= 4 ? be32(d->data()) : 0;
}

std::vector<uint8_t> sent_dhcp::codes() const {
  std::vector<uint8_t> v;
  for (const auto& o : options) v.push_back(o.first);
  return v;
}

sent_dhcp parse_sent_dhcp(const sent_udp& u) {
  sent_dhcp r;
  r.udp = u;
  const bytes& m = u.data;
  if (!u.ok || u.sport != 68 || u.dport != 67 || m.size() < 240) return r;
  if (std::memcmp(&m[236], cookie, 4) != 0) return r;
  r.op = m[0];
  r.htype = m[1];
  r.hlen = m[2];
  r.xid = be32(&m[4]);
  r.flags = be16(&m[10]);
  r.ciaddr = be32(&m[12]);
  r.yiaddr = be32(&m[16]);
  r.chaddr.assign(m.begin() + 28, m.begin() + 44);
  // The range covers 64 + 128 = 192 bytes, both text areas at once.
  r.sname_file_zero = std::all_of(m.begin() + 44, m.begin() + 236, [](uint8_t b) { return b == 0; });
  size_t i = 240;
  while (i < m.size()) {
    uint8_t code = m[i];
    // A pad is a lone byte without a length, so it moves the index by one.
    if (code == 0) {
      ++i;
      continue;
    }
    if (code == 255) {
      // Bytes after the end option, even zero padding, make this false.
      r.ends_with_end = i + 1 == m.size();
      break;
    }
    // The first test keeps the length byte inside the message, the second the data. With 300
    // bytes, an option at 298 of length 4 would need 304, so parsing stops with ok still false,
    // though the fixed fields and earlier options are filled in.
    if (i + 2 > m.size() || i + 2 + m[i + 1] > m.size()) return r;
    r.options.emplace_back(code, bytes(m.begin() + long(i) + 2, m.begin() + long(i) + 2 + m[i + 1]));
    i += 2 + m[i + 1];
  }
  r.ok = true;
  return r;
}

std::vector<sent_dhcp> sent_dhcp_all(const std::vector<bytes>& frames) {
  std::vector<sent_dhcp> out;
  for (const sent_udp& u : sent_udp_all(frames)) {
    sent_dhcp d = parse_sent_dhcp(u);
    if (d.ok) out.push_back(d);
  }
  return out;
}

}  // namespace kiwa_test
