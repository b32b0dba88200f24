// The start-up's address acquisition: BOOTP, then DHCP, then RARP, each
// falling back to the next as the tolerance settings say, and the code
// each outcome leaves.
#include <cstdio>
#include <string>

#include <tcp.h>

#include "address_wire.h"
#include "core/hostid.h"
#include "core/pcconfig.h"
#include "dhcp_fixture.h"
#include "services/pcbootp.h"
#include "services/pcdhcp.h"
#include "services/pcrarp.h"
#include "startup/sock_ini.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace address_test {
namespace {

using namespace kiwa;

// Calls sock_init once for each row of a table, in a child whose printed output is what the checks
// read. A row says which scripted servers answer and how the tolerance settings stand; the lambda
// puts these into the fixture's server hooks and the stack's globals, which has to happen before
// sock_init. The code and address are printed behind the start-up's own messages, where the parent
// looks for them.
constexpr uint32_t BOOTP_GIVES = ip4(10, 9, 0, 66);

class AddressStartUp : public AddressWire {
 protected:
  kiwa_test::temp_dir dir{"kiwa-addr-"};
};

struct row {
  bool bootp, dhcp, rarp;         // which servers answer
  int dhcp_after, rarp_after, code8, survive;
  int code;
  uint32_t address;
};

// bootp_configure itself prints one "failed" when nothing answers and the start-up adds another,
// so the word is expected twice here.
const char* const B_FAIL = "Configuring through BOOTP..failed\r\nfailed\r\n";
const char* const D_FAIL = "Configuring through DHCP..failed\r\n";
const char* const R_FAIL = "Configuring through RARP...failed\r\n";
const char* const NONE = "All attempt (config-file/DHCP/BOOTP/RARP) to get a IP-address failed.";

std::string cat3(const char* a, const char* b = "", const char* c = "", const char* d = "") {
  return std::string(a) + b + c + d;
}

TEST_F(AddressStartUp, EachMethodAndItsFallBacksGiveTheirCode) {
  const uint32_t DHCP_GIVES = dhcp_test::OFFERED;
  // In the third row BOOTP is silent and dhcp_after is 0, so DHCP is not tried although its server
  // would answer, and the code is 5. With all three servers silent the code is 7, or 8 once code8
  // or survive is set.
  const row rows[] = {
      {true, true, true, 1, 1, 0, 0, 0, BOOTP_GIVES},
      {false, true, true, 1, 1, 0, 0, 0, DHCP_GIVES},
      {false, true, true, 0, 1, 0, 0, 5, 0},
      {false, false, true, 1, 0, 0, 0, 6, 0},
      {false, false, true, 1, 1, 0, 0, 0, GIVEN},
      {false, false, true, 0, 1, 0, 1, 8, 0},   // survives 5, no address: 8
      {false, false, false, 1, 1, 0, 0, 7, 0},
      {false, false, false, 1, 1, 1, 0, 8, 0},
      {false, false, false, 1, 1, 0, 1, 8, 0},
      {false, false, false, 1, 1, 1, 1, 8, 0},
  };
  // Paired with rows by index: both arrays must keep the same order and length.
  const std::string expected_out[] = {
      "Configuring through BOOTP..okay\r\n",
      cat3(B_FAIL, "Configuring through DHCP..okay\r\n"),
      cat3(B_FAIL, ""),
      cat3(B_FAIL, D_FAIL, ""),
      cat3(B_FAIL, D_FAIL, "Configuring through RARP..."),
      cat3(B_FAIL, NONE),
      cat3(B_FAIL, D_FAIL, R_FAIL, ""),
      cat3(B_FAIL, D_FAIL, R_FAIL, ""),
      cat3(B_FAIL, D_FAIL, R_FAIL, NONE),
      cat3(B_FAIL, D_FAIL, R_FAIL, NONE),
  };
  std::string lease = dir.file("K32DHCP.TMP");
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    const row& c = rows[i];
    auto r = kiwa_test::run_child([&] {
      stack_reset();
      emu::machine_stop();
      prepare();
      // The client holds no address yet and the one it is given differs by row, so replies go to
      // the broadcast address, not to the fixture's default.
      reply_ip = 0xFFFFFFFFu;
      dhcp_server = [&c](const kiwa_test::sent_dhcp& d) -> std::vector<bytes> {
        // A request without a DHCP message type is plain BOOTP; both protocols arrive at this one
        // hook.
        if (d.type() == 0) {
          if (!c.bootp) return {};
          kiwa_test::dhcp_fields f;
          f.xid = d.xid;
          f.yiaddr = BOOTP_GIVES;
          f.chaddr.assign(d.chaddr.begin(), d.chaddr.begin() + 6);
          f.options = {kiwa_test::DHCP_END};
          return {kiwa_test::dhcp_message(f)};
        }
        if (!c.dhcp) return {};
        return dhcp_test::plain_server(d, dhcp_test::lease_terms{});
      };
      if (c.rarp) rarp_server = [](const sent_rarp&) { return std::vector<bytes>{rarp_reply(GIVEN)}; };
      no_config_file = 1;
      exit_on_init_error = 0;
      dhcp_after_bootp = c.dhcp_after;
      rarp_after_dhcp = c.rarp_after;
      rarp_fail_code8 = c.code8;
      survive_init_errors = c.survive;
      bootp_timeout = 2;
      dhcp_retries = 2;
      dhcp_timeout = 2;
      std::snprintf(dhcp_config_name, sizeof dhcp_config_name, "%s", lease.c_str());
      int code = sock_init(0, 0);
      std::printf("|code %d address %08x", code, unsigned(my_ip_addr));
      std::fflush(stdout);
      // The rows share one lease path, so a file left behind could reach the next row's DHCP.
      std::remove(lease.c_str());
    });
    const std::string& want = expected_out[i];
    EXPECT_EQ(r.out.substr(0, want.size()), want) << i << ": " << r.out;
    char tail[40];
    std::snprintf(tail, sizeof tail, "|code %d address %08x", c.code, unsigned(c.address));
    EXPECT_NE(r.out.find(tail), std::string::npos) << i << ": " << r.out;
  }
}

}  // namespace
}  // namespace address_test
