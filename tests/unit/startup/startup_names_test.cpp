// What the start-up does for names: the resolver's section is read, the
// ethers file is loaded once the whole configuration stands, and
// DYNAMIC_HOST names the host by its address.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/misc.h"
#include "net/pcarp.h"
#include "resolver/geteth.h"
#include "resolver/gethost.h"
#include "resolver/res_init.h"
#include "startup/sock_ini.h"
#include "support/link_wire.h"
#include "support/temp_dir.h"

namespace kiwa {
namespace {

// Starts the stack on the wire from the configuration text.
int start_with(const kiwa_test::temp_dir& dir, const std::string& cfg) {
  dir.write("KIWANO.CFG", cfg);
  setenv("KIWANO_CFG", dir.path().c_str(), 1);
  // The file and the environment variable are in place before the stack starts. A driver that
  // cannot be installed gives -1, so the caller's check for 0 fails.
  if (!kiwa_test::install_wire_driver(kiwa_test::wire_settings())) return -1;
  return sock_init(0, 0);
}

// Gives the order of the first matching row, or -1 when the function was never registered.
int order_of(exit_fn fn) {
  for (const exit_list_entry& row : exit_list)
    if (row.fn == fn) return row.order;
  return -1;
}

TEST(StartUpNames, EthersAfterTheWholeConfiguration) {
  kiwa_test::temp_dir dir("kiwa-names-");
  const std::string ethers = dir.write("ethers", "02:00:00:00:00:07 printer\n");
  const std::string hosts = dir.write("hosts", "10.0.0.7 printer\n");
  kiwa_test::output_capture quiet;
  ASSERT_EQ(start_with(dir, "MY_IP = 10.0.0.2\n"
                            "ETHERS = " + ethers + "\n"
                            "HOSTS = " + hosts + "\n"
                            "BIND.RES_OPTIONS = ndots:4\n"),
            0);
  uint8_t mac[6];
  EXPECT_TRUE(arp_lookup_fixed(0x0A000007, mac)) << "the host was named after the ethers file";
  EXPECT_EQ(mac[5], 7);
  EXPECT_EQ(get_ethers_count(), 1);
  ASSERT_NE(bind_res_options, nullptr);
  EXPECT_STREQ(bind_res_options, "ndots:4");
  EXPECT_EQ(order_of(endethent), 250);
  EXPECT_EQ(order_of(endhostent), 254);
  EXPECT_EQ(order_of(res_exit), 200);
  // This test does not shut the stack down, so it closes both tables itself.
  endhostent();
  endethent();
}

TEST(StartUpNames, DynamicHostThatFindsNoNameSaysSo) {
  // Nothing answers for the name server in either case; the setting alone decides whether the
  // failed lookup is reported. The start-up still returns 0.
  struct {
    const char* cfg;
    bool warned;
  } cases[] = {
      {"DYNAMIC_HOST = 1\nDOMAIN.TIMEOUT = 3\nNAMESERVER = 10.0.0.1\n", true},
      {"DYNAMIC_HOST = 0\nDOMAIN.TIMEOUT = 3\nNAMESERVER = 10.0.0.1\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cfg);
    // Each round needs a real start-up; without the reset, sock_init could return the kept result
    // and the new file would not be read.
    stack_reset();
    kiwa_test::temp_dir dir("kiwa-names-");
    kiwa_test::output_capture out;
    ASSERT_EQ(start_with(dir, std::string("MY_IP = 10.0.0.2\n") + c.cfg), 0);
    EXPECT_EQ(out.contains("Cannot reverse resolve local IP-address. Set \"DYNAMIC_HOST\" = 0.\r\n"),
              c.warned)
        << out.text();
    // Shuts down while the directory and the output capture of this round still exist.
    stack_shutdown();
  }
}

}  // namespace
}  // namespace kiwa
