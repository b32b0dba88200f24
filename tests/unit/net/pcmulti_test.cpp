// Multicast groups and IGMP version 1 reports on the wire.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/daemon.h"
#include "core/timer.h"
#include "link/pcpkt.h"
#include "net/chksum.h"
#include "net/pcmulti.h"
#include "net_fixture.h"

using namespace net_test;
using kiwa_test::bytes;

namespace {

constexpr uint32_t ALL_HOSTS = ip4(224, 0, 0, 1);
// G1 and G2 share one hardware address. The mapping keeps the low 23 bits, so the 129 (0x81) in G2
// becomes 0x01 and both end in 01:02:03. Tests that use the pair therefore show that groups are
// told apart by IPv4 address.
constexpr uint32_t G1 = ip4(239, 1, 2, 3);
constexpr uint32_t G2 = ip4(239, 129, 2, 3);
constexpr uint8_t ALL_HOSTS_MAC[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};

// An IGMP message with a good sum over all of its bytes.
bytes igmp(uint8_t vt, uint32_t group, unsigned len = 8) {
  bytes m(len, 0);
  m[0] = vt;
  m[1] = vt == 0x11 ? 100 : 0;   // a version 2 or 3 query's response time
  m[4] = uint8_t(group >> 24);
  m[5] = uint8_t(group >> 16);
  m[6] = uint8_t(group >> 8);
  m[7] = uint8_t(group);
  if (len >= 12) {   // a version 3 query's robustness and interval
    m[8] = 2;
    m[9] = 125;
  }
  // The sum is taken while bytes 2 and 3 are still zero and is stored by memcpy in the byte order
  // it was computed in. A receiver that sums the finished message gets 0xFFFF.
  uint16_t c = uint16_t(~kiwa::inet_checksum(m.data(), len));
  std::memcpy(&m[2], &c, 2);
  return m;
}

// Counts the hardware addresses in the driver's own list, as opposed to the entries in the group
// table. `len` goes in as the room offered, 120 bytes or 20 addresses of 6, and is read back as
// the bytes used. A failed call gives -1, which no expected count equals.
int list_entries() {
  uint8_t list[128];
  int len = 120;
  if (!kiwa::pkt_get_multicast_list(list, &len)) return -1;
  return len / 6;
}

bool daemon_registered() {
  for (const auto& d : kiwa::tcp_daemons)
    if (d.fn == kiwa::_igmp_report_daemon) return true;
  return false;
}

class Igmp : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    emu::clock_use_virtual(true);
    kiwa::_mcast_enabled = 1;
    ASSERT_EQ(kiwa::_mcast_join_group(ALL_HOSTS), 1);
  }
  // What the daemon sends once `ms` have passed.
  std::vector<kiwa_test::sent_ip4> reports_after(unsigned ms) {
    // Time moves in steps of 100 ms with one tick after each, so `ms` is in effect rounded up to a
    // multiple of 100. Each step empties the wire's record, and frames that are not IGMP are
    // dropped from it.
    std::vector<kiwa_test::sent_ip4> out;
    for (unsigned t = 0; t < ms; t += 100) {
      emu::clock_advance_ms(100);
      kiwa::tcp_tick(nullptr);
      for (auto& s : sent_ip4())
        if (s.proto == 2) out.push_back(s);
    }
    return out;
  }
  // Carries any IGMP message, reports included. The frame's link source stays PEER_MAC even when
  // `src` is another host.
  void query(const bytes& m, uint32_t src = PEER, const uint8_t* to = ALL_HOSTS_MAC,
             uint32_t dst = ALL_HOSTS) {
    deliver(datagram(m, 2, src, dst), to);
  }
  // The result points into the live table, so it is looked up again after a leave. An inactive
  // slot does not match, whatever address it holds.
  kiwa::mcast_group* entry(uint32_t g) {
    for (auto& e : kiwa::mcast_groups)
      if (e.active && e.group == g) return &e;
    return nullptr;
  }
};

}  // namespace

TEST(IgmpMap, GroupToHardwareAddress) {
  struct row { uint32_t group; uint8_t mac[6]; };
  const row rows[] = {
      {ip4(239, 129, 2, 3), {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03}},
      {ip4(224, 0, 0, 1), {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}},
      {ip4(239, 255, 255, 255), {0x01, 0x00, 0x5E, 0x7F, 0xFF, 0xFF}},
      {ip4(224, 128, 0, 251), {0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB}},
  };
  for (const auto& r : rows) {
    uint8_t mac[6] = {};
    EXPECT_EQ(kiwa::_mcast_ip_to_eth(r.group, mac), 1);
    EXPECT_EQ(0, std::memcmp(mac, r.mac, 6)) << std::hex << r.group;
  }
}

TEST_F(Igmp, JoinsCountAndTheLinkJoinsOnce) {
  ASSERT_EQ(list_entries(), 1);
  EXPECT_EQ(kiwa::_mcast_join_group(G1), 1);
  EXPECT_EQ(kiwa::_mcast_join_group(G1), 1);
  ASSERT_NE(entry(G1), nullptr);
  EXPECT_EQ(entry(G1)->refcount, 2);
  EXPECT_EQ(list_entries(), 2);
  EXPECT_EQ(kiwa::_mcast_num_groups(), 2);
  // The first leave only lowers the count from 2 to 1, so the link keeps the address. The second
  // frees the entry and the list shrinks; a third finds nothing and returns 0.
  EXPECT_EQ(kiwa::_mcast_leave_group(G1), 1);
  EXPECT_EQ(list_entries(), 2);
  EXPECT_EQ(kiwa::_mcast_leave_group(G1), 1);
  EXPECT_EQ(list_entries(), 1);
  EXPECT_EQ(entry(G1), nullptr);
  EXPECT_EQ(kiwa::_mcast_leave_group(G1), 0);
  EXPECT_EQ(kiwa::_mcast_num_groups(), 1);
}

// Joins past the limit still succeed. An 8-bit count that wrapped would read 44 after 300 joins,
// and the group would be dropped while members remained.
TEST_F(Igmp, RefcountStopsAt255) {
  for (int i = 0; i < 300; ++i) ASSERT_EQ(kiwa::_mcast_join_group(G1), 1);
  EXPECT_EQ(entry(G1)->refcount, 255);
}

TEST_F(Igmp, AJoinedGroupKeepsItsEntryAfterAnEarlierOneIsLeft) {
  const uint32_t a = ip4(239, 0, 0, 10), c = ip4(239, 0, 0, 12);
  // Leaving the set-up's group empties slot 0, so the three joins below fill slots 0, 1 and 2.
  ASSERT_EQ(kiwa::_mcast_leave_group(ALL_HOSTS), 1);
  ASSERT_EQ(kiwa::_mcast_join_group(a), 1);
  ASSERT_EQ(kiwa::_mcast_join_group(ip4(239, 0, 0, 11)), 1);
  ASSERT_EQ(kiwa::_mcast_join_group(c), 1);
  ASSERT_EQ(kiwa::mcast_groups[2].group, c);
  ASSERT_EQ(kiwa::_mcast_leave_group(a), 1);
  // Slot 0 is free again, but the join must find the group in slot 2 before it settles for a free
  // slot. Otherwise the group would hold two entries, each with a count of 1.
  EXPECT_EQ(kiwa::_mcast_join_group(c), 1);
  EXPECT_EQ(kiwa::mcast_groups[2].refcount, 2);
  EXPECT_FALSE(kiwa::mcast_groups[0].active);
}

TEST_F(Igmp, TwentyEntriesAtMost) {
  // Nineteen joins on top of the set-up's group fill the table.
  for (uint32_t i = 1; i < 20; ++i) ASSERT_EQ(kiwa::_mcast_join_group(ip4(239, 0, 1, i)), 1);
  EXPECT_EQ(kiwa::_mcast_join_group(ip4(239, 0, 2, 1)), 0);
  EXPECT_EQ(kiwa::_mcast_num_groups(), 20);
}

TEST_F(Igmp, RefusedJoins) {
  struct row { int enabled, level; uint32_t group; bool message; };
  const row rows[] = {
      {1, 1, ip4(10, 0, 0, 1), true},
      {1, 0, ip4(10, 0, 0, 1), false},
      {0, 1, G1, false},
      {0, 1, ip4(10, 0, 0, 1), false},
  };
  for (const auto& r : rows) {
    kiwa::_mcast_enabled = r.enabled;
    kiwa::debug_level = r.level;
    kiwa_test::output_capture out;
    EXPECT_EQ(kiwa::_mcast_join_group(r.group), 0);
    EXPECT_EQ(kiwa::_mcast_leave_group(r.group), 0);
    // The capture spans both the join and the leave. The message needs multicast enabled and a
    // debug level above 0; with multicast off, even a bad address is refused silently.
    EXPECT_EQ(out.contains("10.0.0.1 isn't a multicast address\n"), r.message) << r.enabled << r.level;
  }
  EXPECT_EQ(kiwa::_mcast_num_groups(), 1);
}

TEST_F(Igmp, TheDaemonRunsWhileAGroupIsJoined) {
  ASSERT_EQ(kiwa::_mcast_join_group(G1), 1);
  EXPECT_TRUE(daemon_registered());
  ASSERT_EQ(kiwa::_mcast_leave_group(ALL_HOSTS), 1);
  EXPECT_TRUE(daemon_registered());
  ASSERT_EQ(kiwa::_mcast_leave_group(G1), 1);
  EXPECT_FALSE(daemon_registered());
  ASSERT_EQ(kiwa::_mcast_join_group(G2), 1);
  EXPECT_TRUE(daemon_registered());
}

// A full driver list falls back to all-multicast mode, and the group works.
TEST(IgmpList, OverflowFallsBackToAllMulticast) {
  // The capacity has to be set before the link opens, so this test does without the fixture, and
  // no group is joined beforehand. The third join is the first that the list cannot hold.
  auto s = kiwa_test::wire_settings();
  s.faults.multicast_capacity = 2;
  ASSERT_EQ(kiwa_test::open_wire_link(s), 0);
  kiwa::_mcast_enabled = 1;
  ASSERT_EQ(kiwa::_mcast_join_group(ip4(239, 0, 0, 1)), 1);
  ASSERT_EQ(kiwa::_mcast_join_group(ip4(239, 0, 0, 2)), 1);
  EXPECT_EQ(kiwa::_pkt_current_rx_mode, 4);
  EXPECT_EQ(kiwa::_mcast_join_group(ip4(239, 0, 0, 3)), 1);
  EXPECT_EQ(kiwa::_pkt_current_rx_mode, 5);
  EXPECT_EQ(kiwa::_mcast_num_groups(), 3);
}

// The report: to the group's own link address, TTL 1, version 1 type 2,
// a good sum; sent once at the join and never for 224.0.0.1.
TEST_F(Igmp, ReportAfterAJoin) {
  EXPECT_TRUE(reports_after(1000).empty());
  ASSERT_EQ(kiwa::_mcast_join_group(G2), 1);
  auto r = reports_after(600);
  ASSERT_EQ(r.size(), 1u);
  const uint8_t mac[6] = {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03};
  EXPECT_EQ(0, std::memcmp(r[0].eth_dst, mac, 6));
  EXPECT_EQ(r[0].ttl, 1);
  EXPECT_EQ(r[0].src, OWN);
  EXPECT_EQ(r[0].dst, G2);
  EXPECT_EQ(r[0].payload, igmp(0x12, G2));
  EXPECT_EQ(kiwa::igmp_counters.sent_reports, 1u);
  EXPECT_TRUE(reports_after(3000).empty());
}

// Queries of every version schedule a report 500 to 1000 ms later for every
// group but 224.0.0.1.
TEST_F(Igmp, QueriesScheduleDelayedReports) {
  ASSERT_EQ(kiwa::_mcast_join_group(G1), 1);
  ASSERT_EQ(kiwa::_mcast_join_group(G2), 1);
  reports_after(600);
  struct row { const char* what; bytes msg; };
  const row rows[] = {
      {"v1", igmp(0x11, 0)}, {"v2", igmp(0x11, 0)}, {"v3", igmp(0x11, 0, 12)},
      {"v3 with sources", igmp(0x11, 0, 20)},
  };
  for (unsigned seed = 1; seed <= 8; ++seed) {
    for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      // Fixed seeds vary the random delays between rounds yet let a failing round be repeated.
      std::srand(seed);
      const uint32_t before = kiwa::igmp_counters.queries;
      const kiwa::ms_timeout now = kiwa::timer_set(0);
      const kiwa::ms_timeout all_hosts = entry(ALL_HOSTS)->report_timer;
      query(r.msg);
      EXPECT_EQ(kiwa::igmp_counters.queries, before + 1);
      EXPECT_EQ(entry(ALL_HOSTS)->report_timer, all_hosts);
      for (uint32_t g : {G1, G2}) {
        long delay = kiwa::timer_diff(entry(g)->report_timer, now);
        EXPECT_GE(delay, 500);
        EXPECT_LE(delay, 1000);
      }
      // This outlasts the longest delay, so both reports are out and no timer is left pending for
      // the next round.
      auto sent = reports_after(1600);
      ASSERT_EQ(sent.size(), 2u);
      // The reports may come in either order. The XOR is the same both ways, 0x00800000, while two
      // reports for one group would give 0.
      EXPECT_EQ(sent[0].dst ^ sent[1].dst, G1 ^ G2);
    }
  }
}

TEST_F(Igmp, AnotherMembersReportCancelsOurs) {
  ASSERT_EQ(kiwa::_mcast_join_group(G1), 1);
  ASSERT_EQ(kiwa::_mcast_join_group(G2), 1);
  reports_after(600);
  query(igmp(0x11, 0));
  uint8_t g1_mac[6];
  kiwa::_mcast_ip_to_eth(G1, g1_mac);
  // The report comes from another host because messages from our own address are ignored. G2 has
  // the same hardware address but must keep its timer.
  query(igmp(0x12, G1), ip4(10, 0, 0, 7), g1_mac, G1);
  EXPECT_EQ(kiwa::igmp_counters.reports, 1u);
  EXPECT_EQ(kiwa::igmp_counters.ourreports, 1u);
  EXPECT_EQ(entry(G1)->report_timer, 0u);
  auto sent = reports_after(1600);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dst, G2);
}

// Bad input is counted or ignored, and schedules nothing.
TEST_F(Igmp, BadInput) {
  ASSERT_EQ(kiwa::_mcast_join_group(G1), 1);
  reports_after(600);
  bytes bad_sum = igmp(0x11, 0);
  bad_sum[2] ^= 1;
  // A version 3 query whose first 8 bytes alone do not sum right.
  bytes seven = igmp(0x11, 0);
  seven.resize(7);
  bytes v3 = igmp(0x11, 0, 12);
  // Confirms the premise of the "v3 query" row: a receiver summing only 8 bytes would reject this
  // message, though all 12 sum correctly.
  ASSERT_NE(kiwa::inet_checksum(v3.data(), 8), 0xFFFF);
  struct row {
    const char* what;
    bytes msg;
    uint32_t src;
    bool to_us;      // a unicast frame to our own address
    bool scheduled;
    // The one counter the row must raise; null means the message is ignored without being counted.
    uint32_t kiwa::igmp_stats::*counter;
  };
  const row rows[] = {
      {"7 bytes", seven, PEER, false, false, &kiwa::igmp_stats::tooshort},
      {"empty", {}, PEER, false, false, &kiwa::igmp_stats::tooshort},
      {"bad sum", bad_sum, PEER, false, false, &kiwa::igmp_stats::badsum},
      {"v2 report", igmp(0x16, G1), PEER, false, false, nullptr},
      {"v2 leave", igmp(0x17, G1), PEER, false, false, nullptr},
      {"v3 report", igmp(0x22, 0, 16), PEER, false, false, nullptr},
      {"type 3", igmp(0x13, 0), PEER, false, false, nullptr},
      {"from us", igmp(0x11, 0), OWN, false, false, nullptr},
      {"from loopback", igmp(0x11, 0), ip4(127, 0, 0, 9), false, false, nullptr},
      {"v3 query", v3, PEER, false, true, &kiwa::igmp_stats::queries},
      {"unicast query", igmp(0x11, 0), PEER, true, true, &kiwa::igmp_stats::queries},
      {"unicast report", igmp(0x12, ip4(239, 9, 9, 9)), PEER, true, false,
       &kiwa::igmp_stats::badreports},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Clears what an earlier row may have scheduled, so a nonzero timer afterwards comes from this
    // row's message.
    entry(G1)->report_timer = 0;
    kiwa::igmp_stats before = kiwa::igmp_counters;
    if (r.to_us)
      query(r.msg, r.src, kiwa::_eth_own_mac, OWN);
    else
      query(r.msg, r.src);
    EXPECT_EQ(entry(G1)->report_timer != 0, r.scheduled);
    if (r.counter) {
      EXPECT_EQ(kiwa::igmp_counters.*r.counter, before.*r.counter + 1);
    }
    // Exactly one of these four counters moves for a counted row, and none for an ignored one. The
    // unicast report raises `reports` as well as `badreports`, so it fits the same rule.
    EXPECT_EQ(kiwa::igmp_counters.queries - before.queries + kiwa::igmp_counters.reports -
                  before.reports + kiwa::igmp_counters.tooshort - before.tooshort +
                  kiwa::igmp_counters.badsum - before.badsum,
              r.counter ? 1u : 0u);
    // Even an ignored message was taken by IGMP and not treated as an unknown protocol.
    EXPECT_EQ(kiwa::ip4_counters.noproto, 0u);
  }
  // A unicast query that finds nothing to schedule is a bad one.
  ASSERT_EQ(kiwa::_mcast_leave_group(G1), 1);
  query(igmp(0x11, 0), PEER, kiwa::_eth_own_mac, OWN);
  EXPECT_EQ(kiwa::igmp_counters.badqueries, 1u);
}

TEST_F(Igmp, NoReportsWhileMulticastIsOff) {
  ASSERT_EQ(kiwa::_mcast_join_group(G1), 1);
  kiwa::_mcast_enabled = 0;
  // The join's report falls due during this second but is held back, not lost: it goes out once
  // multicast is on again.
  EXPECT_TRUE(reports_after(1000).empty());
  kiwa::_mcast_enabled = 1;
  EXPECT_EQ(reports_after(600).size(), 1u);
}
