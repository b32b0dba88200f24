// PPPoE discovery and session frames and the PPP packets they carry, for
// tests: templates that state only what differs, and a reader of the PPPoE
// frames the stack sent.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kiwa_test {

using bytes = std::vector<uint8_t>;

constexpr uint16_t ETH_PPPOE_DISC = 0x8863;
constexpr uint16_t ETH_PPPOE_SESS = 0x8864;

// One discovery tag {type, length, value}.
bytes pppoe_tag(uint16_t type, const bytes& value);
bytes pppoe_tag(uint16_t type, const std::string& value);

struct pppoe_fields {
  uint8_t ver_type = 0x11;
  uint8_t code = 0;
  uint16_t session = 0;      // as it stands on the wire (big-endian value)
  int length_delta = 0;      // added to the PPPoE length field (lies about the size)
};
// The PPPoE header and payload, the length field counting the payload.
bytes pppoe_packet(const pppoe_fields& f, const bytes& payload);
// The same in an Ethernet frame of the given type.
bytes pppoe_frame(const uint8_t dst[6], const uint8_t src[6], uint16_t type,
                  const pppoe_fields& f, const bytes& payload);
// A discovery frame (0x8863) and a session frame (0x8864, code 0) carrying a
// PPP frame from its protocol field.
bytes pppoe_disc(const uint8_t dst[6], const uint8_t src[6], uint8_t code, uint16_t session,
                 const bytes& tags);
bytes pppoe_sess(const uint8_t dst[6], const uint8_t src[6], uint16_t session, const bytes& ppp);

// A PPP frame: the 16-bit protocol, then a control packet {code, identifier,
// length, data}; the length counts from the code (plus length_delta).
bytes ppp_control(uint16_t protocol, uint8_t code, uint8_t id, const bytes& data,
                  int length_delta = 0);
// A configuration option {type, length, value}.
bytes ppp_option(uint8_t type, const bytes& value);
bytes be32_bytes(uint32_t v);

// A PPPoE frame the stack sent on an Ethernet wire.
struct sent_pppoe {
  bool ok = false;            // Ethernet type 0x8863 or 0x8864, header 0x11, length inside
  uint8_t eth_dst[6] = {};
  uint8_t eth_src[6] = {};
  uint16_t eth_type = 0;
  uint8_t code = 0;
  uint16_t session = 0;
  uint16_t length = 0;
  bytes payload;              // what the PPPoE length covers
  struct tag { uint16_t type; bytes value; };
  std::vector<tag> tags;      // discovery frames
  // Session frames: the PPP protocol and the control packet after it.
  uint16_t protocol = 0;
  uint8_t ppp_code = 0, ppp_id = 0;
  uint16_t ppp_length = 0;
  bytes ppp_data;             // after the 4-byte control header, inside its length
  const bytes* find_tag(uint16_t type) const;
};
sent_pppoe parse_sent_pppoe(const bytes& frame);
std::vector<sent_pppoe> sent_pppoe_all(const std::vector<bytes>& frames);

// What is wrong with a PPPoE frame the stack sent, or null when nothing is:
// the header, the PPPoE length inside the frame and within one Ethernet
// frame, the tags of a discovery frame adding up, a session frame to
// `ac` with `session` whose control packet's length and options (Configure
// codes) lie inside it. Frames of other types are not judged.
const char* pppoe_sent_fault(const bytes& frame, const uint8_t ac[6], uint16_t session);

// A session as discovery leaves it, with the concentrator ac and session id
// (host order), the link MTU lowered, and PPP started at the debug level:
// LCP has sent its first request.
void open_pppoe_session(const uint8_t ac[6], uint16_t session, int debug = 0);

// The IPv4 datagram of a session frame in a plain Ethernet frame between the
// same stations, for the IPv4 readers.
bytes session_as_ethernet(const sent_pppoe& frame);

}  // namespace kiwa_test
