// The DHCP client on the in-memory wire with a virtual clock: a scripted
// server answers what the client sends, one frame per turn of the client's
// wait, and an optional station answers ARP for an address it claims.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <tcp.h>

#include "core/hostid.h"
#include "core/pcconfig.h"
#include "startup/sock_ini.h"
#include "link/pcsed.h"
#include "net/pcarp.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/random.h"
#include "services/pcdhcp.h"
#include "support/arp_frames.h"
#include "support/dhcp_frames.h"
#include "support/link_wire.h"
#include "support/temp_dir.h"
#include "transport/ports.h"

namespace dhcp_test {

using kiwa_test::bytes;
using kiwa_test::ip4;
using kiwa_test::sent_dhcp;

constexpr uint32_t SERVER = ip4(10, 9, 0, 1);
constexpr uint32_t ROUTER = ip4(10, 9, 0, 254);
constexpr uint32_t DNS1 = ip4(10, 9, 0, 53);
constexpr uint32_t OFFERED = ip4(10, 9, 0, 50);
constexpr uint32_t OTHER = ip4(10, 9, 0, 51);
constexpr uint32_t MASK = ip4(255, 255, 255, 0);
constexpr uint8_t SERVER_MAC[6] = {0x02, 0, 0, 0, 0, 0x01};
constexpr uint8_t CLAIMANT_MAC[6] = {0x02, 0, 0, 0, 0, 0x77};
constexpr uint8_t BROADCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// The time of day at the start of every test.
constexpr uint32_t WALL = 1700000000;

// What a server puts in its offers and acknowledgements.
struct lease_terms {
  uint32_t address = OFFERED;
  uint32_t lease = 3600;
  uint32_t t1 = 0, t2 = 0;        // 0: not sent
  bytes extra;                    // further options, before the end option
};

// The reply to a message of the client: its transaction id and hardware
// address, the type first, then the options of the terms.
inline bytes reply_to(const sent_dhcp& d, uint8_t type, const lease_terms& t) {
  kiwa_test::dhcp_fields f;
  f.xid = d.xid;
  f.yiaddr = type == kiwa::DHCP_NAK ? 0 : t.address;
  f.chaddr.assign(d.chaddr.begin(), d.chaddr.begin() + 6);
  f.options = kiwa_test::dhcp_type(type);
  auto add = [&](const bytes& o) { f.options.insert(f.options.end(), o.begin(), o.end()); };
  add(kiwa_test::dhcp_option_addr(54, SERVER));
  if (type != kiwa::DHCP_NAK) {
    add(kiwa_test::dhcp_option_u32(51, t.lease));
    if (t.t1) add(kiwa_test::dhcp_option_u32(58, t.t1));
    if (t.t2) add(kiwa_test::dhcp_option_u32(59, t.t2));
    add(kiwa_test::dhcp_option_addr(1, MASK));
    add(kiwa_test::dhcp_option_addr(3, ROUTER));
    add(kiwa_test::dhcp_option_addr(6, DNS1));
    add(t.extra);
  }
  f.options.push_back(kiwa_test::DHCP_END);
  return kiwa_test::dhcp_message(f);
}

// A server that offers and acknowledges the terms.
inline std::vector<bytes> plain_server(const sent_dhcp& d, const lease_terms& t) {
  if (d.type() == kiwa::DHCP_DISCOVER) return {reply_to(d, kiwa::DHCP_OFFER, t)};
  if (d.type() == kiwa::DHCP_REQUEST) return {reply_to(d, kiwa::DHCP_ACK, t)};
  return {};
}

class DhcpClient : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { emu::set_yield_hook(nullptr, nullptr); }

  // A fresh stack on an open wire, the time of day at WALL, the lease file
  // in this test's directory.
  void start() {
    prepare();
    ASSERT_EQ(kiwa_test::open_wire_link(), 0);
    ASSERT_EQ(kiwa::init_localport(), 0xFFFF);
    kiwa::_arp_init();
    std::snprintf(kiwa::dhcp_config_name, sizeof kiwa::dhcp_config_name, "%s", lease_file.c_str());
    kiwa_test::wire_sent();
  }

  // The clock, the random numbers and the server's turns, for a stack that
  // has not started yet.
  void prepare() { kiwa_test::wire_virtual_time(WALL, 11, &DhcpClient::on_yield, this); }

  // Every test starts again from a fresh stack, keeping its directory.
  void restart() {
    emu::set_yield_hook(nullptr, nullptr);
    kiwa::stack_reset();
    emu::machine_stop();
    sent.clear();
    sent_at.clear();
    arps.clear();
    pending.clear();
    last_delivery = -1;
    start();
  }

  static void on_yield(void* ctx) { static_cast<DhcpClient*>(ctx)->turn(); }

  // What the client sent since the last look, with the server's answers
  // queued.
  void collect() {
    for (const bytes& frame : kiwa_test::wire_sent()) {
      kiwa_test::sent_arp a = kiwa_test::parse_sent_arp(frame);
      if (a.ok) {
        arps.push_back(a);
        if (claimed && a.opcode == 1 && a.target_ip == claimed)
          pending.push_back(kiwa_test::arp_reply_to(a, CLAIMANT_MAC, claimed));
        continue;
      }
      sent_dhcp d = kiwa_test::parse_sent_dhcp(kiwa_test::parse_sent_udp(frame));
      if (!d.ok) continue;
      sent.push_back(d);
      sent_at.push_back(now());
      if (!server) continue;
      for (const bytes& m : server(d))
        pending.push_back(kiwa_test::dhcp_reply_frame(SERVER_MAC, SERVER, BROADCAST, 0xFFFFFFFFu, m));
    }
  }

  // One turn of the client's wait. A UDP socket holds one datagram, and
  // the client's daemon reads it every 500 ms: frames come that far apart.
  void turn() {
    collect();
    if (!pending.empty() && now() - last_delivery >= 0.6) {
      kiwa_test::wire_deliver(pending.front());
      pending.pop_front();
      last_delivery = now();
    }
    emu::clock_advance_ms(step_ms);
  }

  // Seconds since the test began, in milliseconds.
  double now() const { return double(emu::wall_now().sec - int64_t(WALL)) + emu::wall_now().usec / 1e6; }

  // The stack runs on by itself (the daemon in tcp_tick) for this long.
  void run_for(double seconds) {
    double until = now() + seconds;
    while (now() < until) {
      kiwa::tcp_tick(nullptr);
      turn();
    }
  }

  // The server answers with the terms.
  void serve(const lease_terms& t) {
    server = [t](const sent_dhcp& d) { return plain_server(d, t); };
  }

  // The messages of a type the client sent.
  std::vector<sent_dhcp> of_type(uint8_t type) {
    collect();
    std::vector<sent_dhcp> v;
    for (const sent_dhcp& d : sent)
      if (d.type() == type) v.push_back(d);
    return v;
  }
  std::vector<uint8_t> types() {
    collect();
    std::vector<uint8_t> v;
    for (const sent_dhcp& d : sent) v.push_back(d.type());
    return v;
  }

  kiwa_test::temp_dir dir{"kiwa-dhcp-"};
  std::string lease_file = dir.file("K32DHCP.TMP");
  std::function<std::vector<bytes>(const sent_dhcp&)> server;
  uint32_t claimed = 0;           // an address another station answers ARP for
  unsigned step_ms = 100;
  std::vector<sent_dhcp> sent;
  std::vector<double> sent_at;
  std::vector<kiwa_test::sent_arp> arps;
  std::deque<bytes> pending;
  double last_delivery = -1;
};

}  // namespace dhcp_test
