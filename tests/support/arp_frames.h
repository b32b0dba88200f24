// ARP packets for tests: a template that states only what differs, and a
// reader of the ARP frames the stack sent.
#pragma once
#include <cstdint>
#include <vector>

namespace kiwa_test {

using bytes = std::vector<uint8_t>;

struct arp_fields {
  uint16_t opcode = 1;
  uint16_t hw_type = 1;
  uint16_t proto_type = 0x0800;
  uint8_t sender_hw[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
  uint32_t sender_ip = 0;     // host order
  uint8_t target_hw[6] = {};
  uint32_t target_ip = 0;     // host order
};

bytes arp_packet_bytes(const arp_fields& s);   // the 28 bytes
// The packet in an Ethernet frame to dst (type 0x0806, padded to 60 bytes
// unless unpadded is set, as a Linux TAP hands it over).
bytes arp_eth_frame(const arp_fields& s, const uint8_t dst[6], bool unpadded = false);

struct sent_arp {
  bool ok = false;            // an Ethernet frame of type 0x0806 with 28 bytes of ARP
  uint8_t eth_dst[6] = {};
  uint8_t eth_src[6] = {};
  uint16_t hw_type = 0, proto_type = 0, opcode = 0;
  uint8_t hw_len = 0, proto_len = 0;
  uint8_t sender_hw[6] = {};
  uint32_t sender_ip = 0;     // host order
  uint8_t target_hw[6] = {};
  uint32_t target_ip = 0;     // host order
};
sent_arp parse_sent_arp(const bytes& frame);
// The reply of the station with mac and ip to a request the stack sent.
bytes arp_reply_to(const sent_arp& request, const uint8_t mac[6], uint32_t ip);

}  // namespace kiwa_test
