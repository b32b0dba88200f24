// A host on the emulated wire: link open, address 10.0.0.2/24, a peer at
// 10.0.0.1 whose hardware address the ARP cache knows. Frames are delivered
// through tcp_tick, as the stack receives them.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <tcp.h>

#include "core/hostid.h"
#include "core/pcconfig.h"
#include "diag/pcstat.h"
#include "link/pcsed.h"
#include "net/pcarp.h"
#include "platform/clock.h"
#include "support/ip4_frames.h"
#include "support/link_wire.h"

namespace net_test {

using kiwa_test::bytes;
using kiwa_test::ip4;

constexpr uint32_t OWN = ip4(10, 0, 0, 2);
constexpr uint32_t PEER = ip4(10, 0, 0, 1);
constexpr uint8_t PEER_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr uint8_t BCAST_MAC[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kiwa_test::open_wire_link(), 0);
    kiwa::my_ip_addr = OWN;
    kiwa::my_netmask = ip4(255, 255, 255, 0);
    kiwa::multihomes = 0;
    ASSERT_TRUE(kiwa::_arp_add_cache(PEER, PEER_MAC, 0));
    kiwa_test::wire_sent();   // whatever start-up sent
  }

  // An Ethernet frame from the peer (or `from_mac`) to us, or to `to_mac`.
  void deliver(const bytes& datagram, const uint8_t* to_mac = nullptr,
               const uint8_t* from_mac = PEER_MAC) {
    kiwa_test::wire_deliver(
        kiwa_test::eth_frame(to_mac ? to_mac : kiwa::_eth_own_mac, from_mac, 0x0800, datagram));
    kiwa::tcp_tick(nullptr);
  }
  void deliver_frame(const bytes& frame) {
    kiwa_test::wire_deliver(frame);
    kiwa::tcp_tick(nullptr);
  }

  std::vector<kiwa_test::sent_ip4> sent_ip4() {
    std::vector<kiwa_test::sent_ip4> out;
    for (const auto& f : kiwa_test::wire_sent()) {
      auto s = kiwa_test::parse_sent(f);
      if (s.eth_type == 0x0800) out.push_back(s);
    }
    return out;
  }
};

// A datagram from the peer (or src) to us (or dst).
inline bytes datagram(const bytes& payload, uint8_t proto = 1, uint32_t src = PEER,
                      uint32_t dst = OWN) {
  kiwa_test::ip4_fields s;
  s.src = src;
  s.dst = dst;
  s.proto = proto;
  return kiwa_test::ip4_datagram(s, payload);
}

// An echo request from the peer to us.
inline bytes echo_request(uint16_t id, uint32_t number, const bytes& data = {},
                          uint32_t src = PEER, uint32_t dst = OWN) {
  return datagram(kiwa_test::icmp_echo(8, id, number, data), 1, src, dst);
}

}  // namespace net_test
