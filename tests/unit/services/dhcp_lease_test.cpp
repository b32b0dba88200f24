// The lease over time: its timers, renewal at T1 and rebinding at T2, a
// NAK'd renewal, the lease kept in the transient file and taken up by the
// next run, the release at shut-down, and the settings around them.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/misc.h"
#include "core/netaddr.h"
#include "dhcp_fixture.h"
#include "services/syslog.h"
#include "transport/pctcp.h"

namespace dhcp_test {
namespace {

using namespace kiwa;
constexpr uint32_t NEVER = DHCP_NEVER;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

// --- Timers ------------------------------------------------------------------

struct timer_case {
  const char* what;
  uint32_t wall;                  // time of day when the exchange starts
  uint32_t lease, t1, t2;         // as the server sends them (t1/t2 0: not sent)
  int64_t end, renew, rebind;     // after the binding; -1: never
  bool option51;                  // the REQUEST asks for the lease
};

const timer_case timer_cases[] = {
    {"3600 s: T1 and T2 derived", WALL, 3600, 0, 0, 3600, 1800, 3150, true},
    {"T1 equal to T2: T2 10 s later", WALL, 3600, 100, 100, 3600, 100, 110, true},
    {"a lease of 0 is infinite", WALL, 0, 0, 0, -1, -1, -1, false},
    {"a lease of all ones is infinite", WALL, 0xFFFFFFFFu, 0, 0, -1, -1, -1, false},
    {"all ones with T1 and T2 given", WALL, 0xFFFFFFFFu, 600, 900, -1, 600, 900, false},
    {"a lease reaching past 2^32 s never ends", 0xFFFFFF00u, 3600, 100, 0, -1, 100, -1, true},
    {"7/8 of a long lease without overflow", WALL, 0x80000000u, 0, 0, 0x80000000, 0x40000000, 1879048192, true},
};

TEST_F(DhcpClient, TimersOfTheLease) {
  for (const timer_case& c : timer_cases) {
    restart();
    emu::clock_set_wall(c.wall, 0);
    lease_terms t;
    t.lease = c.lease;
    t.t1 = c.t1;
    t.t2 = c.t2;
    serve(t);
    dhcp_trace = 1;
    kiwa_test::output_capture out;
    ASSERT_EQ(dhcp_configure(), 1) << c.what;
    uint32_t bound = dhcp_time_now();
    auto at = [&](int64_t d) { return d < 0 ? NEVER : uint32_t(bound + d); };
    EXPECT_EQ(dhcp_lease_end, at(c.end)) << c.what;
    EXPECT_EQ(dhcp_t1_time, at(c.renew)) << c.what;
    EXPECT_EQ(dhcp_t2_time, at(c.rebind)) << c.what;
    const sent_dhcp request = of_type(DHCP_REQUEST).at(0);
    EXPECT_EQ(request.find(51) != nullptr, c.option51) << c.what;
    EXPECT_EQ(out.contains("Infinite lease!!\n"), c.lease == 0 || c.lease == 0xFFFFFFFFu) << c.what;
  }
}

// --- Renewal and rebinding ------------------------------------------------------

// A lease of two minutes renewed after 10 s and rebound after 20 s.
lease_terms short_terms() {
  lease_terms t;
  t.lease = 120;
  t.t1 = 10;
  t.t2 = 20;
  return t;
}

TEST_F(DhcpClient, RenewsAtT1AndRebindsAtT2) {
  serve(short_terms());
  dhcp_bcast = 0;   // only rebinding switches the broadcast flag on
  ASSERT_EQ(dhcp_configure(), 1);
  double bound = now();
  sent.clear();
  sent_at.clear();
  run_for(12);
  // At T1: a REQUEST without server identifier and requested address, the
  // address in ciaddr; the ACK binds again and re-arms the timers.
  ASSERT_EQ(types(), (std::vector<uint8_t>{DHCP_REQUEST}));
  EXPECT_NEAR(sent_at[0] - bound, 10, 1.0);
  EXPECT_EQ(sent[0].ciaddr, OFFERED);
  EXPECT_EQ(sent[0].find(50), nullptr);
  EXPECT_EQ(sent[0].find(54), nullptr);
  EXPECT_EQ(sent[0].flags, 0);
  EXPECT_EQ(dhcp_state_name(), std::string("BOUND"));

  // The server goes away: one REQUEST at T1 and none after it while
  // RENEWING; back before T2, it answers the one REQUEST of T2.
  sent.clear();
  sent_at.clear();
  const double t1 = dhcp_t1_time - double(WALL), t2 = dhcp_t2_time - double(WALL);
  EXPECT_EQ(dhcp_t2_time - dhcp_t1_time, 10u);
  auto keep = server;
  server = nullptr;
  run_for(t1 + 5 - now());
  server = keep;
  run_for(t2 + 5 - now());
  ASSERT_EQ(types(), (std::vector<uint8_t>{DHCP_REQUEST, DHCP_REQUEST}));
  EXPECT_NEAR(sent_at[0], t1, 1.0);
  EXPECT_NEAR(sent_at[1], t2, 1.0);
  EXPECT_EQ(sent[1].flags, 0x8000) << "rebinding broadcasts";
  EXPECT_EQ(dhcp_state_name(), std::string("BOUND"));
  EXPECT_EQ(my_ip_addr, OFFERED);

  // Rebinding unanswered sends that one REQUEST and waits.
  sent.clear();
  server = nullptr;
  run_for(60);
  EXPECT_EQ(types(), (std::vector<uint8_t>{DHCP_REQUEST, DHCP_REQUEST}));
  EXPECT_EQ(dhcp_state_name(), std::string("REBINDING"));
}

TEST_F(DhcpClient, NakedRenewalGivesUpTheLeaseAndANewAddressFollows) {
  const lease_terms t = short_terms();
  serve(t);
  ASSERT_EQ(dhcp_configure(), 1);
  ASSERT_TRUE(exists(lease_file));
  lease_terms moved = t;
  moved.address = OTHER;
  server = [&](const sent_dhcp& d) -> std::vector<bytes> {
    if (d.type() == DHCP_REQUEST && d.ciaddr == OFFERED) return {reply_to(d, DHCP_NAK, t)};
    return plain_server(d, moved);
  };
  sent.clear();
  run_for(11);
  EXPECT_EQ(my_ip_addr, 0u);
  EXPECT_FALSE(exists(lease_file)) << "the next run would take up the refused lease";
  run_for(8);
  EXPECT_EQ(types(), (std::vector<uint8_t>{DHCP_REQUEST, DHCP_DISCOVER, DHCP_REQUEST}));
  EXPECT_EQ(my_ip_addr, OTHER);
  EXPECT_EQ(dhcp_state_name(), std::string("BOUND"));
  // Bound after start-up and not saved: released at shut-down.
  dhcp_release(0);
  ASSERT_EQ(of_type(DHCP_RELEASE).size(), 1u);
  EXPECT_EQ(of_type(DHCP_RELEASE)[0].ciaddr, OTHER);
}

// --- The lease from one run to the next --------------------------------------------

class DhcpLease : public DhcpClient {
 public:
  // A run that binds a lease of 3600 s (T1 1800, T2 3150) and saves it;
  // the time of the binding.
  uint32_t bind_and_save() {
    lease_terms t;
    serve(t);
    EXPECT_EQ(dhcp_configure(), 1);
    EXPECT_EQ(dhcp_lease_saved, 1);
    return dhcp_time_now();
  }
  // The next run, that many seconds after the binding.
  // (Half a second in: the time of day comes from the BIOS tick, whose
  // reading may fall a fraction short of the wall clock's.)
  void next_run(uint32_t bound, uint32_t age) {
    restart();
    emu::clock_set_wall(bound + age, 500000);
  }
};

TEST_F(DhcpLease, TheNextRunTakesItUpByItsAge) {
  struct row { uint32_t age; int result; const char* state; uint32_t lease; int requests; uint16_t flags; };
  const row rows[] = {
      {600, 1, "BOUND", 3000, 0, 0},
      {2000, 1, "RENEWING", 1600, 1, 0x8000},
      {3200, 1, "REBINDING", 400, 1, 0x8000},
      {3600, 0, "INIT", 0, 0, 0},
      {5000, 0, "INIT", 10, 0, 0},
  };
  uint32_t bound = bind_and_save();
  for (const row& r : rows) {
    next_run(bound, r.age);
    server = nullptr;
    EXPECT_EQ(dhcp_resume(), r.result) << r.age;
    EXPECT_EQ(dhcp_state_name(), std::string(r.state)) << r.age;
    EXPECT_EQ(dhcp_lease, r.lease) << r.age;
    auto requests = of_type(DHCP_REQUEST);
    EXPECT_EQ(int(requests.size()), r.requests) << r.age;
    if (!requests.empty()) {
      EXPECT_EQ(requests[0].ciaddr, OFFERED) << r.age;
      EXPECT_EQ(requests[0].flags, r.flags) << r.age;
    }
    EXPECT_EQ(my_ip_addr, OFFERED) << r.age << ": the reloaded values stay";
    EXPECT_EQ(dhcp_lease_in_force, r.result) << r.age;
    EXPECT_TRUE(of_type(DHCP_DISCOVER).empty()) << r.age;
  }
}

TEST_F(DhcpLease, AResumedRunAnswersAndRenewsThroughTheDaemon) {
  uint32_t bound = bind_and_save();
  next_run(bound, 2000);
  lease_terms t;
  serve(t);
  ASSERT_EQ(dhcp_resume(), 1);
  EXPECT_EQ(dhcp_state_name(), std::string("RENEWING"));
  run_for(3);
  EXPECT_EQ(dhcp_state_name(), std::string("BOUND")) << "the resumed REQUEST's ACK was not taken";
  // T1 of the renewed lease: a REQUEST again, from the daemon.
  sent.clear();
  uint32_t t1 = dhcp_t1_time;
  run_for(double(t1 - dhcp_time_now()) + 2);
  EXPECT_EQ(types(), (std::vector<uint8_t>{DHCP_REQUEST}));
  EXPECT_EQ(dhcp_state_name(), std::string("BOUND"));
}

TEST_F(DhcpLease, FileLinesAndTheBlocksOfLaterSaves) {
  uint32_t bound = bind_and_save();
  std::string text = read_file(lease_file);
  EXPECT_EQ(text.rfind("#\r\n# GENERATED FILE. DO NOT EDIT!\r\n#\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("DHCP.LEASE    = " + std::to_string(bound + 3600)), std::string::npos) << text;
  EXPECT_NE(text.find("DHCP.RENEW    = " + std::to_string(bound + 1800)), std::string::npos) << text;
  EXPECT_NE(text.find("DHCP.REBIND   = " + std::to_string(bound + 3150)), std::string::npos) << text;
  EXPECT_NE(text.find("DHCP.MY_IP    = 10.9.0.50            # assigned ip-address\r\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("DHCP.NAMESERV = 10.9.0.53            # assigned nameserver\r\n"), std::string::npos);
  EXPECT_EQ(text.find("DHCP.LOGHOST"), std::string::npos) << "no log host was given";
  for (size_t i = 0; (i = text.find('\n', i)) != std::string::npos; ++i)
    ASSERT_EQ(text[i - 1], '\r') << "a line without CR";
  struct stat st{};
  ASSERT_EQ(stat(lease_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second save appends a block without the header; reading both, the
  // later values win and both name servers are listed.
  my_ip_addr = OTHER;
  dhcp_saved_nameserver = ip4(10, 9, 0, 54);
  ASSERT_EQ(dhcp_save_lease(), 1);
  text = read_file(lease_file);
  EXPECT_EQ(text.find("GENERATED"), text.rfind("GENERATED"));
  next_run(bound, 600);
  ASSERT_EQ(dhcp_resume(), 1);
  EXPECT_EQ(my_ip_addr, OTHER);
  ASSERT_EQ(nameserver_count, 2);
  EXPECT_EQ(nameserver_list[0], DNS1);
  EXPECT_EQ(nameserver_list[1], ip4(10, 9, 0, 54));
  EXPECT_EQ(get_dhcp_server(), SERVER);
  ASSERT_EQ(gateway_count, 1);
  EXPECT_EQ(gateway_table[0].gateway, ROUTER);
}

TEST_F(DhcpLease, NamesReadBackExactly) {
  lease_terms t;
  t.extra = kiwa_test::cat({kiwa_test::dhcp_option_text(12, "\"my \"pc\" #1; x"),
                            kiwa_test::dhcp_option_text(15, "\"\"d o;m#\"x\""),
                            kiwa_test::dhcp_option_addr(7, ip4(10, 9, 0, 9))});
  serve(t);
  std::snprintf(syslog_host, sizeof syslog_host, "%s", "log \"host\" ;#");
  ASSERT_EQ(dhcp_configure(), 1);
  ASSERT_STREQ(host_name, "\"my \"pc\" #1; x");
  uint32_t bound = dhcp_time_now();
  next_run(bound, 60);
  ASSERT_EQ(dhcp_resume(), 1);
  EXPECT_STREQ(host_name, "\"my \"pc\" #1; x");
  EXPECT_STREQ(domain_name, "\"\"d o;m#\"x\"");
  EXPECT_STREQ(syslog_host, "log \"host\" ;#");

  // Control bytes from a server never reach the file: a name ends at the first.
  restart();
  lease_terms crlf;
  crlf.extra = kiwa_test::cat({kiwa_test::dhcp_option_text(12, "pc\r\nDHCP.MY_IP = 6.6.6.6"),
                               kiwa_test::dhcp_option_text(15, "lan\rx")});
  serve(crlf);
  ASSERT_EQ(dhcp_configure(), 1);
  EXPECT_EQ(read_file(lease_file).find("6.6.6.6"), std::string::npos);
  next_run(dhcp_time_now(), 60);
  ASSERT_EQ(dhcp_resume(), 1);
  EXPECT_STREQ(host_name, "pc");
  EXPECT_STREQ(domain_name, "lan");
  EXPECT_EQ(my_ip_addr, OFFERED);
}

TEST_F(DhcpLease, AFileNoOneElseCouldHaveChangedOnly) {
  // Reading: a link, another user's file and one others may write to are
  // not taken up, each with the reason.
  uint32_t bound = bind_and_save();
  const std::string saved = read_file(lease_file);
  const std::string elsewhere = dir.file("elsewhere");
  struct row { const char* what; std::function<bool()> make; const char* reason; };
  const row rows[] = {
      {"a link", [&] {
         std::ofstream(elsewhere, std::ios::binary) << saved;
         chmod(elsewhere.c_str(), 0600);
         unlink(lease_file.c_str());
         return symlink(elsewhere.c_str(), lease_file.c_str()) == 0;
       }, "it is a link"},
      {"writable by others", [&] {
         unlink(lease_file.c_str());
         std::ofstream(lease_file, std::ios::binary) << saved;
         return chmod(lease_file.c_str(), 0666) == 0;
       }, "others may write to it"},
      {"another user's", [&] {
         unlink(lease_file.c_str());
         std::ofstream(lease_file, std::ios::binary) << saved;
         chmod(lease_file.c_str(), 0600);
         return chown(lease_file.c_str(), 4321, 4321) == 0;   // as root only
       }, "another user owns it"},
  };
  for (const row& r : rows) {
    next_run(bound, 60);
    if (!r.make()) {
      EXPECT_NE(geteuid(), 0u) << r.what;
      continue;
    }
    kiwa_test::output_capture out;
    EXPECT_EQ(dhcp_resume(), 0) << r.what;
    EXPECT_EQ(my_ip_addr, 0u) << r.what;
    EXPECT_EQ(out.text(), "DHCP: `" + lease_file + "' not used: " + r.reason + "\n") << r.what;
  }
}

TEST_F(DhcpLease, NeverAppendedToAFileNoOneElseCouldHaveChanged) {
  // The file is erased when the run starts; what is put in its place
  // before the lease is saved is not written to, and the lease is released
  // at shut-down as one not saved.
  const std::string target = dir.write("target", "untouched\n");
  struct row { const char* what; std::function<void()> plant; const char* reason; };
  const row rows[] = {
      {"a link", [&] { symlink(target.c_str(), lease_file.c_str()); }, "it is a link"},
      {"writable by others", [&] {
         std::ofstream(lease_file) << "# planted\n";
         chmod(lease_file.c_str(), 0666);
       }, "others may write to it"},
  };
  for (const row& r : rows) {
    restart();
    lease_terms t;
    server = [&](const sent_dhcp& d) {
      if (d.type() == DHCP_REQUEST) r.plant();
      return plain_server(d, t);
    };
    kiwa_test::output_capture out;
    ASSERT_EQ(dhcp_configure(), 1) << r.what;
    EXPECT_EQ(dhcp_lease_saved, 0) << r.what;
    EXPECT_NE(out.text().find("DHCP: `" + lease_file + "' not used: " + r.reason + "\n"), std::string::npos)
        << r.what << ": " << out.text();
    EXPECT_EQ(read_file(target), "untouched\n") << r.what;
    if (std::string(r.what) != "a link") {
      EXPECT_EQ(read_file(lease_file), "# planted\n") << r.what;
    }
    dhcp_release(0);
    EXPECT_EQ(of_type(DHCP_RELEASE).size(), 1u) << r.what;
    unlink(lease_file.c_str());
  }
}

TEST_F(DhcpLease, AReadOnlyFileOfTheUsersOwnIsMadeWritable) {
  std::ofstream(lease_file) << "# kept\n";
  chmod(lease_file.c_str(), 0400);
  my_ip_addr = OFFERED;
  ASSERT_EQ(dhcp_save_lease(), 1);
  std::string text = read_file(lease_file);
  EXPECT_EQ(text.rfind("# kept\n# This file saved at ", 0), 0u) << text;
}

TEST_F(DhcpLease, ADamagedFileHoldsNoLease) {
  std::ofstream(lease_file) << "DHCP.MY_IP = \"10.9.0.50\nDHCP.NETMASK = 255.255.255.0\n";
  chmod(lease_file.c_str(), 0600);
  kiwa_test::output_capture out;
  EXPECT_EQ(dhcp_resume(), 0);
  EXPECT_EQ(out.text(), lease_file + " (1): Missing right \" in quoted string: `10.9.0.50'\n");
  EXPECT_EQ(dhcp_lease_in_force, 0);
}

TEST_F(DhcpLease, WithoutAFileNothingIsTakenUp) {
  dhcp_trace = 1;
  kiwa_test::output_capture out;
  EXPECT_EQ(dhcp_resume(), 0);
  EXPECT_EQ(out.text(), "`" + lease_file + "' not found\n");
}

TEST_F(DhcpLease, ReleasedAtShutDownWhenNotKeptForTheNextRun) {
  struct row { const char* what; std::function<void(DhcpLease&)> before; int force; bool release; };
  const row rows[] = {
      {"saved, an hour left", [](DhcpLease&) {}, 0, false},
      {"saved, 20 s left", [](DhcpLease&) { emu::clock_advance_ms(3580 * 1000); }, 0, false},
      {"saved, 5 s left", [](DhcpLease&) { emu::clock_advance_ms(3595 * 1000); }, 0, true},
      {"saved, its end passed", [](DhcpLease&) { emu::clock_advance_ms(3700 * 1000); }, 0, false},
      {"not saved", [](DhcpLease&) { dhcp_lease_saved = 0; }, 0, true},
      {"forced", [](DhcpLease&) {}, 1, true},
      {"taken up from the file, never bound here",
       [](DhcpLease& t) {
         uint32_t bound = dhcp_time_now();
         t.next_run(bound, 3595);
         EXPECT_EQ(dhcp_resume(), 1);
       },
       0, false},
  };
  for (const row& r : rows) {
    restart();
    bind_and_save();
    r.before(*this);
    sent.clear();
    dhcp_release(r.force);
    EXPECT_EQ(of_type(DHCP_RELEASE).size(), r.release ? 1u : 0u) << r.what;
    EXPECT_EQ(dhcp_sock, nullptr) << r.what;
  }
}

TEST_F(DhcpLease, TheApplicationsHookKeepsTheLease) {
  static dhcp_saved_config kept;
  static int saves, erases;
  saves = erases = 0;
  std::memset(&kept, 0, sizeof kept);
  auto hook = [](int mode, dhcp_saved_config* c) -> int {
    if (mode == DHCP_HOOK_WRITE) {
      kept = *c;
      ++saves;
      return 1;
    }
    if (mode == DHCP_HOOK_ERASE) {
      ++erases;
      return 1;
    }
    if (!kept.my_ip) return 0;
    *c = kept;
    return 1;
  };
  dhcp_set_config_hook(hook);
  uint32_t bound = bind_and_save();
  EXPECT_EQ(erases, 1);
  EXPECT_EQ(saves, 1);
  EXPECT_FALSE(exists(lease_file));
  EXPECT_EQ(kept.my_ip, OFFERED);
  EXPECT_EQ(kept.lease_end, bound + 3600);
  EXPECT_EQ(kept.renew_time, bound + 1800);
  next_run(bound, 2000);
  dhcp_set_config_hook(hook);
  ASSERT_EQ(dhcp_resume(), 1);
  EXPECT_EQ(dhcp_state_name(), std::string("RENEWING"));
  EXPECT_EQ(my_ip_addr, OFFERED);
  EXPECT_EQ(get_dhcp_server(), SERVER);
}

// --- Settings -----------------------------------------------------------------

TEST_F(DhcpClient, RequestListAndUserClass) {
  struct row { std::vector<std::pair<const char*, const char*>> keys; bytes list; bytes user_class; };
  const row rows[] = {
      {{{"DHCP.REQ_LIST", "1,3,6"}}, {1, 3, 6}, {}},
      {{{"DHCP.REQ_LIST", "1, 3\t6"}, {"DHCP.REQ_LIST", "7"}}, {1, 3, 6}, {}},
      {{{"DHCP.REQ_LIST", "0,1,3"}}, {}, {}},
      {{{"DHCP.USERCLASS", "abc,de"}}, {1, 3, 6, 8, 9, 12, 15, 23, 26, 35, 36, 37, 7, 44, 46, 47, 66, 67},
       {3, 'a', 'b', 'c', 2, 'd', 'e'}},
      {{{"DHCP.USERCLASS", "a,,b"}, {"DHCP.USERCLASS", "zz"}},
       {1, 3, 6, 8, 9, 12, 15, 23, 26, 35, 36, 37, 7, 44, 46, 47, 66, 67}, {1, 'a', 0, 1, 'b'}},
  };
  for (const row& r : rows) {
    restart();
    dhcp_cfg_init();
    for (const auto& [k, v] : r.keys) cfg_inject_pair(cfg_main_table, k, v);
    serve(lease_terms{});
    ASSERT_EQ(dhcp_configure(), 1);
    const sent_dhcp discover = of_type(DHCP_DISCOVER).at(0), request = of_type(DHCP_REQUEST).at(0);
    const bytes* list = discover.find(55);
    EXPECT_EQ(list ? *list : bytes{}, r.list) << r.keys[0].second;
    const bytes* uc = request.find(77);
    EXPECT_EQ(uc ? *uc : bytes{}, r.user_class) << r.keys[0].second;
  }
}

TEST_F(DhcpClient, AUserClassLongerThanOneOptionIsCut) {
  // Five items of 50 characters fill the option's 255 bytes; a sixth of 3
  // characters does not fit any more.
  std::string items;
  for (int i = 0; i < 5; ++i) items += std::string(50, char('a' + i)) + ",";
  items += "xyz";
  dhcp_cfg_userclass(items.c_str(), int(items.size()));
  serve(lease_terms{});
  ASSERT_EQ(dhcp_configure(), 1);
  const sent_dhcp request = of_type(DHCP_REQUEST).at(0);
  const bytes* uc = request.find(77);
  ASSERT_NE(uc, nullptr);
  EXPECT_EQ(uc->size(), 255u);
  EXPECT_EQ((*uc)[255 - 51], 50);
  EXPECT_EQ((*uc)[254], 'e');
  EXPECT_LE(request.udp.data.size(), DHCP_MSG_SIZE);
  EXPECT_NE(request.find(60), nullptr) << "the vendor class fell off";
}

TEST_F(DhcpClient, TheFileIsNamedByTheSettingOrLivesInTemp) {
  dhcp_config_name[0] = '\0';
  setenv("TEMP", "C:\\TMP", 1);
  EXPECT_STREQ(dhcp_tmp_file_name(), "C:\\TMP\\K32DHCP.TMP");
  setenv("TEMP", dir.path().c_str(), 1);
  serve(lease_terms{});
  ASSERT_EQ(dhcp_configure(), 1);
  EXPECT_TRUE(exists(dir.path() + "/K32DHCP.TMP"));
  dhcp_cfg_init();
  cfg_inject_pair(cfg_main_table, "DHCP.CONFIG", "C:\\ELSEWHERE\\LEASE.TXT");
  EXPECT_STREQ(dhcp_tmp_file_name(), "C:\\ELSEWHERE\\LEASE.TXT");
}

}  // namespace
}  // namespace dhcp_test
