// What the start-up does for ARP and the link MTU.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "core/hostid.h"
#include "core/pcconfig.h"
#include "startup/sock_ini.h"
#include "link/pcsed.h"
#include "net/pcarp.h"
#include "net/pcmulti.h"
#include "link/pcpkt.h"
#include "platform/machine.h"
#include "support/child_process.h"
#include "transport/pctcp.h"

namespace kiwa {
namespace {

using kiwa_test::run_child;

// Adds no gateway, so each test decides how many there are; a start without exactly one default
// gateway prints a warning.
void fixed_address() {
  no_config_file = 1;
  my_ip_addr = 0x0A000002;
}

TEST(StartUp, WarnsUnlessExactlyOneDefaultGateway) {
  struct {
    const char* gateways[2];
    bool warned;
  } rows[] = {
      {{nullptr, nullptr}, true},
      {{"10.0.0.1", nullptr}, false},
      {{"10.0.0.1", "10.0.0.254"}, true},
      {{"10.0.0.1", "10.0.0.9,172.16.0.0"}, false},
  };
  for (const auto& row : rows) {
    auto r = run_child([&] {
      fixed_address();
      for (const char* g : row.gateways)
        if (g) _arp_add_gateway(g, 0);
      sock_init(0, 0);
    });
    EXPECT_EQ(r.out.find("Warning: multiple or no default gateway!\r\n") != std::string::npos,
              row.warned)
        << r.out;
  }
}

TEST(StartUp, ArpHooksIntoTheConfigurationAndThePollLoop) {
  fixed_address();
  ASSERT_EQ(sock_init(0, 0), 0);
  bool daemon = false;
  // Searches the whole daemon list, so the position of the ARP entry does not matter.
  for (const auto& d : tcp_daemons) daemon = daemon || d.fn == arp_check_timeouts;
  EXPECT_TRUE(daemon);
  // The key reaches the ARP code only if the start-up linked its hook into the configuration
  // chain.
  cfg_inject_pair(cfg_main_table, "ARP.TIMEOUT", "7");
  EXPECT_EQ(arp_timeout, 7);
}

TEST(StartUp, ADriverMtuBelow68IsIgnored) {
  struct {
    const char* mtu;
    const char* out;
    // 68 is the smallest MTU taken from the driver and leaves 68 - 40 = 28 bytes for a segment. At
    // 67 the warning appears and the usual 1500 and 1460 stay in force.
    bool warned;
  } rows[] = {{"60", "1500 1460", true}, {"67", "1500 1460", true}, {"68", "68 28", false}};
  for (const auto& row : rows) {
    auto r = run_child([&] {
      setenv("KIWA_PKTDRV_MTU", row.mtu, 1);
      fixed_address();
      _arp_add_gateway("10.0.0.1", 0);
      sock_init(0, 0);
      std::printf("|%d %d", link_mtu, tcp_mss_default);
    });
    EXPECT_NE(r.out.find(std::string("|") + row.out), std::string::npos) << row.mtu << ": " << r.out;
    EXPECT_EQ(r.out.find("Driver MTU") != std::string::npos, row.warned) << r.out;
  }
}

}  // namespace
}  // namespace kiwa

namespace kiwa {
namespace {

// Queries go to 224.0.0.1: with multicast enabled first, the start-up joins
// it, so the driver lets them through; otherwise no group is joined.
TEST(StartUp, JoinsTheAllHostsGroupWhenMulticastIsEnabled) {
  for (int enabled : {1, 0}) {
    // Clears the stack and the machine left by the previous round; otherwise sock_init would
    // return its kept result and the group joined with multicast on would still be there.
    stack_reset();
    emu::machine_stop();
    fixed_address();
    _mcast_enabled = enabled;
    ASSERT_EQ(sock_init(0, 0), 0);
    // The setting doubles as the expected count: one group when enabled, none when not.
    EXPECT_EQ(_mcast_num_groups(), enabled);
    EXPECT_EQ(mcast_groups[0].active, uint32_t(enabled));
    if (enabled) {
      EXPECT_EQ(mcast_groups[0].group, 0xE0000001u);
      EXPECT_EQ(_pkt_current_rx_mode, 4);
    }
  }
}

}  // namespace
}  // namespace kiwa
