// The client in the stack's start-up and shut-down: the address from DHCP
// when the configuration gives none, the lease taken up by the next start,
// and the release at shut-down of a lease that was not kept.
#include <cstdio>

#include "startup/sock_ini.h"
#include "dhcp_fixture.h"
#include "support/child_process.h"

namespace dhcp_test {
namespace {

using namespace kiwa;

class DhcpStartUp : public DhcpClient {
 protected:
  // Two start-ups of the stack in one process, each ended by its shut-down,
  // on a wire whose server answers; what each found and sent, printed.
  kiwa_test::child_result two_runs(const char* config_name) {
    return kiwa_test::run_child([&] {
      for (int run = 1; run <= 2; ++run) {
        stack_reset();
        emu::machine_stop();
        prepare();
        serve(lease_terms{});
        sent.clear();
        no_config_file = 1;   // no address configured: it comes from the network
        std::snprintf(dhcp_config_name, sizeof dhcp_config_name, "%s", config_name);
        int code = sock_init(0, 0);
        std::printf("|run %d: code %d, address %08x, bootp %d dhcp %d rarp %d, in force %d;", run, code,
                    unsigned(my_ip_addr), bootp_on, dhcp_on, rarp_on, dhcp_lease_in_force);
        stack_shutdown();
        std::printf(" sent");
        for (uint8_t t : types()) std::printf(" %u", t);
        std::fflush(stdout);
      }
    });
  }
};

TEST_F(DhcpStartUp, TheAddressComesFromDhcpAndTheNextStartTakesUpTheLease) {
  auto r = two_runs(lease_file.c_str());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The second start takes up the saved lease: no method runs, nothing is
  // sent; the lease, kept, is not released at either shut-down.
  EXPECT_EQ(r.out,
            "Configuring through BOOTP..failed\r\nfailed\r\n"
            "Configuring through DHCP..okay\r\n"
            "|run 1: code 0, address 0a090032, bootp 1 dhcp 1 rarp 1, in force 0; sent 0 1 3"
            "|run 2: code 0, address 0a090032, bootp 0 dhcp 0 rarp 0, in force 1; sent");
}

TEST_F(DhcpStartUp, ALeaseThatCouldNotBeSavedIsReleasedAtShutDown) {
  auto r = two_runs((dir.path() + "/no-such-dir/K32DHCP.TMP").c_str());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string failed = "Writing " + dir.path() + "/no-such-dir/K32DHCP.TMP failed; ";
  EXPECT_NE(r.out.find(failed), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("|run 1: code 0, address 0a090032, bootp 1 dhcp 1 rarp 1, in force 0; sent 0 1 3 7"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("|run 2: code 0, address 0a090032, bootp 1 dhcp 1 rarp 1, in force 0; sent 0 1 3 7"),
            std::string::npos)
      << r.out;
}

TEST_F(DhcpStartUp, NoAnswerFailsTheStepAsTheToleranceSettingsSay) {
  struct row { int rarp_after; const char* out; };
  const row rows[] = {
      {1, "Configuring through BOOTP..failed\r\nfailed\r\nConfiguring through DHCP..failed\r\nConfiguring through RARP...failed\r\n|code 7"},   // RARP next
      {0, "Configuring through BOOTP..failed\r\nfailed\r\nConfiguring through DHCP..failed\r\n|code 6"},
  };
  for (const row& c : rows) {
    auto r = kiwa_test::run_child([&] {
      stack_reset();
      emu::machine_stop();
      prepare();
      no_config_file = 1;
      exit_on_init_error = 0;
      rarp_after_dhcp = c.rarp_after;
      dhcp_retries = 1;
      std::snprintf(dhcp_config_name, sizeof dhcp_config_name, "%s", lease_file.c_str());
      int code = sock_init(0, 0);
      std::printf("|code %d", code);
    });
    EXPECT_EQ(r.out.substr(0, std::string(c.out).size()), c.out) << r.out;
    EXPECT_NE(r.out.find(c.rarp_after ? "|code 7" : "|code 6"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace dhcp_test
