// The start-up over a PPPoE session, against a scripted access concentrator
// on the wire with the virtual clock: discovery, the wait for IPCP, the MTU,
// IPv4 through the session, PADT both ways.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/hostid.h"
#include "core/pcconfig.h"
#include "diag/pcstat.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "link/ppp.h"
#include "link/pppoe.h"
#include "net/pcarp.h"
#include "net/pcping.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/random.h"
#include "startup/sock_ini.h"
#include "support/arp_frames.h"
#include "support/ip4_frames.h"
#include "support/link_wire.h"
#include "support/pppoe_frames.h"
#include "support/pppoe_peer.h"
#include "support/udp_frames.h"
#include "transport/pctcp.h"

namespace kiwa {
namespace {

using kiwa_test::bytes;
using kiwa_test::cat;
using kiwa_test::ip4;
using kiwa_test::pppoe_ac;
using kiwa_test::sent_pppoe;

constexpr uint8_t PADI = 0x09, PADO = 0x07, PADR = 0x19, PADS = 0x65, PADT = 0xA7;
constexpr uint16_t LCP = 0xC021, IPCP = 0x8021;

// Holds the key and value pairs that read_config feeds to the start-up. SetUp fills it, and a test
// appends its own before calling start().
std::vector<std::pair<std::string, std::string>> config;

// Stands in for a configuration file: it hands the pairs to the table in the order they were
// added, and its non-zero return reports a result.
int read_config(int, const config_table_entry* table) {
  for (const auto& [k, v] : config) cfg_inject_pair(table, k.c_str(), v.c_str());
  return 1;
}

// Connects the stack to the scripted concentrator. A test adjusts ac and config, calls start(),
// then reads the result from out, elapsed_ms and the frames in ac.seen; run_ms() carries on the
// exchange after the start-up.
class PppoeStartUp : public ::testing::Test {
 protected:
  // Also called by hand between rounds of one test, so it assigns config rather than appending to
  // it, which drops earlier additions. With the exit setting at 0, a failure comes back as a code
  // instead of ending the test process.
  void SetUp() override {
    fresh_machine();
    exit_on_init_error = 0;
    no_config_file = 1;
    config = {{"PPPOE.ENABLE", "1"}, {"PPPOE.TRACE", "1"}};
    set_config_reader(read_config);
  }
  // The machine as the environment describes it, on the virtual clock (a
  // machine builds its clock afresh, the real one).
  void fresh_machine() {
    // The concentrator is installed last, because stopping and starting the machine replaces what
    // it is attached to.
    emu::machine_stop();
    emu::machine_init();
    emu::clock_use_virtual(true);
    emu::good_random_seed_for_tests(7);
    ac.install();
  }
  void TearDown() override { pppoe_ac::remove(); }

  // Measures the start-up on the virtual clock, so a wait of 30 seconds costs no real time. The
  // capture covers sock_init alone, and each call replaces out and elapsed_ms.
  int start() {
    kiwa_test::output_capture cap;
    uint64_t start_ns = emu::now_ns();
    int rc = sock_init(0, 0);
    elapsed_ms = (emu::now_ns() - start_ns) / 1000000u;
    out = cap.text();
    return rc;
  }
  // Runs the stack for a while with the concentrator answering.
  void run_ms(unsigned ms) {
    // Each step lets the stack send, the concentrator answer, and then 10 ms pass. The extra tick
    // and turn after the loop take in what was answered in the last step: run_ms(20) makes three
    // exchanges.
    for (unsigned t = 0; t < ms; t += 10) {
      tcp_tick(nullptr);
      ac.turn();
      emu::clock_advance_ms(10);
    }
    tcp_tick(nullptr);
    ac.turn();
  }
  // Picks out the discovery frames with this code that the stack has sent since ac.seen was last
  // cleared.
  std::vector<sent_pppoe> discovery(uint8_t code) const {
    std::vector<sent_pppoe> v;
    for (const auto& f : ac.seen)
      if (f.eth_type == kiwa_test::ETH_PPPOE_DISC && f.code == code) v.push_back(f);
    return v;
  }
  // Does the same for PPP control packets inside the session, where the code sought is the PPP one
  // and the protocol must match too.
  std::vector<sent_pppoe> control(uint16_t proto, uint8_t code) const {
    std::vector<sent_pppoe> v;
    for (const auto& f : ac.seen)
      if (f.eth_type == kiwa_test::ETH_PPPOE_SESS && f.protocol == proto && f.ppp_code == code)
        v.push_back(f);
    return v;
  }

  pppoe_ac ac;
  std::string out;
  uint64_t elapsed_ms = 0;
};

TEST_F(PppoeStartUp, NegotiatesTheAddressBeforeTheAddressCheck) {
  ac.relay = {0x00, 0x01, 0x02};
  ASSERT_EQ(start(), 0) << out;
  EXPECT_EQ(my_ip_addr, ip4(10, 0, 2, 15));
  EXPECT_NE(out.find("IPCP up!  Local address 10.0.2.15, remote 10.0.2.2\n"), std::string::npos) << out;
  gateway_entry gw[GATEWAY_TABLE_SIZE];
  ASSERT_EQ(_arp_get_gateways(gw, GATEWAY_TABLE_SIZE), 1);
  // The peer's address from IPCP becomes the single default gateway, shown by its subnet of 0.
  EXPECT_EQ(gw[0].gateway, ip4(10, 0, 2, 2));
  EXPECT_EQ(gw[0].subnet, 0u);
  // PPPoE takes 6 bytes and the PPP protocol field 2 of the 1500, leaving 1492; less 40 for the IP
  // and TCP headers, that makes 1452.
  EXPECT_EQ(link_mtu, 1492);
  EXPECT_EQ(tcp_mss_default, 1452);
  EXPECT_EQ(out.find("Failed"), std::string::npos) << out;
  // The PADR carries the PADO's cookie and relay id back unchanged.
  auto padr = discovery(PADR);
  ASSERT_EQ(padr.size(), 1u);
  ASSERT_TRUE(padr[0].find_tag(0x0104));
  EXPECT_EQ(*padr[0].find_tag(0x0104), ac.cookie);
  ASSERT_TRUE(padr[0].find_tag(0x0110));
  EXPECT_EQ(*padr[0].find_tag(0x0110), ac.relay);
  EXPECT_EQ(0, std::memcmp(padr[0].eth_dst, ac.mac, 6));
  // Our LCP request has no options; the concentrator's MRU and Magic-Number
  // come back in one Configure-Reject with its identifier.
  auto req = control(LCP, 1);
  ASSERT_FALSE(req.empty());
  // Four bytes are just the code, the identifier and the length field.
  EXPECT_EQ(req[0].ppp_length, 4);
  auto rej = control(LCP, 4);
  ASSERT_EQ(rej.size(), 1u);
  EXPECT_EQ(rej[0].ppp_id, 0x40);
  // Option 1 of length 4 carries the MRU 0x05D4, which is 1492, and option 5 of length 6 the magic
  // number; both go back byte for byte.
  EXPECT_EQ(rej[0].ppp_data, (bytes{1, 4, 0x05, 0xD4, 5, 6, 0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(rej[0].session, ac.session);
  EXPECT_TRUE(ac.ipcp_acked);
  EXPECT_TRUE(ac.other.empty()) << "a frame outside PPPoE";
}

TEST_F(PppoeStartUp, WithoutAConcentratorThreePadisASecondApartAndResult9) {
  ac.answer_padi = false;
  EXPECT_EQ(start(), SOCK_INIT_PPPOE_TIMEOUT);
  EXPECT_NE(out.find("Timeout waiting for PADS/PADO\r\n"), std::string::npos) << out;
  auto padi = discovery(PADI);
  ASSERT_EQ(padi.size(), 3u);
  ASSERT_EQ(ac.seen_ms.size(), 3u);
  // The gaps are in virtual time; the 50 ms of tolerance leaves room for the steps in which the
  // start-up polls.
  for (size_t i = 1; i < 3; ++i) {
    uint64_t gap = ac.seen_ms[i] - ac.seen_ms[i - 1];
    EXPECT_GE(gap, 1000u);
    EXPECT_LE(gap, 1050u);
  }
  for (const auto& f : padi) EXPECT_EQ(0, std::memcmp(f.eth_dst, _eth_broadcast_mac, 6));
  EXPECT_EQ(my_ip_addr, 0u);
}

TEST_F(PppoeStartUp, AnEmptyServiceNameIsATagOfLengthZero) {
  ac.answer_padi = false;
  config.push_back({"PPPOE.RETRIES", "1"});
  start();
  auto padi = discovery(PADI);
  ASSERT_EQ(padi.size(), 1u);
  // The tag's type and length fields take two bytes each, which makes up the whole payload.
  EXPECT_EQ(padi[0].length, 4);
  ASSERT_EQ(padi[0].tags.size(), 1u);
  EXPECT_EQ(padi[0].tags[0].type, 0x0101);
  EXPECT_TRUE(padi[0].tags[0].value.empty());
}

TEST_F(PppoeStartUp, AServiceNotOfferedGetsNoPadoAndResult9) {
  // The concentrator offers "kiwa" alone, so a request for "other" gets no answer and ends like a
  // missing concentrator: three PADIs and no PADR.
  ac.service = "kiwa";
  config.push_back({"PPPOE.SERVICENAME", "other"});
  EXPECT_EQ(start(), SOCK_INIT_PPPOE_TIMEOUT);
  auto padi = discovery(PADI);
  ASSERT_EQ(padi.size(), 3u);
  EXPECT_EQ(std::string(padi[0].tags[0].value.begin(), padi[0].tags[0].value.end()), "other");
  EXPECT_TRUE(discovery(PADR).empty());
}

TEST_F(PppoeStartUp, AnErrorPadsEndsTheDiscoveryWithItsTextTraced) {
  struct row {
    uint16_t error;
    const char* text;
  } rows[] = {
      {0x0201, "PPPoE: PADS refused: Service-Name-Error `Kiwa AC refused'"},
      {0x0202, "PPPoE: PADS refused: AC-System-Error `Kiwa AC refused'"},
      {0x0203, "PPPoE: PADS refused: Generic-Error `Kiwa AC refused'"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.error);
    stack_reset();
    // The frames seen and the script settings belong to the old object, so each round begins with
    // a new one, which SetUp then installs. The error must be set after this assignment.
    ac = pppoe_ac{};
    SetUp();
    ac.pads_error = r.error;
    EXPECT_EQ(start(), SOCK_INIT_PPPOE_TIMEOUT);
    EXPECT_NE(out.find(r.text), std::string::npos) << out;
    EXPECT_EQ(discovery(PADR).size(), 1u) << "the refusal is final";
    EXPECT_EQ(pppoe_session_id, 0);
    // PADIs go out a second apart, so staying under 1000 ms shows that no further attempt was
    // waited for.
    EXPECT_LT(elapsed_ms, 1000u);
  }
}

TEST_F(PppoeStartUp, APadsWithSessionZeroIsNoSession) {
  // Returning true tells the concentrator that the frame has been dealt with; false leaves it to
  // its normal answer. Only the PADR is replaced here, so the PADI still gets its PADO.
  ac.intercept = [&](const sent_pppoe& f) {
    if (f.eth_type != kiwa_test::ETH_PPPOE_DISC || f.code != PADR) return false;
    ac.send(ac.disc(PADS, 0, {}));
    return true;
  };
  EXPECT_EQ(start(), SOCK_INIT_PPPOE_TIMEOUT);
  EXPECT_NE(out.find("PPPoE: PADS without a session"), std::string::npos) << out;
  EXPECT_TRUE(control(LCP, 1).empty());
}

TEST_F(PppoeStartUp, OnTokenRingDiscoveryIsSkipped) {
  // The class is read when the machine is built, and SetUp has already built one, so the variable
  // is set first and the machine is then made again.
  setenv("KIWA_PKTDRV_CLASS", "3", 1);
  fresh_machine();
  // With discovery skipped no address comes from IPCP, so it has to be configured for the start-up
  // to succeed.
  config.push_back({"MY_IP", "10.0.0.2"});
  EXPECT_EQ(start(), 0) << out;
  EXPECT_EQ(_pktdevclass, PDCLASS_TOKEN);
  EXPECT_TRUE(ac.seen.empty());
  EXPECT_EQ(link_mtu, 1498) << "the Token Ring cap, no PPPoE headers taken off";
}

TEST_F(PppoeStartUp, WaitsForIpcpUpToItsBound) {
  // Swallows the IPCP packets, so the session opens but no address is ever agreed, and the
  // start-up waits out its 30 seconds.
  ac.intercept = [](const sent_pppoe& f) { return f.protocol == IPCP; };
  EXPECT_EQ(start(), SOCK_INIT_NO_ADDRESS);
  EXPECT_GE(elapsed_ms, 30000u);
  EXPECT_LE(elapsed_ms, 31000u);
  EXPECT_GT(control(IPCP, 1).size(), 2u) << "IPCP retransmits while the start-up waits";
}

TEST_F(PppoeStartUp, StopsWaitingWhenLcpGivesUp) {
  // The concentrator rejects LCP itself: LCP stops, no address can come.
  ac.intercept = [&](const sent_pppoe& f) {
    if (f.protocol != LCP || f.ppp_code != 1) return false;
    // The body of a Protocol-Reject: the rejected protocol 0xC021, then a copy of the stack's own
    // Configure-Request with its identifier and its length of 4.
    bytes rejected = cat({bytes{0xC0, 0x21}, bytes{1, f.ppp_id, 0, 4}});
    ac.send(ac.sess(kiwa_test::ppp_control(LCP, 8, 1, rejected)));
    return true;
  };
  EXPECT_EQ(start(), SOCK_INIT_NO_ADDRESS);
  // Far below the 30 seconds of the full wait, so the start-up must have noticed that LCP stopped.
  EXPECT_LT(elapsed_ms, 2000u);
  EXPECT_NE(out.find("Peer protocol-rejected LCP itself!"), std::string::npos) << out;
  EXPECT_EQ(ppp_link_state.lcp.state, PPP_STOPPED);
}

// IPv4 leaves through the session to the concentrator, whatever the
// destination, without asking ARP; what the peer sends back is taken in.
TEST_F(PppoeStartUp, Ipv4GoesThroughTheSessionWithoutArp) {
  ASSERT_EQ(start(), 0) << out;
  ac.seen.clear();
  const char pattern[] = "0123456789abcdef";
  // One address is the peer itself and the other lies elsewhere; both must go to the
  // concentrator's MAC address.
  for (uint32_t host : {ip4(10, 0, 2, 2), ip4(192, 0, 2, 1)}) {
    ASSERT_NE(_ping(host, 7, pattern, 16), 0u);
    run_ms(20);
  }
  std::vector<sent_pppoe> ip;
  for (const auto& f : ac.seen)
    if (f.eth_type == kiwa_test::ETH_PPPOE_SESS && f.protocol == 0x0021) ip.push_back(f);
  ASSERT_EQ(ip.size(), 2u);
  for (const auto& f : ip) {
    EXPECT_EQ(0, std::memcmp(f.eth_dst, ac.mac, 6));
    EXPECT_EQ(f.session, ac.session);
    auto dgram = kiwa_test::parse_sent(kiwa_test::session_as_ethernet(f));
    ASSERT_TRUE(dgram.ok);
    // The PPPoE length also counts the two bytes of the PPP protocol field in front of the
    // datagram.
    EXPECT_EQ(f.length, dgram.total + 2u);
    EXPECT_EQ(dgram.total, 20u + 12u + 16u);
  }
  EXPECT_TRUE(ac.other.empty()) << "an ARP request or plain frame went out";
  // The plain Ethernet header of 6 + 6 + 2 bytes; the PPPoE bytes are not counted in it.
  EXPECT_EQ(_pkt_link_hdr_len, 14);

  // The concentrator's echo request is answered in the session, to it.
  ac.seen.clear();
  kiwa_test::ip4_fields from_peer;
  from_peer.src = ip4(10, 0, 2, 2);
  from_peer.dst = ip4(10, 0, 2, 15);
  bytes request = kiwa_test::ip4_datagram(from_peer, kiwa_test::icmp_message(8, 0, {0, 1, 0, 1, 'h', 'i'}));
  ac.send(ac.sess(cat({bytes{0x00, 0x21}, request})));
  run_ms(20);
  bool answered = false;
  for (const auto& f : ac.seen) {
    if (f.eth_type != kiwa_test::ETH_PPPOE_SESS || f.protocol != 0x0021) continue;
    auto reply = kiwa_test::parse_sent(kiwa_test::session_as_ethernet(f));
    // Protocol 1 is ICMP, and a first payload byte of 0 is an echo reply to the type 8 request
    // sent above. Each IPv4 frame overwrites the flag, so the last one decides.
    answered = reply.ok && reply.proto == 1 && reply.payload[0] == 0 && reply.dst == ip4(10, 0, 2, 2);
    EXPECT_EQ(0, std::memcmp(f.eth_dst, ac.mac, 6));
  }
  EXPECT_TRUE(answered);
}

TEST_F(PppoeStartUp, PadtFromTheConcentratorEndsIpv4OverTheSession) {
  ASSERT_EQ(start(), 0) << out;
  const uint8_t stranger[6] = {0x02, 0x99, 0, 0, 0, 9};
  // A PADT ends the session only when both the sender and the session id match. The matching row
  // has to come last, because the rows before it need the session alive.
  struct row {
    const char* what;
    bool from_ac;
    uint16_t session;
    bool ends;
  } rows[] = {
      {"foreign session id", true, 0x4321, false},
      {"another station", false, 0x1234, false},
      {"ours", true, 0x1234, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ac.send(kiwa_test::pppoe_disc(_eth_own_mac, r.from_ac ? ac.mac : stranger, PADT, r.session, {}));
    run_ms(20);
    ac.seen.clear();
    ac.other.clear();
    // The ping is a probe: with the session up it leaves as one IPv4 frame inside it, without the
    // session it first needs an ARP request on plain Ethernet.
    _ping(ip4(10, 0, 2, 2), 1, nullptr, 8);
    run_ms(20);
    if (r.ends) {
      EXPECT_TRUE(ac.seen.empty());
      ASSERT_FALSE(ac.other.empty());
      EXPECT_TRUE(kiwa_test::parse_sent_arp(ac.other[0]).ok) << "plain Ethernet asks ARP again";
    } else {
      ASSERT_EQ(ac.seen.size(), 1u);
      EXPECT_EQ(ac.seen[0].protocol, 0x0021);
    }
  }
  EXPECT_EQ(pppoe_session_id, 0);
  // The session is gone: nothing more of it goes out, and no PADT at exit.
  ac.seen.clear();
  stack_shutdown();
  // Lets the concentrator collect whatever the shut-down sent; without this turn the count would
  // be 0 in any case.
  ac.turn();
  EXPECT_EQ(ac.count(PADT), 0u);
}

TEST_F(PppoeStartUp, TheShutDownEndsTheSessionWithPadt) {
  ASSERT_EQ(start(), 0) << out;
  ac.seen.clear();
  // The PADT has to go out while the driver is still open, and the turn after it picks the frame
  // up from the wire.
  stack_shutdown();
  ac.turn();
  auto padt = discovery(PADT);
  ASSERT_EQ(padt.size(), 1u);
  EXPECT_EQ(padt[0].session, ac.session);
  EXPECT_EQ(0, std::memcmp(padt[0].eth_dst, ac.mac, 6));
  // The PADT carries no tags, just the session id in its header.
  EXPECT_EQ(padt[0].length, 0);
  EXPECT_EQ(pppoe_state, PPPOE_STATE_OFF);
}

}  // namespace
}  // namespace kiwa
