// The application's resolver state: what res_init takes from the stack's
// settings and from the resolver options, and the BIND. section.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/bounded.h"
#include "core/hostid.h"
#include "core/pcconfig.h"
#include "core/strings.h"
#include "resolver/res_init.h"
#include "startup/cfgkeys.h"
#include "startup/sock_ini.h"
#include "support/link_wire.h"

namespace kiwa {
namespace {

// The first part lands in the top byte, so the value is in host order: ip4(10, 0, 0, 2) is
// 0x0A000002.
constexpr uint32_t ip4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return a << 24 | b << 16 | c << 8 | d;
}

class ResInit : public ::testing::Test {
 protected:
  void SetUp() override {
    // A RES_OPTIONS left in the tester's shell would change ndots, the debug bit and the printed
    // texts, so it has to go before any resolver set-up runs.
    unsetenv("RES_OPTIONS");
    ASSERT_TRUE(kiwa_test::install_wire_driver(kiwa_test::wire_settings()));
    no_config_file = 1;
    my_ip_addr = ip4(10, 0, 0, 2);
    kiwa_test::output_capture quiet;
    ASSERT_EQ(sock_init(0, 0), 0);
  }
  void TearDown() override { unsetenv("RES_OPTIONS"); }
  void servers(int n) {
    nameserver_count = 0;
    for (int i = 1; i <= n; ++i)
      ip_list_add(&nameserver_count, MAX_NAMESERVERS, nameserver_list, ip4(10, 0, 0, unsigned(100 + i)));
  }
  // A read-only alias of the global; a test that changes the state has to write to
  // app_resolver_state itself.
  const resolver_state& s = app_resolver_state;
};

// The slots hold network order, so the address is turned round before it is compared with an ip4()
// value.
uint32_t addr_of(const res_server_addr& a) { return host32(a.addr); }

TEST_F(ResInit, ServerSlots) {
  struct {
    int configured;
    int nscount;
  } cases[] = {{0, 0}, {2, 2}, {5, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    servers(c.configured);
    EXPECT_EQ(res_init(), 0);
    EXPECT_EQ(s.nscount, c.nscount);
    for (int i = 0; i < RES_MAXNS; ++i) {
      EXPECT_EQ(s.nsaddr_list[i].family, 2);
      EXPECT_EQ(host16(s.nsaddr_list[i].port), 53);
      EXPECT_EQ(addr_of(s.nsaddr_list[i]), i < c.nscount ? ip4(10, 0, 0, unsigned(101 + i)) : ip4(127, 0, 0, 1));
    }
  }
}

// The first call fills in defaults; a second call on initialised state must leave changed values
// and the id alone.
TEST_F(ResInit, FirstFillingAndKeptValues) {
  EXPECT_EQ(res_init(), 0);
  EXPECT_EQ(s.retrans, 5);
  EXPECT_EQ(s.retry, 4);
  EXPECT_EQ(s.options, RES_DEFAULT | RES_INIT);
  EXPECT_EQ(s.ndots, 1);
  // This compares pointers, not texts: the search list's first entry is the defdname buffer
  // itself, and a null pointer ends the list.
  EXPECT_EQ(s.dnsrch[0], s.defdname);
  EXPECT_EQ(s.dnsrch[1], nullptr);
  const uint16_t id = s.id;
  app_resolver_state.retrans = 7;
  app_resolver_state.ndots = 4;
  app_resolver_state.nsort = 9;
  EXPECT_EQ(res_init(), 0);
  EXPECT_EQ(s.retrans, 7);
  EXPECT_EQ(s.ndots, 4) << "once initialised, ndots comes only from the options";
  EXPECT_EQ(s.nsort, 9) << "the high half of the byte is kept";
  EXPECT_EQ(s.id, id);
}

TEST_F(ResInit, DefaultDomain) {
  struct {
    const char* host;
    const char* domain;
    const char* defdname;
  } cases[] = {
      {"station", "lab.example", "lab.example"},
      {"station", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    str_copy_bounded(host_name, c.host, sizeof host_name);
    set_domain_name(c.domain, 80);
    // Unlike retrans or ndots, the domain is taken afresh on each call, so the state needs no
    // reset between cases.
    res_init();
    EXPECT_STREQ(s.defdname, c.defdname);
  }
  // With no host name the host's full name is localhost.localdomain.
  host_name[0] = '\0';
  set_domain_name("", 80);
  res_init();
  EXPECT_STREQ(s.defdname, "localdomain");
}

// What res_init writes through print_hook.
std::string res_init_texts() {
  // The capture is made anew for each call, so the returned text holds nothing from an earlier
  // res_init.
  kiwa_test::output_capture out;
  res_init();
  return out.text();
}

TEST_F(ResInit, OptionsAndTheirTexts) {
  servers(2);
  // The environment beats the key (3, not 7), a later ndots beats an earlier one, and 20, -1 and
  // 17x all end as 15. Words are handled left to right: "ndots:20 debug" prints no ndots line
  // because debug is still off when ndots is read.
  struct {
    const char* env;
    const char* key;
    int ndots;
    bool debug;
    const char* out;
  } cases[] = {
      {"ndots:20 debug", nullptr, 15, true,
       ";; res_setoptions(\"ndots:20 debug\", \"env\")..\n;;\tdebug\n"},
      {"debug ndots:3", nullptr, 3, true,
       ";; res_setoptions(\"debug ndots:3\", \"env\")..\n;;\tdebug\n;;\tndots=3\n"},
      {"ndots:3", "ndots:7", 3, false, ""},
      {nullptr, "ndots:7  other\tndots:-1", 15, false, ""},
      {nullptr, "  ndots:17x", 15, false, ""},
      {nullptr, nullptr, 1, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : c.key ? c.key : "none");
    // Without a blank state the ndots of the previous case would be kept by a case that has no
    // options.
    app_resolver_state = resolver_state{};
    if (c.env)
      setenv("RES_OPTIONS", c.env, 1);
    else
      unsetenv("RES_OPTIONS");
    // Drops the key text of the previous case, so it must come before the next injection.
    res_exit();
    if (c.key) cfg_inject_pair(cfg_main_table, "BIND.RES_OPTIONS", c.key);
    EXPECT_EQ(res_init_texts(), c.out);
    EXPECT_EQ(int(s.ndots), c.ndots);
    EXPECT_EQ((s.options & RES_DEBUG) != 0, c.debug);
  }
  // With the debug bit set beforehand the servers are listed too.
  app_resolver_state.options |= RES_DEBUG;
  EXPECT_EQ(res_init_texts(), "Nameserv #1: 10.0.0.101 (53)\nNameserv #2: 10.0.0.102 (53)\n");
  // With the bit already set the heading ends in three dots; when the debug word itself switches
  // it on, as in the table, it ends in two.
  setenv("RES_OPTIONS", "ndots:2", 1);
  EXPECT_EQ(res_init_texts(),
            "Nameserv #1: 10.0.0.101 (53)\nNameserv #2: 10.0.0.102 (53)\n"
            ";; res_setoptions(\"ndots:2\", \"env\")...\n;;\tndots=2\n");
}

TEST_F(ResInit, TheBindSection) {
  cfg_inject_pair(cfg_main_table, "BIND.HOSTALIASES", "/etc/aliases");
  ASSERT_NE(bind_hostaliases, nullptr);
  EXPECT_STREQ(bind_hostaliases, "/etc/aliases");
  cfg_inject_pair(cfg_main_table, "BIND.RES_OPTIONS", "debug");
  ASSERT_NE(bind_res_options, nullptr);
  bool in_list = false;
  // Both the function and its order number must match in the same row.
  for (const exit_list_entry& row : exit_list) in_list = in_list || (row.fn == res_exit && row.order == 200);
  EXPECT_TRUE(in_list);
  res_exit();
  EXPECT_EQ(bind_hostaliases, nullptr);
  EXPECT_EQ(bind_res_options, nullptr);
}

}  // namespace
}  // namespace kiwa
