// A host on an Ethernet wire with a PPPoE concentrator: discovery as the
// start-up leaves it (or a live session with PPP started), frames delivered
// through tcp_tick as the stack receives them, and readers of what the stack
// sent back.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <tcp.h>

#include "core/pcconfig.h"
#include "link/pcsed.h"
#include "link/ppp.h"
#include "link/pppoe.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "support/ip4_frames.h"
#include "support/link_wire.h"
#include "support/pppoe_frames.h"
#include "support/udp_frames.h"

namespace session_test {

using kiwa_test::bytes;
using kiwa_test::cat;
using kiwa_test::ppp_control;
using kiwa_test::ppp_option;
using kiwa_test::sent_pppoe;

constexpr uint8_t AC[6] = {0x02, 0xAC, 0x00, 0x00, 0x00, 0x01};
constexpr uint8_t OTHER_AC[6] = {0x02, 0xAC, 0x00, 0x00, 0x00, 0x02};
constexpr uint8_t STRANGER[6] = {0x02, 0x55, 0x00, 0x00, 0x00, 0x07};
constexpr uint8_t BCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint16_t SESSION = 0x1234;
constexpr uint16_t LCP = 0xC021, IPCP = 0x8021;
constexpr uint8_t PADI = 0x09, PADO = 0x07, PADR = 0x19, PADS = 0x65, PADT = 0xA7;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu::clock_use_virtual(true);
    emu::good_random_seed_for_tests(7);
    ASSERT_EQ(kiwa_test::open_wire_link(), 0);
    kiwa::pppoe_enable = 1;
    kiwa::pppoe_init();
  }


  // A session as discovery leaves it, and PPP started: LCP has sent its
  // first request (taken off the wire here).
  void open_session(int debug = 0) {
    kiwa_test::open_pppoe_session(AC, SESSION, debug);
    first_request = sent();
  }
  // LCP Opened both ways, as a peer without options brings it: IPCP is up
  // and has sent its first request.
  void open_lcp() {
    open_session();
    ASSERT_EQ(first_request.size(), 1u);
    deliver_ppp(ppp_control(LCP, 2, first_request[0].ppp_id, first_request[0].ppp_data));
    deliver_ppp(ppp_control(LCP, 1, 0x40, {}));
    ASSERT_EQ(kiwa::ppp_link_state.lcp.state, kiwa::PPP_OPENED);
    ipcp_request = sent();
  }

  void deliver(const bytes& frame) {
    kiwa_test::wire_deliver(frame);
    kiwa::tcp_tick(nullptr);
  }
  void deliver_disc(uint8_t code, uint16_t session, const bytes& tags, const uint8_t* from = AC,
                    const uint8_t* to = nullptr) {
    deliver(kiwa_test::pppoe_disc(to ? to : kiwa::_eth_own_mac, from, code, session, tags));
  }
  void deliver_ppp(const bytes& ppp) {
    deliver(kiwa_test::pppoe_sess(kiwa::_eth_own_mac, AC, SESSION, ppp));
  }
  // The PPPoE frames the stack sent since the last call.
  std::vector<sent_pppoe> sent() {
    std::vector<sent_pppoe> v;
    for (const bytes& f : kiwa_test::wire_sent()) {
      sent_pppoe s = kiwa_test::parse_sent_pppoe(f);
      EXPECT_TRUE(s.ok) << "a frame that is not PPPoE, " << f.size() << " bytes";
      EXPECT_EQ(kiwa_test::pppoe_sent_fault(f, AC, SESSION), nullptr);
      v.push_back(s);
    }
    return v;
  }

  std::vector<sent_pppoe> first_request, ipcp_request;
};

}  // namespace session_test
