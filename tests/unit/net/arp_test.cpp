/*
 * Drives the ARP code over an emulated wire under virtual time and checks the frames it sends, its
 * cache and its routes. A test injects frames and runs tcp_tick, or steps the clock and calls the
 * timeout daemon directly, then drains the sent frames and reads the tables. Tests of the blocking
 * resolver use a second fixture, whose yield hook advances the clock and plays the answering
 * station during the wait. The stack's state is global, so opening the link and setting address
 * and netmask come first, and frames left from an earlier step must be drained before counting new
 * ones.
 */
#include "net/pcarp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/hostid.h"
#include "core/pcbreak.h"
#include "core/pcconfig.h"
#include "core/timer.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "platform/backend_wire.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "support/arp_frames.h"
#include "support/link_wire.h"
#include "transport/pctcp.h"

namespace kiwa {
namespace {

using kiwa_test::arp_fields;
using kiwa_test::bytes;
using kiwa_test::sent_arp;

// The first octet lands in the top byte, so ip4(10, 0, 0, 2) is 0x0A000002 and plain addition
// steps through hosts: OUR_IP + 2 is 10.0.0.4.
constexpr uint32_t ip4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}

const uint32_t OUR_IP = ip4(10, 0, 0, 2);
const uint8_t BCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t ZERO[6] = {};

struct mac {
  uint8_t b[6];
};
// Station 7 is 02:00:00:00:00:07. The result is a temporary, so station(n).b may be used within
// one expression but not kept as a pointer.
mac station(uint8_t n) { return {{0x02, 0x00, 0x00, 0x00, 0x00, n}}; }

class Arp : public ::testing::Test {
 protected:
  void SetUp() override {
    emu::clock_use_virtual(true);
    ASSERT_EQ(kiwa_test::open_wire_link(), 0);
    my_ip_addr = OUR_IP;
    my_netmask = 0xFFFFFF00u;
    // Draining here lets the first sent() of a test show just what that test caused.
    kiwa_test::wire_sent();   // whatever the link sent while opening
  }

  // A packet from station n (sender_ip) put on the wire to dst, then one
  // pass of the stack.
  void receive(uint16_t opcode, uint8_t n, uint32_t sender_ip, uint32_t target_ip,
               const uint8_t* dst = BCAST, bool unpadded = false) {
    arp_fields s;
    s.opcode = opcode;
    std::memcpy(s.sender_hw, station(n).b, 6);
    s.sender_ip = sender_ip;
    // A reply is addressed to the station that asked, so it carries our hardware address as its
    // target; a request keeps the default of arp_fields.
    if (opcode == ARP_REPLY) std::memcpy(s.target_hw, _eth_own_mac, 6);
    s.target_ip = target_ip;
    kiwa_test::wire_deliver(kiwa_test::arp_eth_frame(s, dst, unpadded));
    tcp_tick(nullptr);
  }

  // Taking the frames also empties the list, so a second call shows what was sent since the first.
  // Some tests call it purely to discard.
  static std::vector<sent_arp> sent() {
    std::vector<sent_arp> out;
    for (const bytes& f : kiwa_test::wire_sent()) out.push_back(kiwa_test::parse_sent_arp(f));
    return out;
  }

  // The daemon as tcp_tick runs it, while virtual time passes in 10 ms steps.
  static void run_daemon_for(uint32_t ms) {
    for (uint32_t t = 0; t < ms; t += 10) {
      emu::clock_advance_ms(10);
      arp_check_timeouts();
    }
  }

  // Returns 0 when the address has no entry. That is unambiguous because the entries in use carry
  // ARP_INUSE, so their flags are not zero.
  static uint16_t flags_of(uint32_t ip) {
    arp_entry all[ARP_CACHE_SIZE];
    int n = _arp_get_cache(all, ARP_CACHE_SIZE);
    for (int i = 0; i < n; ++i)
      if (all[i].ip == ip) return all[i].flags;
    return 0;
  }

  static bool same(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 6) == 0; }
};

// ---- answering and learning ------------------------------------------------

TEST_F(Arp, RequestForOurAddressIsAnsweredAndTheRequesterLearned) {
  receive(ARP_REQUEST, 7, ip4(10, 0, 0, 7), OUR_IP);
  std::vector<sent_arp> out = sent();
  ASSERT_EQ(out.size(), 1u);
  const sent_arp& r = out[0];
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(same(r.eth_dst, station(7).b));
  EXPECT_TRUE(same(r.eth_src, _eth_own_mac));
  EXPECT_EQ(r.hw_type, 1);
  EXPECT_EQ(r.proto_type, 0x0800);
  EXPECT_EQ(r.hw_len, 6);
  EXPECT_EQ(r.proto_len, 4);
  EXPECT_EQ(r.opcode, ARP_REPLY);
  EXPECT_TRUE(same(r.sender_hw, _eth_own_mac));
  EXPECT_EQ(r.sender_ip, OUR_IP);
  EXPECT_TRUE(same(r.target_hw, station(7).b));
  EXPECT_EQ(r.target_ip, ip4(10, 0, 0, 7));
  EXPECT_EQ(flags_of(ip4(10, 0, 0, 7)), ARP_INUSE | ARP_DYNAMIC);
  uint8_t hw[6];
  ASSERT_TRUE(LAN_lookup(ip4(10, 0, 0, 7), hw));
  EXPECT_TRUE(same(hw, station(7).b));
}

TEST_F(Arp, RequestsThatAreNotOursDrawNoAnswer) {
  struct {
    const char* what;
    uint32_t target;
  } rows[] = {
      {"another host", ip4(10, 0, 0, 9)},
      {"loopback", ip4(127, 0, 0, 1)},
      {"multicast", ip4(224, 0, 0, 1)},
      {"directed broadcast", ip4(10, 0, 0, 255)},
      {"unspecified", 0},
  };
  uint8_t n = 20;
  for (const auto& row : rows) {
    receive(ARP_REQUEST, n, ip4(10, 0, 0, n), row.target);
    EXPECT_TRUE(sent().empty()) << row.what;
    EXPECT_EQ(flags_of(ip4(10, 0, 0, n)), 0) << row.what;
    ++n;
  }
}

TEST_F(Arp, RequestsForFurtherAddressesOfAMultihomedHost) {
  multihomes = 2;
  receive(ARP_REQUEST, 7, ip4(10, 0, 0, 7), OUR_IP + 2);
  std::vector<sent_arp> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].sender_ip, OUR_IP + 2);
  receive(ARP_REQUEST, 8, ip4(10, 0, 0, 8), OUR_IP + 3);
  EXPECT_TRUE(sent().empty());
}

// A Linux peer re-validates its neighbour entry with requests unicast to our
// hardware address; those must be answered in every receive mode, while
// requests a promiscuous driver hands up for other stations are left alone.
TEST_F(Arp, LinkDestinationDecidesInEveryReceiveMode) {
  // Kept in a named variable because the table below stores a pointer to its bytes, which a
  // temporary would not outlive.
  const mac other = station(0x55);
  struct {
    int mode;
    const uint8_t* dst;
    bool unpadded;
    bool answered;
  } rows[] = {
      {RXMODE_BROADCAST, BCAST, false, true},
      {RXMODE_BROADCAST, _eth_own_mac, false, true},
      {RXMODE_BROADCAST, _eth_own_mac, true, true},
      {RXMODE_MULTICAST2, BCAST, false, true},
      {RXMODE_MULTICAST2, _eth_own_mac, false, true},
      {RXMODE_PROMISCOUS, BCAST, false, true},
      {RXMODE_PROMISCOUS, _eth_own_mac, true, true},
      {RXMODE_PROMISCOUS, other.b, false, false},
  };
  uint8_t n = 30;
  for (const auto& row : rows) {
    ASSERT_EQ(pkt_set_rcv_mode(row.mode), 1) << row.mode;
    uint32_t requester = ip4(10, 0, 0, n);
    receive(ARP_REQUEST, n, requester, OUR_IP, row.dst, row.unpadded);
    std::vector<sent_arp> out = sent();
    EXPECT_EQ(out.size(), row.answered ? 1u : 0u) << "mode " << row.mode << " row " << int(n);
    EXPECT_EQ(flags_of(requester), row.answered ? (ARP_INUSE | ARP_DYNAMIC) : 0)
        << "mode " << row.mode << " row " << int(n);
    ++n;
  }
}

TEST_F(Arp, AnOffSubnetRequesterIsAnsweredButNotLearned) {
  receive(ARP_REQUEST, 7, ip4(192, 168, 1, 5), OUR_IP);
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(flags_of(ip4(192, 168, 1, 5)), 0);
}

TEST_F(Arp, AnUnaskedReplyCreatesNoEntry) {
  receive(ARP_REPLY, 7, ip4(10, 0, 0, 7), OUR_IP, _eth_own_mac);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(flags_of(ip4(10, 0, 0, 7)), 0);
}

TEST_F(Arp, PacketsOfOtherHardwareOrProtocolTypesAreIgnored) {
  // One field is wrong at a time: hardware type 6 with protocol 0x0800, then type 1 with protocol
  // 0x86DD. A check of just one of the two fields would let one of these requests through.
  for (uint16_t hw : {uint16_t(6), uint16_t(1)}) {
    arp_fields s;
    s.hw_type = hw;
    s.proto_type = hw == 1 ? 0x86DD : 0x0800;
    s.sender_ip = ip4(10, 0, 0, 7);
    s.target_ip = OUR_IP;
    kiwa_test::wire_deliver(kiwa_test::arp_eth_frame(s, BCAST));
    tcp_tick(nullptr);
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(flags_of(ip4(10, 0, 0, 7)), 0);
}

TEST_F(Arp, ATruncatedPacketIsIgnored) {
  arp_fields s;
  s.sender_ip = ip4(10, 0, 0, 7);
  s.target_ip = OUR_IP;
  bytes f = kiwa_test::arp_eth_frame(s, BCAST, true);
  // An Ethernet ARP packet for IPv4 is 28 bytes, so 14 + 27 leaves it one byte short behind the
  // link header. The frame is built unpadded, since padding would hide the cut.
  f.resize(14 + 27);
  kiwa_test::wire_deliver(f);
  tcp_tick(nullptr);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(flags_of(ip4(10, 0, 0, 7)), 0);
}


// A frame that is only a link header carries no packet, whatever the receive
// buffer holds behind it (here a request for our address, as a longer
// earlier frame may have left it).
TEST_F(Arp, AFrameEndingWithItsLinkHeaderCarriesNoPacket) {
  arp_fields s;
  s.sender_ip = ip4(10, 0, 0, 7);
  s.target_ip = OUR_IP;
  bytes f = kiwa_test::arp_eth_frame(s, BCAST, true);
  kiwa_test::wire_deliver(bytes(f.begin(), f.begin() + 14));
  int bcast = 0;
  // The frame is fetched by hand instead of through tcp_tick so that the buffer can be altered
  // between arrival and handling.
  auto* packet = static_cast<uint8_t*>(_eth_arrived(nullptr, &bcast));
  ASSERT_NE(packet, nullptr);
  // Puts a valid request behind the header, so the received length is the one thing telling the
  // handler that there is no packet.
  std::memcpy(packet, f.data() + 14, sizeof(arp_packet));
  EXPECT_EQ(_arp_handler(_eth_rx_payload(), bcast), 0);
  _eth_free(packet);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(flags_of(ip4(10, 0, 0, 7)), 0);
}
TEST_F(Arp, AReplyNamingAnotherAddressKeepsTheOldOneAndExpiresSoon) {
  receive(ARP_REQUEST, 7, ip4(10, 0, 0, 7), OUR_IP);
  sent();
  // Station 8 now claims the address learned from station 7. The entry keeps station 7, but its
  // remaining life is cut short, so a real change of hardware can be looked up afresh soon after.
  arp_fields s;
  s.opcode = ARP_REPLY;
  std::memcpy(s.sender_hw, station(8).b, 6);
  s.sender_ip = ip4(10, 0, 0, 7);
  s.target_ip = OUR_IP;
  kiwa_test::wire_deliver(kiwa_test::arp_eth_frame(s, _eth_own_mac));
  tcp_tick(nullptr);
  uint8_t hw[6];
  ASSERT_TRUE(LAN_lookup(ip4(10, 0, 0, 7), hw));
  EXPECT_TRUE(same(hw, station(7).b));
  // 2500 ms leaves room for two of those looks, far below the 200 seconds and more that an
  // undisputed entry lasts.
  run_daemon_for(2500);   // the daemon looks at dynamic entries once a second
  EXPECT_FALSE(LAN_lookup(ip4(10, 0, 0, 7), hw));
}

TEST_F(Arp, AConfirmingPacketRenewsADynamicEntry) {
  receive(ARP_REQUEST, 7, ip4(10, 0, 0, 7), OUR_IP);
  run_daemon_for(200 * 1000);
  // Renewal comes from the sender fields, so the target does not matter. The entry is alive at 400
  // s, 200 s after this packet, and gone by 510 s, 310 s after it; its life is therefore counted
  // from the last confirmation.
  receive(ARP_REQUEST, 7, ip4(10, 0, 0, 7), ip4(10, 0, 0, 99));   // not for us, still seen
  run_daemon_for(200 * 1000);
  EXPECT_TRUE(LAN_lookup(ip4(10, 0, 0, 7), nullptr));
  run_daemon_for(110 * 1000);
  EXPECT_FALSE(LAN_lookup(ip4(10, 0, 0, 7), nullptr));
}

TEST_F(Arp, FixedEntriesAreNeverChangedByPackets) {
  // A last argument of 0 makes a fixed entry and 1 a dynamic one. Stations 8 and 9 then claim the
  // address by request and by reply; the request is still answered, but neither replaces station
  // 7.
  ASSERT_EQ(_arp_add_cache(ip4(10, 0, 0, 7), station(7).b, 0), 1);
  receive(ARP_REQUEST, 8, ip4(10, 0, 0, 7), OUR_IP);
  EXPECT_EQ(sent().size(), 1u);
  receive(ARP_REPLY, 9, ip4(10, 0, 0, 7), OUR_IP, _eth_own_mac);
  uint8_t hw[6];
  ASSERT_TRUE(arp_lookup_fixed(ip4(10, 0, 0, 7), hw));
  EXPECT_TRUE(same(hw, station(7).b));
  EXPECT_EQ(flags_of(ip4(10, 0, 0, 7)), ARP_INUSE | ARP_FIXED);
  // 400 s is longer than a dynamic entry survives unconfirmed, so the entry still being there
  // shows that fixed ones do not age.
  run_daemon_for(400 * 1000);
  EXPECT_TRUE(LAN_lookup(ip4(10, 0, 0, 7), nullptr));
}

TEST_F(Arp, AStationClaimingOurAddressIsReportedAndNeverCached) {
  struct {
    const char* what;
    uint16_t opcode;
    uint32_t target;
    const uint8_t* dst;
  } rows[] = {
      {"a request for another host", ARP_REQUEST, ip4(10, 0, 0, 1), BCAST},
      {"a gratuitous request", ARP_REQUEST, OUR_IP, BCAST},
      {"a gratuitous reply", ARP_REPLY, OUR_IP, BCAST},
      {"a reply to us", ARP_REPLY, OUR_IP, _eth_own_mac},
  };
  debug_level = 1;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // A new capture for each row means the conflict has to be reported for each packet, not once
    // for the whole table.
    kiwa_test::output_capture out;
    receive(r.opcode, 7, OUR_IP, r.target, r.dst);
    EXPECT_TRUE(out.contains("Address conflict from 10.0.0.2 (02:00:00:00:00:07)\n")) << out.text();
    EXPECT_EQ(flags_of(OUR_IP), 0);
  }
  // Our own address stays our own hardware address.
  uint8_t hw[6];
  // This answer comes from the link's own address and not from the cache, which the loop has just
  // shown to hold no entry for OUR_IP.
  ASSERT_TRUE(arp_lookup(OUR_IP, hw));
  EXPECT_TRUE(same(hw, _eth_own_mac));
  debug_level = 0;
}

// ---- resolving ---------------------------------------------------------------

TEST_F(Arp, ALookupAsksRetransmitsAndGivesUp) {
  ASSERT_EQ(LAN_start_lookup(ip4(10, 0, 0, 7)), 1);
  std::vector<sent_arp> first = sent();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(same(first[0].eth_dst, BCAST));
  EXPECT_EQ(first[0].opcode, ARP_REQUEST);
  EXPECT_TRUE(same(first[0].sender_hw, _eth_own_mac));
  EXPECT_EQ(first[0].sender_ip, OUR_IP);
  EXPECT_TRUE(same(first[0].target_hw, ZERO));
  EXPECT_EQ(first[0].target_ip, ip4(10, 0, 0, 7));
  EXPECT_EQ(flags_of(ip4(10, 0, 0, 7)), ARP_INUSE | ARP_PENDING);
  EXPECT_EQ(LAN_start_lookup(ip4(10, 0, 0, 7)), 1);   // already pending: nothing more sent
  EXPECT_TRUE(sent().empty());

  // Retransmissions fall due at 250, 500 and so on to 1750 ms, which makes seven; the bounds allow
  // one either way. The lookup is given 2000 ms, so it is still pending at 1990 and dropped by
  // 2020.
  run_daemon_for(1990);
  EXPECT_TRUE(LAN_lookup_pending(ip4(10, 0, 0, 7)));
  size_t again = sent().size();
  EXPECT_GE(again, 6u);   // one every 250 ms
  EXPECT_LE(again, 8u);
  run_daemon_for(30);
  EXPECT_FALSE(LAN_lookup_pending(ip4(10, 0, 0, 7)));
  EXPECT_EQ(flags_of(ip4(10, 0, 0, 7)), 0);
}

TEST_F(Arp, AReplyCompletesAPendingLookup) {
  ASSERT_EQ(arp_start_lookup(ip4(10, 0, 0, 7)), 1);
  EXPECT_EQ(arp_lookup_pending(ip4(10, 0, 0, 7)), 1);
  // A pending entry is not an answer: until the reply arrives the lookup fails, and the two states
  // exclude each other before and after it.
  EXPECT_EQ(arp_lookup(ip4(10, 0, 0, 7), nullptr), 0);
  receive(ARP_REPLY, 7, ip4(10, 0, 0, 7), OUR_IP, _eth_own_mac);
  uint8_t hw[6];
  ASSERT_EQ(arp_lookup(ip4(10, 0, 0, 7), hw), 1);
  EXPECT_TRUE(same(hw, station(7).b));
  EXPECT_EQ(arp_lookup_pending(ip4(10, 0, 0, 7)), 0);
  EXPECT_EQ(flags_of(ip4(10, 0, 0, 7)), ARP_INUSE | ARP_DYNAMIC);
}

TEST_F(Arp, ARequestNeverCompletesAPendingLookup) {
  ASSERT_EQ(LAN_start_lookup(ip4(10, 0, 0, 7)), 1);
  // The request carries the same sender pair a reply would, yet the entry stays pending. Requests
  // renew an existing dynamic entry but do not complete a lookup.
  receive(ARP_REQUEST, 7, ip4(10, 0, 0, 7), ip4(10, 0, 0, 1));
  EXPECT_TRUE(LAN_lookup_pending(ip4(10, 0, 0, 7)));
  EXPECT_FALSE(LAN_lookup(ip4(10, 0, 0, 7), nullptr));
}

TEST_F(Arp, OwnAndLoopbackAddressesAndSerialLinks) {
  uint8_t hw[6];
  struct {
    uint32_t ip;
    uint32_t mask;
    int want;
  } rows[] = {
      {OUR_IP, 0xFFFFFF00u, 1},
      {ip4(127, 0, 0, 1), 0xFFFFFF00u, 1},
      {ip4(127, 9, 8, 7), 0xFFFF0000u, 1},
      {OUR_IP, 0xFFFFFFFFu, 0},
  };
  // The buffer is refilled with 0xEE each time so that our hardware address left by an earlier row
  // cannot pass for a fresh result. An all-ones mask turns off the own-address answer, as the last
  // row shows.
  for (const auto& row : rows) {
    my_netmask = row.mask;
    std::memset(hw, 0xEE, 6);
    EXPECT_EQ(arp_lookup(row.ip, hw), row.want) << std::hex << row.ip;
    if (row.want) {
      EXPECT_TRUE(same(hw, _eth_own_mac));
    }
  }
  my_netmask = 0xFFFFFF00u;
  EXPECT_EQ(_arp_resolve(ip4(127, 0, 0, 1), hw), 1);
  EXPECT_TRUE(same(hw, _eth_own_mac));
  // Own and loopback addresses are answered without being stored and without a request, so they
  // take up no cache slots.
  arp_entry all[ARP_CACHE_SIZE];
  EXPECT_EQ(_arp_get_cache(all, ARP_CACHE_SIZE), 0);
  EXPECT_TRUE(sent().empty());

  // On a serial link there are no hardware addresses to find: any of these addresses resolves at
  // once to six zero bytes, without consulting the subnet or a gateway, and starting a lookup
  // succeeds without sending.
  _pkt_is_serial = 1;
  EXPECT_EQ(arp_lookup(ip4(8, 8, 8, 8), hw), 1);
  EXPECT_TRUE(same(hw, ZERO));
  std::memset(hw, 0xEE, 6);
  EXPECT_EQ(_arp_resolve(ip4(10, 0, 0, 77), hw), 1);
  EXPECT_TRUE(same(hw, ZERO));
  EXPECT_EQ(arp_start_lookup(ip4(10, 0, 0, 77)), 1);
  EXPECT_TRUE(sent().empty());
}

// The yield hook stands in for the rest of the world while _arp_resolve waits.
struct world {
  uint8_t answer_as = 0;        // station that answers requests, 0 = nobody
  uint32_t only_for = 0;        // answer requests for this address only (0 = any)
  bool press_break = false;
  int yields = 0;
  std::vector<sent_arp> requests;
};

// Runs once for each yield of the waiting resolver. Advancing the clock here is essential: virtual
// time would otherwise stand still and an unanswered wait would not reach its timeout.
void world_turn(void* ctx) {
  auto* w = static_cast<world*>(ctx);
  ++w->yields;
  emu::clock_advance_ms(10);
  if (w->press_break) ctrl_break_count = 1;
  bytes f;
  while (emu::wire_take_sent(&f)) {
    sent_arp a = kiwa_test::parse_sent_arp(f);
    if (!a.ok || a.opcode != ARP_REQUEST) continue;
    // Recorded before the decision to answer, so tests can also count requests that met with
    // silence.
    w->requests.push_back(a);
    if (!w->answer_as || (w->only_for && a.target_ip != w->only_for)) continue;
    arp_fields s;
    s.opcode = ARP_REPLY;
    std::memcpy(s.sender_hw, station(w->answer_as).b, 6);
    // The reply mirrors the request: the address asked for becomes the sender, and the asker
    // becomes the target in both the ARP fields and the link header.
    s.sender_ip = a.target_ip;
    std::memcpy(s.target_hw, a.sender_hw, 6);
    s.target_ip = a.sender_ip;
    emu::wire_inject(kiwa_test::arp_eth_frame(s, a.sender_hw).data(), 60);
  }
}

class ArpWait : public Arp {
 protected:
  void SetUp() override {
    // The link is opened before the hook goes in, so nothing that happens during opening is
    // recorded or answered by the world.
    Arp::SetUp();
    emu::set_yield_hook(world_turn, &w);
  }
  // The hook holds a pointer to w, a member of this fixture, so it must be taken out before the
  // fixture is destroyed.
  void TearDown() override { emu::set_yield_hook(nullptr, nullptr); }
  world w;
};

TEST_F(ArpWait, BlockingResolveWaitsForTheAnswer) {
  // The answer is injected during a yield, so the resolver must go on receiving frames while it
  // waits.
  w.answer_as = 7;
  uint8_t hw[6] = {};
  ASSERT_EQ(_arp_resolve(ip4(10, 0, 0, 7), hw), 1);
  EXPECT_TRUE(same(hw, station(7).b));
  EXPECT_EQ(w.requests.size(), 1u);
  EXPECT_EQ(ctrl_break_count_only, 0);
  // known now: no further request
  EXPECT_EQ(_arp_resolve(ip4(10, 0, 0, 7), hw), 1);
  EXPECT_EQ(w.requests.size(), 1u);
}

TEST_F(ArpWait, BlockingResolveGivesUpAfterTheTimeout) {
  uint8_t hw[6];
  // A timer set to expire in 0 ms reads as the present time, so the difference of two such values
  // is the time elapsed.
  ms_timeout start = timer_set(0);
  EXPECT_EQ(_arp_resolve(ip4(10, 0, 0, 7), hw), 0);
  uint32_t waited = timer_set(0) - start;
  // The clock moves 10 ms per yield, hence a little slack above 2000. One first request and seven
  // retransmissions make eight, with one allowed either way.
  EXPECT_GE(waited, 2000u);
  EXPECT_LT(waited, 2100u);
  EXPECT_GE(w.requests.size(), 7u);
  EXPECT_LE(w.requests.size(), 9u);
  EXPECT_FALSE(LAN_lookup_pending(ip4(10, 0, 0, 7)));
}

// The break ends the wait and stays counted for the caller (ping's loop
// stops on it); the program goes on.
TEST_F(ArpWait, ABreakEndsTheWaitAndStaysCounted) {
  w.press_break = true;
  ctrl_break_count_only = 0;
  uint8_t hw[6];
  EXPECT_EQ(_arp_resolve(ip4(10, 0, 0, 7), hw), 0);
  // One yield is enough: the break is set during it, and the resolver must notice it before
  // yielding again instead of waiting out the two seconds.
  EXPECT_EQ(w.yields, 1);
  EXPECT_EQ(ctrl_break_count, 1);
  EXPECT_EQ(ctrl_break_count_only, 0);
}

TEST_F(ArpWait, ResolvesAnOffSubnetHostThroughItsGateway) {
  ASSERT_EQ(_arp_add_gateway("10.0.0.1", 0), 1);
  w.answer_as = 1;
  uint8_t hw[6];
  ASSERT_EQ(_arp_resolve(ip4(8, 8, 8, 8), hw), 1);
  EXPECT_TRUE(same(hw, station(1).b));
  ASSERT_EQ(w.requests.size(), 1u);
  EXPECT_EQ(w.requests[0].target_ip, ip4(10, 0, 0, 1));
  EXPECT_EQ(route_lookup(ip4(8, 8, 8, 8), nullptr), 1);
}

TEST_F(ArpWait, ARouteMovesOnToTheNextGatewayWhenTheFirstIsSilent) {
  ASSERT_EQ(_arp_add_gateway("10.0.0.1", 0), 1);
  ASSERT_EQ(_arp_add_gateway("10.0.0.254", 0), 1);
  w.answer_as = 9;
  w.only_for = ip4(10, 0, 0, 254);
  uint8_t hw[6];
  ASSERT_EQ(_arp_resolve(ip4(8, 8, 8, 8), hw), 1);
  EXPECT_TRUE(same(hw, station(9).b));
  ASSERT_GE(w.requests.size(), 2u);
  EXPECT_EQ(w.requests.front().target_ip, ip4(10, 0, 0, 1));
  EXPECT_EQ(w.requests.back().target_ip, ip4(10, 0, 0, 254));
}

TEST_F(ArpWait, NoRouteWithoutAMatchingGateway) {
  kiwa_test::output_capture out;
  uint8_t hw[6];
  EXPECT_EQ(_arp_resolve(ip4(8, 8, 8, 8), hw), 0);
  ASSERT_EQ(_arp_add_gateway("10.0.0.1,172.16.0.0", 0), 1);
  EXPECT_EQ(_arp_resolve(ip4(8, 8, 8, 8), hw), 0);
  EXPECT_TRUE(out.contains("No gateways defined.\r\n")) << out.text();
  EXPECT_TRUE(out.contains("No matching gateway\r\n")) << out.text();
  EXPECT_EQ(w.yields, 0);
  EXPECT_TRUE(w.requests.empty());
}

TEST_F(ArpWait, OwnAddressProbe) {
  uint8_t hw[6];
  // Here 1 means that the address is free and 0 that another station holds it, with that station's
  // hardware address in hw.
  EXPECT_EQ(_arp_check_own_ip(hw), 1);   // nobody answers
  EXPECT_TRUE(same(hw, ZERO));
  ASSERT_FALSE(w.requests.empty());
  // A sender address of zero keeps the probe from planting our claim in the neighbours' caches.
  // my_ip_addr must hold the real address again afterwards, whichever way the probe ends.
  EXPECT_EQ(w.requests[0].sender_ip, 0u);
  EXPECT_EQ(w.requests[0].target_ip, OUR_IP);
  EXPECT_EQ(my_ip_addr, OUR_IP);

  w.answer_as = 66;
  w.requests.clear();
  EXPECT_EQ(_arp_check_own_ip(hw), 0);
  EXPECT_TRUE(same(hw, station(66).b));
  EXPECT_EQ(my_ip_addr, OUR_IP);
}

// ---- the tables ----------------------------------------------------------------

TEST_F(Arp, GatewayTexts) {
  struct {
    const char* text;
    uint32_t gw, subnet, mask;
  } rows[] = {
      {"10.0.0.1", ip4(10, 0, 0, 1), 0, 0},
      {"10.0.0.3,172.16.0.0", ip4(10, 0, 0, 3), ip4(172, 16, 0, 0), 0xFFFF0000u},
      {"10.0.0.4,192.168.5.0", ip4(10, 0, 0, 4), ip4(192, 168, 5, 0), 0xFFFFFF00u},
      {"10.0.0.5,10.0.0.0", ip4(10, 0, 0, 5), ip4(10, 0, 0, 0), 0xFF000000u},
      {"10.0.0.6, 10.20.0.0, 255.255.0.0", ip4(10, 0, 0, 6), ip4(10, 20, 0, 0), 0xFFFF0000u},
  };
  for (const auto& row : rows) ASSERT_EQ(_arp_add_gateway(row.text, 0), 1) << row.text;
  gateway_entry got[10];
  ASSERT_EQ(_arp_get_gateways(got, 10), 5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i].gateway, rows[i].gw) << rows[i].text;
    EXPECT_EQ(got[i].subnet, rows[i].subnet) << rows[i].text;
    EXPECT_EQ(got[i].mask, rows[i].mask) << rows[i].text;
  }
  EXPECT_EQ(_arp_get_gateways(got, 2), 2);
  EXPECT_EQ(_arp_add_gateway("bogus", 0), 0);
  EXPECT_EQ(_arp_have_default_gw(), 1);
}

TEST_F(Arp, GatewayTableHoldsSevenAndReplacesByAddress) {
  kiwa_test::output_capture out;
  for (unsigned i = 1; i <= 7; ++i) ASSERT_EQ(_arp_add_gateway(nullptr, ip4(10, 0, 0, i)), 1);
  EXPECT_EQ(_arp_add_gateway(nullptr, ip4(10, 0, 0, 8)), 0);
  EXPECT_TRUE(out.contains("Gateway table full\r\n"));
  EXPECT_EQ(_arp_add_gateway("10.0.0.3,172.16.0.0", 0), 1);   // same router: replaced in place
  gateway_entry got[7];
  ASSERT_EQ(_arp_get_gateways(got, 7), 7);
  EXPECT_EQ(got[2].subnet, ip4(172, 16, 0, 0));
  EXPECT_EQ(_arp_add_gateway(nullptr, 0), 0);
  EXPECT_TRUE(out.contains("_arp_add_gateway(): Illegal router\r\n"));
  _arp_kill_gateways();
  EXPECT_EQ(_arp_get_gateways(got, 7), 0);
  EXPECT_EQ(_arp_have_default_gw(), 0);
}

TEST_F(Arp, StartUpCheckCountsDefaultRoutesAndAnnounces) {
  EXPECT_EQ(_arp_check_gateways(), 0);
  _arp_add_gateway("10.0.0.1", 0);
  _arp_add_gateway("10.0.0.9,172.16.0.0", 0);
  EXPECT_EQ(_arp_check_gateways(), 1);
  EXPECT_TRUE(sent().empty());
  // The announcement is a broadcast reply nobody asked for, sent when this setting is on; the two
  // checks above sent nothing.
  arp_gratuitous = 1;
  _arp_add_gateway("10.0.0.254", 0);
  EXPECT_EQ(_arp_check_gateways(), 0);
  std::vector<sent_arp> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(same(out[0].eth_dst, BCAST));
  EXPECT_EQ(out[0].opcode, ARP_REPLY);
  EXPECT_EQ(out[0].sender_ip, OUR_IP);
  EXPECT_TRUE(same(out[0].sender_hw, _eth_own_mac));
  EXPECT_TRUE(same(out[0].target_hw, BCAST));
  EXPECT_EQ(out[0].target_ip, 0xFFFFFFFFu);
}

TEST_F(Arp, CacheRegionsAndTheirFlags) {
  ASSERT_EQ(_arp_add_cache(ip4(10, 0, 0, 10), station(10).b, 0), 1);
  ASSERT_EQ(_arp_add_cache(ip4(10, 0, 0, 11), station(11).b, 1), 1);
  ASSERT_EQ(_arp_add_cache(ip4(10, 0, 0, 12), station(12).b, 0), 1);   // moves the dynamic one
  ASSERT_EQ(LAN_start_lookup(ip4(10, 0, 0, 13)), 1);
  EXPECT_EQ(_arp_add_cache(ip4(172, 16, 0, 1), station(1).b, 1), 0);   // off the subnet

  arp_entry all[100];
  ASSERT_EQ(_arp_get_cache(all, 100), 4);
  EXPECT_EQ(flags_of(ip4(10, 0, 0, 10)), 3);
  EXPECT_EQ(flags_of(ip4(10, 0, 0, 11)), 5);
  EXPECT_EQ(flags_of(ip4(10, 0, 0, 12)), 3);
  EXPECT_EQ(flags_of(ip4(10, 0, 0, 13)), 9);
  // Fixed entries fill the slots from 0, dynamic ones follow, and pending ones grow down from slot
  // 64. Two fixed and one dynamic give the marks 2 and 3, and one pending entry sits in slot 63.
  EXPECT_EQ(arp_first_dynamic, 2);
  EXPECT_EQ(arp_end_dynamic, 3);
  EXPECT_EQ(arp_first_pending, 63);
  EXPECT_EQ(_arp_get_cache(all, 2), 2);   // only the first two slots are looked at

  // removing from each region keeps the regions contiguous
  EXPECT_EQ(_arp_delete_cache(ip4(10, 0, 0, 10)), 1);
  EXPECT_EQ(arp_first_dynamic, 1);
  EXPECT_EQ(arp_end_dynamic, 2);
  EXPECT_TRUE(arp_lookup_fixed(ip4(10, 0, 0, 12), nullptr));
  EXPECT_TRUE(LAN_lookup(ip4(10, 0, 0, 11), nullptr));
  EXPECT_FALSE(arp_lookup_fixed(ip4(10, 0, 0, 11), nullptr));
  EXPECT_EQ(_arp_delete_cache(ip4(10, 0, 0, 13)), 1);
  EXPECT_EQ(arp_first_pending, 64);
  EXPECT_EQ(_arp_delete_cache(ip4(10, 0, 0, 11)), 1);
  EXPECT_EQ(_arp_delete_cache(ip4(10, 0, 0, 11)), 0);
  ASSERT_EQ(_arp_get_cache(all, 100), 1);
  EXPECT_EQ(all[0].ip, ip4(10, 0, 0, 12));
}

TEST_F(Arp, AFullCacheSacrificesTheNewestDynamicEntry) {
  kiwa_test::output_capture out;
  for (unsigned i = 0; i < 3; ++i)
    ASSERT_EQ(_arp_add_cache(ip4(10, 0, 0, 100 + i), station(uint8_t(i)).b, 1), 1);
  // Three dynamic and 61 pending entries fill all 64 slots. A new dynamic entry is then refused,
  // while a new lookup takes the place of a dynamic one.
  for (unsigned i = 0; i < 61; ++i) ASSERT_EQ(LAN_start_lookup(ip4(10, 0, 1, i)), 1) << i;
  EXPECT_EQ(_arp_add_cache(ip4(10, 0, 0, 200), station(1).b, 1), 0);   // silently refused
  ASSERT_EQ(LAN_start_lookup(ip4(10, 0, 2, 1)), 1);
  EXPECT_TRUE(out.contains("ARP table overflow\r\n"));
  EXPECT_FALSE(LAN_lookup(ip4(10, 0, 0, 102), nullptr));   // the one appended last
  EXPECT_TRUE(LAN_lookup(ip4(10, 0, 0, 100), nullptr));
  // These two lookups use up the remaining dynamic entries. The next has nothing left to displace
  // and fails, since pending entries are not sacrificed.
  EXPECT_EQ(LAN_start_lookup(ip4(10, 0, 2, 2)), 1);
  EXPECT_EQ(LAN_start_lookup(ip4(10, 0, 2, 3)), 1);
  EXPECT_EQ(LAN_start_lookup(ip4(10, 0, 2, 4)), 0);
  EXPECT_TRUE(out.contains("ARP table full\r\n"));
}

TEST_F(Arp, AFullRouteCacheSacrificesSlotZero) {
  kiwa_test::output_capture out;
  for (unsigned i = 0; i < 32; ++i) ASSERT_EQ(route_add_pending(ip4(8, 0, 0, i), ip4(10, 0, 0, 1)), 1);
  EXPECT_EQ(route_add_pending(ip4(8, 0, 1, 0), ip4(10, 0, 0, 1)), 0);
  EXPECT_TRUE(out.contains("Route table full\r\n"));
  // three routes become dynamic once their gateway is known
  route_first_pending = 32;
  route_end_dynamic = 0;
  for (unsigned i = 0; i < 3; ++i) route_cache[route_end_dynamic++] = {ip4(9, 0, 0, i), ip4(10, 0, 0, 1)};
  for (unsigned i = 0; i < 29; ++i) ASSERT_EQ(route_add_pending(ip4(8, 0, 0, i), ip4(10, 0, 0, 1)), 1);
  ASSERT_EQ(route_add_pending(ip4(8, 0, 1, 1), ip4(10, 0, 0, 1)), 1);
  EXPECT_TRUE(out.contains("Route table overflow\r\n"));
  EXPECT_EQ(route_end_dynamic, 2);
  EXPECT_EQ(route_cache[0].host, ip4(9, 0, 0, 2));   // the last one moved into slot 0
  EXPECT_EQ(route_cache[1].host, ip4(9, 0, 0, 1));
  EXPECT_TRUE(route_lookup_pending(ip4(8, 0, 1, 1)));
}

TEST_F(Arp, RedirectsRewriteTheRouteCache) {
  ASSERT_EQ(_arp_add_gateway("10.0.0.1", 0), 1);
  ASSERT_EQ(_arp_add_cache(ip4(10, 0, 0, 1), station(1).b, 1), 1);
  ASSERT_EQ(_arp_add_cache(ip4(10, 0, 0, 5), station(5).b, 1), 1);
  ASSERT_EQ(route_start_lookup(ip4(8, 8, 8, 8)), 1);
  // Starting a route lookup leaves the route pending even with the gateway in the ARP cache; it
  // takes a daemon pass to promote it.
  arp_check_timeouts();   // the gateway is known: the route becomes dynamic
  ASSERT_TRUE(route_lookup(ip4(8, 8, 8, 8), nullptr));
  sent();

  EXPECT_EQ(_arp_register(ip4(10, 0, 0, 5), ip4(10, 0, 0, 77)), 0);   // an on-subnet host
  EXPECT_EQ(_arp_register(ip4(172, 16, 0, 1), ip4(8, 8, 8, 8)), 0);   // an off-subnet router
  EXPECT_EQ(_arp_register(ip4(10, 0, 0, 5), ip4(9, 9, 9, 9)), 0);    // no route to redirect
  EXPECT_EQ(_arp_register(ip4(10, 0, 0, 5), ip4(8, 8, 8, 8)), 1);    // a known router
  uint8_t hw[6];
  ASSERT_TRUE(route_lookup(ip4(8, 8, 8, 8), hw));
  EXPECT_TRUE(same(hw, station(5).b));

  EXPECT_EQ(_arp_register(ip4(10, 0, 0, 6), ip4(8, 8, 8, 8)), 1);    // an unknown router
  EXPECT_TRUE(route_lookup_pending(ip4(8, 8, 8, 8)));
  std::vector<sent_arp> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].target_ip, ip4(10, 0, 0, 6));
}

TEST_F(Arp, DynamicRoutesDieWithTheirGatewaysEntry) {
  ASSERT_EQ(_arp_add_gateway("10.0.0.1", 0), 1);
  ASSERT_EQ(_arp_add_cache(ip4(10, 0, 0, 1), station(1).b, 1), 1);
  ASSERT_EQ(route_start_lookup(ip4(8, 8, 8, 8)), 1);
  run_daemon_for(100);
  ASSERT_TRUE(route_lookup(ip4(8, 8, 8, 8), nullptr));
  _arp_delete_cache(ip4(10, 0, 0, 1));
  // The daemon drops the route once its gateway can no longer be resolved; 1500 ms is enough for
  // one of its once-a-second looks.
  run_daemon_for(1500);
  EXPECT_EQ(route_end_dynamic, 0);
}

TEST_F(Arp, SettingsComeThroughTheSectionHook) {
  struct {
    const char* key;
    const char* value;
    int* target;
    int want;
  } rows[] = {
      {"ARP.TIMEOUT", "5", &arp_timeout, 5},
      {"ARP.RETRANS_TO", "100", &arp_retrans_to, 100},
      {"ARP.ALIVE", "60", &arp_alive, 60},
      {"ARP.NUM_CACHE", "10", &arp_num_cache, 10},
      {"ARP.DEAD_GW_DETECT", "1", &arp_dead_gw_detect, 1},
      {"ARP.GRATIOTOUS", "1", &arp_gratuitous, 1},
  };
  static std::string passed_on;
  // Stands for a hook installed earlier. It has to be in place before _arp_init, which chains to
  // it, and its result of 7 tells a passed-on key from the 1 of a key taken here.
  cfg_hook = [](const char* k, const char* v) {
    passed_on = std::string(k) + "=" + v;
    return 7;
  };
  _arp_init();
  for (const auto& row : rows) {
    EXPECT_EQ(cfg_hook(row.key, row.value), 1) << row.key;
    EXPECT_EQ(*row.target, row.want) << row.key;
  }
  EXPECT_EQ(cfg_hook("ARP.NOSUCH", "1"), 7);
  EXPECT_EQ(passed_on, "ARP.NOSUCH=1");
  EXPECT_EQ(cfg_hook("TIMEOUT", "9"), 7);   // only with the section prefix
  EXPECT_EQ(arp_timeout, 5);
}

TEST_F(Arp, ASecondStartUpHooksInOnlyOnce) {
  static int passed_on;
  // The variable is static because the capture-free lambda uses it, so its value outlives the test
  // and must be reset for repeated runs.
  passed_on = 0;
  cfg_hook = [](const char*, const char*) { return ++passed_on; };
  _arp_init();
  _arp_init();
  EXPECT_EQ(cfg_hook("NO.SUCH", "1"), 1);   // reaches the previous hook once, no loop
  EXPECT_EQ(passed_on, 1);
  int daemons = 0;
  for (const auto& d : tcp_daemons) daemons += d.fn == arp_check_timeouts;
  EXPECT_EQ(daemons, 1);
}

TEST_F(Arp, TheDaemonRunsFromThePollLoop) {
  _arp_init();
  // Retransmissions are due after 100 ms, yet the 1000 ms below yield two or three instead of
  // about ten, because the daemon gets its turn less often than that.
  arp_retrans_to = 100;
  ASSERT_EQ(LAN_start_lookup(ip4(10, 0, 0, 7)), 1);
  sent();
  tcp_tick(nullptr);   // the first pass runs the daemons at once
  for (int i = 0; i < 100; ++i) {
    emu::clock_advance_ms(10);
    tcp_tick(nullptr);
  }
  // retransmissions only every 500 ms, when the poll loop runs its daemons
  size_t n = sent().size();
  EXPECT_GE(n, 2u);
  EXPECT_LE(n, 3u);
}

}  // namespace
}  // namespace kiwa
