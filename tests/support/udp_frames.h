// UDP datagrams and DNS messages for transport and resolver tests, built on
// the IPv4 templates: a test states the fields that matter and reads back
// what the stack sent.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "support/ip4_frames.h"

namespace kiwa_test {

struct udp_addressing {
  uint32_t src = 0, dst = 0;     // host order
  uint16_t sport = 0, dport = 0;
  bool checksum = true;          // false: checksum field 0
  int length_delta = 0;          // added to the UDP length field (lies about the size)
  int sum_delta = 0;             // added to a correct checksum (damages it)
};

// The UDP header and data, checksummed for the addresses given.
bytes udp_message(const udp_addressing& s, const bytes& payload);
// An IPv4 datagram carrying a UDP datagram.
bytes udp_datagram(const udp_addressing& s, const bytes& payload);

// A UDP datagram the stack sent.
struct sent_udp {
  bool ok = false;               // IPv4, protocol 17, lengths consistent
  sent_ip4 ip;
  uint16_t sport = 0, dport = 0, length = 0, checksum = 0;
  bool checksum_good = false;    // pseudo header and data sum to 0xFFFF (or field 0)
  bytes data;
};
sent_udp parse_sent_udp(const bytes& frame);
std::vector<sent_udp> sent_udp_all(const std::vector<bytes>& frames);

// DNS wire pieces.
bytes dns_name(const std::string& dotted);   // labels; "" is the root
bytes dns_question(const std::string& name, uint16_t type, uint16_t cls = 1);
bytes dns_rr(const bytes& owner, uint16_t type, uint16_t cls, uint32_t ttl, const bytes& rdata);
bytes dns_header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an);
bytes cat(std::initializer_list<bytes> parts);

// A query the stack sent to a name server.
struct dns_query {
  bool ok = false;
  uint32_t server = 0;
  uint16_t sport = 0, id = 0, flags = 0, qtype = 0, qclass = 0;
  std::string name;              // dotted
  bytes question;                // as sent: name, type and class
};
dns_query parse_dns_query(const sent_udp& u);

}  // namespace kiwa_test
