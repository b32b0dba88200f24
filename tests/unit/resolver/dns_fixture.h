// Name servers on the wire, scripted per test: the stack is started on the
// in-memory wire with a fixed address and a virtual clock, the servers'
// hardware addresses are fixed ARP entries, and every query the stack sends
// is recorded and answered by what the test's responder gives.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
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
#include "platform/random.h"
#include "resolver/udp_dom.h"
#include "support/link_wire.h"
#include "support/udp_frames.h"

namespace kiwa {
namespace dns_test {

using kiwa_test::bytes;
using kiwa_test::cat;
using kiwa_test::dns_query;
using kiwa_test::ip4;

constexpr uint32_t OWN = ip4(10, 0, 0, 2);
constexpr uint32_t NS1 = ip4(10, 0, 0, 1);
constexpr uint32_t NS2 = ip4(10, 0, 0, 3);
constexpr uint8_t NS1_MAC[6] = {0x02, 0, 0, 0, 0, 0x01};
constexpr uint8_t NS2_MAC[6] = {0x02, 0, 0, 0, 0, 0x03};
constexpr uint16_t RESPONSE = 0x8180;   // response, recursion desired and available

inline const bytes TO_QUESTION = {0xC0, 0x0C};   // a pointer to the question's name

inline bytes a_rdata(uint32_t ip) {
  return {uint8_t(ip >> 24), uint8_t(ip >> 16), uint8_t(ip >> 8), uint8_t(ip)};
}
inline bytes a_rr(const bytes& owner, uint32_t ip, uint32_t ttl = 300) {
  return kiwa_test::dns_rr(owner, DNS_TYPE_A, 1, ttl, a_rdata(ip));
}

// The answer to a query, with its id and question, and the records given.
inline bytes reply_to(const dns_query& q, uint16_t flags, uint16_t ancount, const bytes& records = {}) {
  return cat({kiwa_test::dns_header(q.id, flags, 1, ancount), q.question, records});
}

// What the name servers do: the datagrams (DNS payloads) a query draws. They
// reach the host one per turn of its wait, so a test can order them.
using responder = std::function<std::vector<bytes>(const dns_query&)>;

class Resolver : public ::testing::Test {
 protected:
  void SetUp() override {
    emu::clock_use_virtual(true);
    emu::good_random_seed_for_tests(7);
    ASSERT_TRUE(kiwa_test::install_wire_driver(kiwa_test::wire_settings()));
    no_config_file = 1;
    my_ip_addr = OWN;
    {
      kiwa_test::output_capture quiet;   // the start-up's warnings about routes
      ASSERT_EQ(sock_init(0, 0), 0);
    }
    my_netmask = ip4(255, 255, 255, 0);
    ASSERT_TRUE(_arp_add_cache(NS1, NS1_MAC, 0));
    ASSERT_TRUE(_arp_add_cache(NS2, NS2_MAC, 0));
    nameserver_count = 0;
    ip_list_add(&nameserver_count, MAX_NAMESERVERS, nameserver_list, NS1);
    domain_timeout = 0;
    kiwa_test::wire_sent();
    emu::set_yield_hook(&Resolver::on_yield, this);
  }
  void TearDown() override { emu::set_yield_hook(nullptr, nullptr); }

  static void on_yield(void* ctx) { static_cast<Resolver*>(ctx)->turn(); }
  void turn() {
    for (const auto& u : kiwa_test::sent_udp_all(kiwa_test::wire_sent())) {
      dns_query q = kiwa_test::parse_dns_query(u);
      if (!q.ok) continue;
      queries.push_back(q);
      if (!servers) continue;
      for (bytes& r : servers(q)) pending.push_back({q, std::move(r)});
    }
    if (!pending.empty()) {
      const auto& [q, payload] = pending.front();
      const uint8_t* mac = q.server == NS2 ? NS2_MAC : NS1_MAC;
      kiwa_test::wire_deliver(kiwa_test::eth_frame(
          _eth_own_mac, mac, 0x0800, kiwa_test::udp_datagram({q.server, OWN, 53, q.sport}, payload)));
      pending.pop_front();
    }
    if (on_turn) on_turn();
    emu::clock_advance_ms(10);
  }

  std::vector<std::string> asked() const {
    std::vector<std::string> v;
    for (const auto& q : queries) v.push_back((q.server == NS2 ? "ns2 " : "ns1 ") + q.name);
    return v;
  }

  responder servers;
  std::function<void()> on_turn;
  std::vector<dns_query> queries;
  std::deque<std::pair<dns_query, bytes>> pending;
};

}  // namespace dns_test
}  // namespace kiwa
