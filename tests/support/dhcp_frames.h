// DHCP messages for client tests and the fuzz entry: a server's reply built
// from the fields that matter, options one by one, and a reader of the
// messages the client sent.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "support/udp_frames.h"

namespace kiwa_test {

struct dhcp_fields {
  uint8_t op = 2;                  // reply
  uint32_t xid = 0;
  uint16_t flags = 0;
  uint32_t ciaddr = 0, yiaddr = 0, siaddr = 0;   // host order
  bytes chaddr;                    // up to 16 bytes
  bytes sname;                     // up to 64 bytes (the area, options when overloaded)
  bytes file;                      // up to 128 bytes
  bool cookie = true;
  bytes options;                   // after the cookie, as they are (end option included or not)
  size_t min_size = 300;           // padded with zeros to this many bytes
};

// The message: 236 bytes of fixed fields, the cookie and the options.
bytes dhcp_message(const dhcp_fields& f);

// Options: a code, its length and data.
bytes dhcp_option(uint8_t code, const bytes& data);
bytes dhcp_option_addr(uint8_t code, uint32_t ip);    // 4 bytes, host order in
bytes dhcp_option_u32(uint8_t code, uint32_t value);
bytes dhcp_option_text(uint8_t code, const std::string& text);
bytes dhcp_type(uint8_t type);                        // option 53
bytes dhcp_addrs(std::initializer_list<uint32_t> list);   // 4 bytes each, host order in
constexpr uint8_t DHCP_END = 255;

// The reply as an Ethernet frame from a server to the client's port 68.
bytes dhcp_reply_frame(const uint8_t server_mac[6], uint32_t server_ip, const uint8_t dst_mac[6],
                       uint32_t dst_ip, const bytes& message);

// A message the client sent.
struct sent_dhcp {
  bool ok = false;                 // a UDP datagram from 68 to 67 with the fixed fields and the cookie
  sent_udp udp;
  uint8_t op = 0, htype = 0, hlen = 0;
  uint32_t xid = 0, ciaddr = 0, yiaddr = 0;
  uint16_t flags = 0;
  bytes chaddr;                    // 16 bytes
  bool sname_file_zero = false;
  std::vector<std::pair<uint8_t, bytes>> options;   // in order, pads and the end left out
  bool ends_with_end = false;      // the last byte is the end option
  uint8_t type() const;            // option 53, 0 when none
  const bytes* find(uint8_t code) const;
  uint32_t addr(uint8_t code) const;                // option's first 4 bytes, 0 when none
  std::vector<uint8_t> codes() const;
};
sent_dhcp parse_sent_dhcp(const sent_udp& u);
std::vector<sent_dhcp> sent_dhcp_all(const std::vector<bytes>& frames);

}  // namespace kiwa_test
