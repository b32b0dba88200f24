/*
 * Checks how level words become a syslog level, by calling the parser directly, and how SYSLOG
 * keys reach their variables, by starting the stack and injecting pairs into the configuration.
 */
#include "services/syslog.h"

#include <gtest/gtest.h>

#include <string>

#include "core/hostid.h"
#include "core/pcconfig.h"
#include "startup/sock_ini.h"

namespace kiwa {
namespace {

TEST(Syslog, Level) {
  // Among several words the highest number wins: crit (2) and info (6) give 6. The word all counts
  // when it stands alone, so "all,crit" gives 2.
  const struct { const char* value; int level; } cases[] = {
      {"DEBUG", 7}, {"warn", 4}, {"crit,info", 6}, {"emerg", 0}, {"nothing known", 0},
      {"all", 7}, {"ALL", 7}, {"all,crit", 2}, {"Error Alert", 3}, {"warning", 4},
      {"alert notice", 5},
  };
  for (const auto& c : cases) {
    // -1 is no level, so a call that sets nothing cannot pass for level 0.
    syslog_level = -1;
    syslog_cfg_level(c.value, int(std::string(c.value).size()));
    EXPECT_EQ(syslog_level, c.level) << c.value;
  }
  // only the first 99 characters count
  syslog_cfg_level((std::string(99, ' ') + "debug").c_str(), 104);
  EXPECT_EQ(syslog_level, 0);
  // 94 blanks and five letters fill the 99 exactly.
  syslog_cfg_level((std::string(94, ' ') + "debug").c_str(), 99);
  EXPECT_EQ(syslog_level, 7);
}

// The section is in the hook chain once the stack is up; other keys pass on.
TEST(Syslog, SectionThroughTheConfiguration) {
  EXPECT_EQ(syslog_port, 514);
  EXPECT_STREQ(syslog_host, "");
  no_config_file = 1;
  my_ip_addr = 0x0A000002;
  ASSERT_EQ(sock_init(0, 0), 0);
  const struct { const char* key; const char* value; } pairs[] = {
      {"SYSLOG.HOST", "loghost.kiwa.test"}, {"SYSLOG.PORT", "1514"},
      {"SYSLOG.FILE", "C:\\LOG\\KIWA.LOG"}, {"SYSLOG.LEVEL", "error"}, {"ARP.TIMEOUT", "9"},
  };
  for (const auto& p : pairs) cfg_inject_pair(cfg_main_table, p.key, p.value);
  EXPECT_STREQ(syslog_host, "loghost.kiwa.test");
  EXPECT_EQ(syslog_port, 1514);
  EXPECT_STREQ(syslog_file, "C:\\LOG\\KIWA.LOG");
  EXPECT_EQ(syslog_level, 3);
  EXPECT_EQ(syslog_cfg_hook("ARP.TIMEOUT", "9"), 1);  // handed down the chain
  EXPECT_EQ(syslog_cfg_hook("SYSLOG.NONE", "1"), 0);
  cfg_inject_pair(cfg_main_table, "SYSLOG.HOST", std::string(100, 'h').c_str());
  // Of the 100 characters 79 are kept.
  EXPECT_EQ(std::string(syslog_host), std::string(79, 'h'));
}

}  // namespace
}  // namespace kiwa
