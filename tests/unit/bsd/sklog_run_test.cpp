// A program's run with the socket debug log on as an application turns it
// on: the debugger first, the log's device in the configuration, the stack
// started by the first BSD call, the log's report in the exit list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bsd_fixture.h"
#include "core/fortify.h"
#include "core/pcconfig.h"
#include "diag/bsddbug.h"
#include "dumps/pcdbug_dump.h"
#include "startup/sock_ini.h"
#include "support/sklog_capture.h"
#include "support/temp_dir.h"

namespace kiwa {
namespace {

using namespace kiwa_test;

class SkLogRun : public bsd_fixture {
 protected:
  void SetUp() override {
    bsd_fixture::SetUp();
    dir.write("KIWANO.CFG", "SK_DEBUG.DEVICE = " + log_path + "\nDEBUG.FILE = " +
                                dir.file("kiwano.dbg") + "\nDEBUG.STAT = 0\n");
    setenv("KIWANO_CFG", dir.path().c_str(), 1);
    no_config_file = 0;
  }
  std::string log() const { return without_times(file_text(log_path)); }
  temp_dir dir{"kiwa-sklog-run-"};
  std::string log_path = dir.file("sk.log");
};

TEST_F(SkLogRun, TheCallsTheHeapCheckerAndTheReportAtExit) {
  dbug_init();
  int s = connected_stream();
  ASSERT_TRUE(bsddbug_active());
  EXPECT_EQ(kiwa::send(s, "hi", 2, 0), 2);
  int u = kiwa::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = address(TCP_PEER, 53);
  EXPECT_EQ(kiwa::sendto(u, "q", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
  const uint16_t udp_port = record_of(u)->udp->own_port;
  close_socket(s);
  fortify_output_statistics("probe", 7);
  stack_shutdown();
  EXPECT_FALSE(bsddbug_active());
  std::string text = log();
  char want[5][96];
  std::snprintf(want[0], sizeof want[0], "\nsocket: fam:AF_INET type:STREAM, proto 6, %d\n", s);
  std::snprintf(want[1], sizeof want[1],
                "\nconnect:%d, auto-binding, src/dest ports: 1025/4000\n", s);
  std::snprintf(want[2], sizeof want[2], "\nsend:%d, len=2, 10.0.0.1 (4000) / TCP\n", s);
  std::snprintf(want[3], sizeof want[3], "\nsendto:%d, len=1", u);
  std::snprintf(want[4], sizeof want[4], "\nclose:%d", s);
  for (const char* w : want) EXPECT_NE(text.find(w), std::string::npos) << w << "\n-- in --" << text;
  // The heap checker writes there too, the BSD layer's leak report included.
  EXPECT_NE(text.find("\nFortify: Statistics at probe.7\n"), std::string::npos) << text;
  char port[16];
  std::snprintf(port, sizeof port, "%5u,", unsigned(udp_port));
  size_t report = text.find("\nLocal ports still in use:\n");
  ASSERT_NE(report, std::string::npos) << text;
  EXPECT_EQ(text.substr(report + 27), port) << text;
}

TEST_F(SkLogRun, NoLogWithoutTheDebugger) {
  int s = connected_stream();
  close_socket(s);
  stack_shutdown();
  EXPECT_NE(access(log_path.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace kiwa
