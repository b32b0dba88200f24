// ping -C: the COM-port trace started from the command line, run as the
// program itself (statically linked, as users get it).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

TEST(PingTrace, PortsThatCannotStart) {
  const struct { std::vector<std::string> args; std::vector<std::string> env; std::string out; } cases[] = {
      {{"-C", "x", "10.0.0.1"}, {}, "Failed to initialise COM72\n"},
      {{"-C", "0", "10.0.0.1"}, {}, "Failed to initialise COM0\n"},
      {{"-C", "5", "10.0.0.1"}, {}, "Failed to initialise COM5\n"},
      {{"-C", "2", "10.0.0.1"}, {"KIWA_COM2_UART=absent"}, "Failed to initialise COM2\n"},
      {{"-C", "3", "10.0.0.1"}, {"KIWA_COM3_UART=in-use"}, "Failed to initialise COM3\n"},
  };
  for (const auto& c : cases) {
    auto r = kiwa_test::run_program("programs/ping/ping", c.args, c.env);
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(r.status, 255) << c.args[1];
  }
}

// The trace starts before the stack: its first lines are the clock's set-up
// and the start line, then the stack's calls follow. A message of the
// stack printed later comes from the language file the configuration names.
TEST(PingTrace, TraceAndTranslationInTheProgram) {
  kiwa_test::temp_dir dir("kiwa-ping-trace-");
  const std::string lang = dir.write("kiwa.lng",
      "\"Kiwa-32 COM%d trace started\"\nde: \"Kiwa-32 COM%d-Protokoll gestartet\"\n"
      "\"Cannot ping a network!\"\nde: \"Ein Netz kann nicht angepingt werden!\"\n");
  dir.write("KIWANO.CFG", "LANGUAGE = de," + lang + "\nMY_IP = 10.0.0.2\n"
            "NETMASK = 255.255.255.0\nGATEWAY = 10.0.0.1\n");
  const std::string com = dir.write("com1", "");
  auto r = kiwa_test::run_program("programs/ping/ping", {"-f", "-c", "1", "-C", "1", "10.0.0.255"},
                                  {"KIWANO_CFG=" + dir.path(), "KIWA_COM1=" + com});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Ein Netz kann nicht angepingt werden!\r\n"), std::string::npos) << r.out;
  const std::string trace = kiwa_test::file_text(com);
  EXPECT_EQ(trace.rfind("hires_timer on\r\nKiwa-32 COM1 trace started\r\n_eth_init\r\n", 0), 0u)
      << trace.substr(0, 200);
  for (const char* line : {"tcp_tick\r\n", "_eth_arrived\r\n"})
    EXPECT_NE(trace.find(line), std::string::npos) << line;
}

}  // namespace
