/*
 * Runs sock_init against an installed wire driver and again with the packet driver removed, and
 * compares its result with the link state it leaves behind.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "startup/sock_ini.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "platform/machine.h"
#include "platform/pktdrv.h"
#include "services/pcdhcp.h"
#include "support/link_wire.h"

using namespace kiwa;

namespace {

TEST(startup, SockInitOpensTheLink) {
  ASSERT_TRUE(kiwa_test::install_wire_driver(kiwa_test::wire_settings(1)));
  // The later steps (address acquisition) have no peer here: DHCP sends
  // no DISCOVER.
  exit_on_init_error = 0;
  dhcp_retries = 0;
  kiwa_test::output_capture out;
  int rc = sock_init(0, 0);
  // Results 3 and 4 are ruled out instead of 0 being demanded, since address acquisition has no
  // peer to answer it.
  EXPECT_NE(rc, 3);
  EXPECT_NE(rc, 4);
  EXPECT_EQ(_eth_opened, 1);
  EXPECT_EQ(link_opened, 1);
  EXPECT_EQ(emu::pktdrv_open_handles(), 1);
}

TEST(startup, NoDriverIsResult3) {
  emu::machine_init();
  emu::pktdrv_remove();
  exit_on_init_error = 0;
  kiwa_test::output_capture out;
  EXPECT_EQ(sock_init(0, 0), 3);
  EXPECT_EQ(_eth_opened, 0);
  EXPECT_TRUE(out.contains("NO PACKET DRIVER FOUND."));
}

}  // namespace
