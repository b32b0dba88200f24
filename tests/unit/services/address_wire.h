// Address configuration on the in-memory wire with a virtual clock: a
// scripted station answers what the stack sends, one frame per turn of the
// stack's wait: BOOTP requests, RARP requests and ARP requests for the
// server, each as the test says.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "link/pcsed.h"
#include "net/pcarp.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/random.h"
#include "startup/sock_ini.h"
#include "support/arp_frames.h"
#include "support/dhcp_frames.h"
#include "support/ip4_frames.h"
#include "support/link_wire.h"
#include "transport/ports.h"

namespace address_test {

using kiwa_test::bytes;
using kiwa_test::ip4;

constexpr uint32_t SERVER = ip4(10, 9, 0, 1);
constexpr uint32_t GIVEN = ip4(10, 9, 0, 77);
constexpr uint8_t SERVER_MAC[6] = {0x02, 0, 0, 0, 0, 0x01};
constexpr uint8_t BROADCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint32_t WALL = 1700000000;

// A RARP packet in an Ethernet frame (the ARP layout, type 0x8035).
inline bytes rarp_frame(const kiwa_test::arp_fields& f, const uint8_t dst[6]) {
  return kiwa_test::eth_frame(dst, SERVER_MAC, kiwa::ETYPE_RARP, kiwa_test::arp_packet_bytes(f));
}

// The reply a RARP server gives the requester: to its hardware address,
// the address it asked for in the target fields.
inline bytes rarp_reply(uint32_t ip, const uint8_t* target_hw = kiwa::_eth_own_mac) {
  kiwa_test::arp_fields f;
  f.opcode = 4;
  std::memcpy(f.sender_hw, SERVER_MAC, 6);
  f.sender_ip = SERVER;
  std::memcpy(f.target_hw, target_hw, 6);
  f.target_ip = ip;
  return rarp_frame(f, kiwa::_eth_own_mac);
}

struct sent_rarp {
  uint8_t eth_dst[6];
  bytes packet;   // the bytes behind the Ethernet header
};

class AddressWire : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { emu::set_yield_hook(nullptr, nullptr); }

  void prepare() { kiwa_test::wire_virtual_time(WALL, 5, &AddressWire::on_yield, this); }

  void start() {
    prepare();
    ASSERT_EQ(kiwa_test::open_wire_link(), 0);
    ASSERT_EQ(kiwa::init_localport(), 0xFFFF);
    kiwa::_arp_init();
    kiwa_test::wire_sent();
  }

  static void on_yield(void* ctx) { static_cast<AddressWire*>(ctx)->turn(); }

  void collect() {
    for (const bytes& frame : kiwa_test::wire_sent()) {
      all_sent.push_back(frame);
      uint16_t type = frame.size() >= 14 ? uint16_t(frame[12] << 8 | frame[13]) : 0;
      if (type == kiwa::ETYPE_RARP) {
        sent_rarp r;
        std::memcpy(r.eth_dst, frame.data(), 6);
        r.packet.assign(frame.begin() + 14, frame.end());
        rarps.push_back(r);
        sent_at.push_back(now());
        if (rarp_server)
          for (const bytes& f : rarp_server(r)) pending.push_back(f);
        continue;
      }
      kiwa_test::sent_arp a = kiwa_test::parse_sent_arp(frame);
      if (a.ok) {
        arps.push_back(a);
        if (answer_arp && a.opcode == 1 && a.target_ip == SERVER)
          pending.push_back(kiwa_test::arp_reply_to(a, SERVER_MAC, SERVER));
        continue;
      }
      kiwa_test::sent_dhcp d = kiwa_test::parse_sent_dhcp(kiwa_test::parse_sent_udp(frame));
      if (!d.ok) continue;
      dhcps.push_back(d);
      sent_at.push_back(now());
      if (dhcp_server)
        for (const bytes& m : dhcp_server(d))
          pending.push_back(kiwa_test::dhcp_reply_frame(SERVER_MAC, SERVER, kiwa::_eth_own_mac, reply_ip, m));
    }
  }

  // A UDP socket holds one datagram until it is read: frames come 600 ms
  // apart, time enough for any reader.
  void turn() {
    collect();
    if (!pending.empty() && now() - last_delivery >= 0.6) {
      kiwa_test::wire_deliver(pending.front());
      pending.pop_front();
      last_delivery = now();
    }
    emu::clock_advance_ms(100);
  }

  double now() const { return double(emu::wall_now().sec - int64_t(WALL)) + emu::wall_now().usec / 1e6; }

  std::function<std::vector<bytes>(const kiwa_test::sent_dhcp&)> dhcp_server;
  std::function<std::vector<bytes>(const sent_rarp&)> rarp_server;
  uint32_t reply_ip = GIVEN;      // the IPv4 destination of BOOTP and DHCP replies
  bool answer_arp = true;
  std::vector<bytes> all_sent;
  std::vector<kiwa_test::sent_dhcp> dhcps;
  std::vector<sent_rarp> rarps;
  std::vector<kiwa_test::sent_arp> arps;
  std::vector<double> sent_at;
  std::deque<bytes> pending;
  double last_delivery = -1;
};

}  // namespace address_test
