/*
 * Checks what one call of tcp_tick does: it takes the waiting frames off an emulated wire, hands
 * them to the ARP or IPv4 input, runs the daemons that are due and returns the kind of the socket
 * it was given. The tests put frames on the wire, call the tick and judge it by the replies sent,
 * the counters and the captured output. The clock is virtual, so time moves only when a test
 * advances it, which makes the 500 ms daemon interval exact. Daemons take no argument, so they
 * leave their findings in file-scope or static variables that a test resets first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/hostid.h"
#include "core/pcconfig.h"
#include "diag/pcstat.h"
#include "link/pcsed.h"
#include "platform/backend_wire.h"
#include "platform/clock.h"
#include "support/arp_frames.h"
#include "support/link_wire.h"
#include "transport/pctcp.h"

namespace kiwa {
namespace {

using kiwa_test::bytes;

constexpr uint32_t OUR_IP = 0x0A000002;   // 10.0.0.2
const uint8_t BCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t PEER[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};

// Puts a 14-byte Ethernet header from PEER in front of the payload, with the type high byte first:
// 0x809B becomes 0x80, 0x9B. An empty payload skips the copy, as its data pointer may be null.
bytes ether(const uint8_t* dst, uint16_t type, const bytes& payload) {
  bytes f(14 + payload.size());
  std::memcpy(f.data(), dst, 6);
  std::memcpy(f.data() + 6, PEER, 6);
  f[12] = uint8_t(type >> 8);
  f[13] = uint8_t(type);
  if (!payload.empty()) std::memcpy(f.data() + 14, payload.data(), payload.size());
  return f;
}

// An ARP request for our address from 10.0.0.n. The reply goes to that address, so its last byte
// tells which request was answered.
bytes arp_request_from(uint8_t n) {
  kiwa_test::arp_fields s;
  s.sender_hw[5] = n;
  s.sender_ip = 0x0A000000u | n;
  s.target_ip = OUR_IP;
  return kiwa_test::arp_eth_frame(s, BCAST);
}

class Tick : public ::testing::Test {
 protected:
  void SetUp() override {
    emu::clock_use_virtual(true);
    ASSERT_EQ(kiwa_test::open_wire_link(), 0);
    my_ip_addr = OUR_IP;
    // Discards whatever went out while the link was opened, so the tests see only their own
    // frames.
    kiwa_test::wire_sent();
  }
  // The last address byte of each ARP reply (opcode 2) sent since the previous call, in sending
  // order. Reading empties the record of sent frames, so a second call sees only newer replies.
  static std::vector<uint8_t> arp_reply_targets() {
    std::vector<uint8_t> out;
    for (const bytes& f : kiwa_test::wire_sent()) {
      kiwa_test::sent_arp a = kiwa_test::parse_sent_arp(f);
      if (a.ok && a.opcode == 2) out.push_back(uint8_t(a.target_ip));
    }
    return out;
  }
};

TEST_F(Tick, ANullSocketPassTakesInEveryWaitingFrameInOrder) {
  kiwa_test::wire_deliver(arp_request_from(7));
  kiwa_test::wire_deliver(arp_request_from(8));
  kiwa_test::wire_deliver(arp_request_from(9));
  EXPECT_EQ(tcp_tick(nullptr), 0);
  EXPECT_EQ(arp_reply_targets(), (std::vector<uint8_t>{7, 8, 9}));
  EXPECT_EQ(emu::wire_pending(), 0u);
}

TEST_F(Tick, ReturnsTheSocketsKindAfterThePass) {
  _udp_Socket udp{};
  udp.proto_kind = PROTO_KIND_UDP;
  _tcp_Socket tcp{};
  tcp.proto_kind = PROTO_KIND_TCP;
  _udp_Socket closed{};
  // 17 and 6 are the IP protocol numbers of UDP and TCP; a zeroed socket has kind 0, the answer
  // for one that is closed.
  EXPECT_EQ(tcp_tick(&udp), 17);
  EXPECT_EQ(tcp_tick(&tcp), 6);
  EXPECT_EQ(tcp_tick(&closed), 0);
}

TEST_F(Tick, IPv4FramesGoToTheIPv4Input) {
  // a header from 10.0.0.7 whose checksum is wrong: the IPv4 input counts it
  bytes ip = {0x45, 0, 0, 28, 0, 1, 0, 0, 64, 17, 0xDE, 0xAD, 10, 0, 0, 7, 10, 0, 0, 2};
  // The header announces 28 bytes, so the packet is filled up to that length and the checksum is
  // its only fault.
  ip.resize(28, 0);
  uint32_t before = ip4_counters.badsum;
  kiwa_test::wire_deliver(ether(_eth_own_mac, 0x0800, ip));
  tcp_tick(nullptr);
  EXPECT_EQ(ip4_counters.badsum, before + 1);
}

TEST_F(Tick, FramesOfUnhandledTypesAreGivenBack) {
  // AppleTalk, then the PPPoE types and IPv6 that this build does not handle
  for (uint16_t type : {uint16_t(0x809B), uint16_t(0x8863), uint16_t(0x8864), uint16_t(0x86DD)})
    kiwa_test::wire_deliver(ether(_eth_own_mac, type, bytes(46, 0)));
  // This comes behind the unhandled frames, so its reply shows that they did not stop the pass.
  kiwa_test::wire_deliver(arp_request_from(7));
  tcp_tick(nullptr);
  EXPECT_EQ(arp_reply_targets(), std::vector<uint8_t>{7});
  EXPECT_EQ(_eth_arrived(nullptr, nullptr), nullptr);   // nothing left in the ring
}

// A daemon that calls tcp_tick again gets the re-entry answer: nothing is
// taken in, and the counter is left as it is.
struct nested_probe {
  _udp_Socket sock{};
  int calls = 0;
  // Neither field should end up at -1, so a daemon that did not get this far shows in the checks.
  int result = -1;
  int depth_inside = -1;
} probe;

void nesting_daemon() {
  ++probe.calls;
  // The frame is put on the wire before the nested call, so that call has something it could
  // wrongly take in.
  kiwa_test::wire_deliver(arp_request_from(9));
  probe.result = tcp_tick(&probe.sock);
  probe.depth_inside = tcp_tick_depth;
}

TEST_F(Tick, NoNesting) {
  probe = {};
  probe.sock.proto_kind = PROTO_KIND_UDP;
  ASSERT_EQ(tcp_daemon_add(nesting_daemon), 1);
  debug_level = 1;
  kiwa_test::output_capture out;
  tcp_tick(nullptr);
  EXPECT_EQ(probe.calls, 1);
  // The nested call still answers with the socket's kind, 17, although it did no work. The depth
  // is 1 after it returns, the outer pass's own count, and 0 once that has ended.
  EXPECT_EQ(probe.result, 17);
  EXPECT_EQ(probe.depth_inside, 1);
  EXPECT_EQ(tcp_tick_depth, 0);
  EXPECT_TRUE(out.contains("tcp_tick() reentered\n"));
  EXPECT_TRUE(arp_reply_targets().empty());   // the frame waited
  // No time has passed, so the daemon does not run again and exactly one request, from 9, is
  // waiting.
  tcp_tick(nullptr);
  EXPECT_EQ(arp_reply_targets(), std::vector<uint8_t>{9});
}

TEST_F(Tick, ReentryIsQuietAtDebugLevelZero) {
  probe = {};
  ASSERT_EQ(tcp_daemon_add(nesting_daemon), 1);
  kiwa_test::output_capture out;
  tcp_tick(nullptr);
  EXPECT_FALSE(out.contains("reentered"));
}

int daemon_runs;
void counting_daemon() { ++daemon_runs; }

TEST_F(Tick, DaemonsRunAtMostOnceEvery500ms) {
  daemon_runs = 0;
  ASSERT_EQ(tcp_daemon_add(counting_daemon), 1);
  // Running total: 100 + 399 = 499 ms brings no second run, one more millisecond does. The jump of
  // 2000 ms brings one run and not four, as missed intervals are not made up, and the next is due
  // 500 ms after that run.
  struct {
    uint32_t advance_ms;
    int runs;
  } steps[] = {
      {0, 1},     // the first pass runs them at once
      {0, 1},   {100, 1}, {399, 1}, {1, 2},   {250, 2},
      {249, 2}, {1, 3},   {2000, 4}, {0, 4},  {500, 5},
  };
  for (const auto& s : steps) {
    emu::clock_advance_ms(s.advance_ms);
    // Three passes at the same time show that repeated calls within an interval run nothing more.
    for (int i = 0; i < 3; ++i) tcp_tick(nullptr);
    EXPECT_EQ(daemon_runs, s.runs) << "after " << s.advance_ms << " ms";
  }
}

TEST_F(Tick, EveryRegisteredDaemonRunsInSlotOrder) {
  static std::vector<int> order;
  order.clear();
  ASSERT_EQ(tcp_daemon_add([] { order.push_back(1); }), 1);
  ASSERT_EQ(tcp_daemon_add([] { order.push_back(2); }), 1);
  ASSERT_EQ(tcp_daemon_add([] { order.push_back(3); }), 1);
  tcp_daemons[1].running = 1;   // a daemon still marked running is skipped
  debug_level = 3;
  kiwa_test::output_capture out;
  tcp_tick(nullptr);
  // Slots 0, 1 and 2 hold the daemons that push 1, 2 and 3; with slot 1 skipped, 1 and 3 remain.
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_TRUE(out.contains("Running daemon 0 (")) << out.text();
  EXPECT_TRUE(out.contains("Running daemon 2 ("));
  EXPECT_FALSE(out.contains("Running daemon 1 ("));
  // The mark is taken down after the run, or the daemon would be skipped from then on.
  EXPECT_EQ(tcp_daemons[0].running, 0u);
}

}  // namespace
}  // namespace kiwa
