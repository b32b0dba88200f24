/*
 * Builds PPPoE and PPP frames from the inside out: options or tags become a payload, which gets
 * its header and then its Ethernet frame. The reader goes the other way and sets ok last, so a
 * frame that fails halfway comes back partly filled with ok false. The fault check builds on that
 * reader. Opening a session writes the stack's discovery state directly, with no frames exchanged
 * before PPP starts.
 */
#include "support/pppoe_frames.h"

#include <cstring>

#include "link/pcsed.h"
#include "link/ppp.h"
#include "link/pppoe.h"
#include "support/ip4_frames.h"

namespace kiwa_test {

namespace {
void put16(uint8_t* p, unsigned v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
}  // namespace

bytes pppoe_tag(uint16_t type, const bytes& value) {
  bytes t(4);
  put16(&t[0], type);
  put16(&t[2], unsigned(value.size()));
  t.insert(t.end(), value.begin(), value.end());
  return t;
}

bytes pppoe_tag(uint16_t type, const std::string& value) {
  return pppoe_tag(type, bytes(value.begin(), value.end()));
}

bytes pppoe_packet(const pppoe_fields& f, const bytes& payload) {
  bytes p(6);
  p[0] = f.ver_type;
  p[1] = f.code;
  put16(&p[2], f.session);
  // The sum is signed so that a negative delta can understate the size: 10 payload bytes with a
  // delta of -3 are announced as 7, and all 10 are still sent.
  put16(&p[4], unsigned(int(payload.size()) + f.length_delta));
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

bytes pppoe_frame(const uint8_t dst[6], const uint8_t src[6], uint16_t type,
                  const pppoe_fields& f, const bytes& payload) {
  return eth_frame(dst, src, type, pppoe_packet(f, payload));
}

bytes pppoe_disc(const uint8_t dst[6], const uint8_t src[6], uint8_t code, uint16_t session,
                 const bytes& tags) {
  pppoe_fields f;
  f.code = code;
  f.session = session;
  return pppoe_frame(dst, src, ETH_PPPOE_DISC, f, tags);
}

bytes pppoe_sess(const uint8_t dst[6], const uint8_t src[6], uint16_t session, const bytes& ppp) {
  pppoe_fields f;
  f.session = session;
  return pppoe_frame(dst, src, ETH_PPPOE_SESS, f, ppp);
}

bytes ppp_control(uint16_t protocol, uint8_t code, uint8_t id, const bytes& data, int length_delta) {
  bytes p(6);
  put16(&p[0], protocol);
  p[2] = code;
  p[3] = id;
  // The 4 counts code, identifier and the length field itself, but not the protocol: 4 data bytes
  // give a length of 8 in a frame of 10 bytes.
  put16(&p[4], unsigned(int(data.size()) + 4 + length_delta));
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

bytes ppp_option(uint8_t type, const bytes& value) {
  // Unlike a discovery tag, an option counts its own two header bytes, so a 4-byte address has
  // length 6. The value can have at most 253 bytes.
  bytes o = {type, uint8_t(value.size() + 2)};
  o.insert(o.end(), value.begin(), value.end());
  return o;
}

bytes be32_bytes(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

const bytes* sent_pppoe::find_tag(uint16_t type) const {
  for (const tag& t : tags)
    if (t.type == type) return &t.value;
  return nullptr;
}

sent_pppoe parse_sent_pppoe(const bytes& f) {
  sent_pppoe r;
  // 14 bytes of Ethernet header and 6 of PPPoE header.
  if (f.size() < 20) return r;
  std::memcpy(r.eth_dst, f.data(), 6);
  std::memcpy(r.eth_src, f.data() + 6, 6);
  r.eth_type = be16(&f[12]);
  if ((r.eth_type != ETH_PPPOE_DISC && r.eth_type != ETH_PPPOE_SESS) || f[14] != 0x11) return r;
  r.code = f[15];
  r.session = be16(&f[16]);
  r.length = be16(&f[18]);
  // Bytes after the announced length, such as Ethernet padding, are accepted but stay out of the
  // payload.
  if (20u + r.length > f.size()) return r;
  r.payload.assign(f.begin() + 20, f.begin() + 20 + r.length);
  const bytes& p = r.payload;
  if (r.eth_type == ETH_PPPOE_DISC) {
    size_t at = 0;
    while (at + 4 <= p.size()) {
      uint16_t type = be16(&p[at]), len = be16(&p[at + 2]);
      // A tag that runs past the payload leaves ok false, with the tags before it kept.
      if (at + 4 + len > p.size()) return r;
      r.tags.push_back({type, bytes(p.begin() + long(at) + 4, p.begin() + long(at) + 4 + len)});
      at += 4u + len;
    }
    // One to three bytes left over cannot hold a tag header, so the tags do not add up.
    if (at != p.size()) return r;
  } else {
    if (p.size() < 2) return r;
    r.protocol = be16(&p[0]);
    // These fields are filled for every protocol, so in an IPv4 frame they hold bytes of the
    // datagram. A shorter payload leaves them zero and the frame is still ok.
    if (p.size() >= 6) {
      r.ppp_code = p[2];
      r.ppp_id = p[3];
      r.ppp_length = be16(&p[4]);
      // Counted from the start of the payload, protocol included: a length of 8 ends at 10, and
      // the data are bytes 6 to 9. A length that does not fit leaves ppp_data empty without
      // clearing ok.
      size_t end = 2u + r.ppp_length;
      if (r.ppp_length >= 4 && end <= p.size()) r.ppp_data.assign(p.begin() + 6, p.begin() + long(end));
    }
  }
  r.ok = true;
  return r;
}

std::vector<sent_pppoe> sent_pppoe_all(const std::vector<bytes>& frames) {
  std::vector<sent_pppoe> out;
  for (const bytes& f : frames) {
    sent_pppoe s = parse_sent_pppoe(f);
    if (s.ok) out.push_back(s);
  }
  return out;
}

const char* pppoe_sent_fault(const bytes& f, const uint8_t ac[6], uint16_t session) {
  if (f.size() > 1514) return "longer than an Ethernet frame";
  if (f.size() < 14) return "shorter than its Ethernet header";
  uint16_t type = be16(&f[12]);
  if (type != ETH_PPPOE_DISC && type != ETH_PPPOE_SESS) return nullptr;
  sent_pppoe s = parse_sent_pppoe(f);
  if (!s.ok) return "with a bad header, length or tags";
  if (s.length > 1494) return "with a PPPoE length beyond 1494";
  if (type == ETH_PPPOE_DISC) return nullptr;
  if (std::memcmp(s.eth_dst, ac, 6) != 0) return "in the session to another station";
  if (s.session != session || s.code != 0) return "with another session id or a code";
  // 0x0021 carries an IPv4 datagram, which has no control header to check.
  if (s.protocol == 0x0021 || s.payload.size() < 6) return nullptr;
  if (s.ppp_length < 4 || 2u + s.ppp_length != s.payload.size()) return "with a control length not its PPPoE length";
  // Codes 1 to 4 are Configure-Request, Ack, Nak and Reject, whose data is a list of options. A
  // length below 2 is a fault, and a length of 0 would also keep the loop from moving on.
  if (s.ppp_code >= 1 && s.ppp_code <= 4) {
    size_t at = 0;
    const bytes& d = s.ppp_data;
    while (at < d.size()) {
      if (at + 2 > d.size() || d[at + 1] < 2 || at + d[at + 1] > d.size()) return "with options that do not add up";
      at += d[at + 1];
    }
  }
  return nullptr;
}

void open_pppoe_session(const uint8_t ac[6], uint16_t session, int debug) {
  kiwa::pppoe_enable = 1;
  kiwa::pppoe_init();
  std::memcpy(kiwa::pppoe_ac_mac, ac, 6);
  kiwa::pppoe_got_pado = kiwa::pppoe_got_pads = 1;
  kiwa::pppoe_session_id = kiwa::net16(session);
  kiwa::pppoe_state = kiwa::PPPOE_STATE_SESSION;
  // 1500 less 6 bytes of PPPoE header and 2 of PPP protocol.
  kiwa::link_mtu = 1492;
  // Must come last: LCP sends its first request from here, and that needs the session and the
  // concentrator's address.
  kiwa::ppp_start(debug);
}

bytes session_as_ethernet(const sent_pppoe& f) {
  // The two bytes dropped are the PPP protocol. It is not checked, so the caller picks frames that
  // carry IPv4.
  if (f.payload.size() < 2) return {};
  return eth_frame(f.eth_dst, f.eth_src, 0x0800, bytes(f.payload.begin() + 2, f.payload.end()));
}

}  // namespace kiwa_test
