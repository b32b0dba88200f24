/*
 * Checks the profiler's log file to the character by running it on a virtual clock that moves when
 * told to. Opening the log writes a header, each measurement adds a line, and closing reports
 * where the data went. The fixture sets the profiler's globals directly, while the last test
 * reaches the same state through the configuration file and sock_init in a child process.
 */
#include "core/profile.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/misc.h"
#include "core/pcconfig.h"
#include "core/timer.h"
#include "net/pcarp.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "startup/sock_ini.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "sys/kiwa_errno.h"

namespace {

using namespace kiwa;

std::string printed;
// Messages longer than 511 characters would be cut here, though the returned length would still be
// the full one.
int capture_print(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  printed += buf;
  return n;
}

// A 1 GHz time-stamp counter that moves only when the test moves it.
struct Profile : testing::Test {
  // Must stay ahead of file, whose initialiser takes its path from this directory.
  kiwa_test::temp_dir dir{"kiwa-prof-"};
  std::string file = dir.file("KIWANO.PRO");
  void SetUp() override {
    printed.clear();
    print_hook = capture_print;
    // The header prints local time, so the zone is fixed to get the same text on any machine;
    // tzset makes the C library take up the change.
    setenv("TZ", "UTC", 1);
    tzset();
    emu::machine_init();
    emu::clock_use_virtual(true);
    // At 1 GHz one nanosecond is one clock, so the amounts advanced below reappear unchanged as
    // clock counts.
    emu::clock_set_virtual_tsc_hz(1000000000);
    // This second is Nov 14 22:13:20 in UTC, the time expected in the header.
    emu::clock_set_wall(1700000000, 0);
    rdtsc_in_use = 1;
    cpu_mhz = 1000;
    profile_enable = 1;
    std::snprintf(profile_file_name, sizeof profile_file_name, "%s", file.c_str());
  }
  void TearDown() override {
    print_hook = std::printf;
    unsetenv("TZ");
    tzset();
  }
  // The clock stands still during profile_init, so the dummy measurement and the overhead derived
  // from it are both 0.
  std::string head() const {
    return std::string("\nProfiling ") + program_path() + ", Nov 14 22:13:20, djgpp\n"
           "  profiling dummy             0.000 msec (0 clk)\n"
           "  CPU-speed 1000 MHz, overhead 0 clocks\n";
  }
};

TEST_F(Profile, ExactLines) {
  ASSERT_EQ(profile_init(), 1);
  EXPECT_EQ(profile_file_open(), 1);
  // 2500000 clocks at 1000 MHz are 2500 microseconds, shown as 2.500 msec. The longer label
  // further down is cut to 12 characters.
  profile_start("pkt_send");
  emu::clock_advance_ns(2500000);
  profile_stop();
  profile_start("a_label_longer_than_twelve");
  emu::clock_advance_ns(1234567);
  profile_stop();
  // The difference of the stamps is 1234567 clocks, rounded to 1.235 msec. A stamp of 0 means that
  // none was taken, and the line says so instead of giving a time.
  const uint64_t put = 1000, get = 1235567, none = 0;
  profile_recv_latency(&put, &get);
  profile_recv_latency(&none, &get);
  // The last value needs more than 32 bits, so it would come out wrong if the count were narrowed
  // anywhere.
  const uint64_t clocks[] = {1000000, 5, 123456789012ull};
  profile_dump(clocks, 3);
  profile_exit();
  EXPECT_EQ(profile_file_open(), 0);
  EXPECT_EQ(kiwa_test::file_text(file), head() +
      "  profiling pkt_send          2.500 msec (2500000 clk)\n"
      "  profiling a_label_long      1.235 msec (1234567 clk)\n"
      "  profiling pkt_receiver      1.235 msec (1234567 clk)\n"
      "  profiling pkt_receiver <not enabled>\n"
      "profile_dump:   0:        1.000 msec (1000000 clk)\n"
      "profile_dump:   1:        0.000 msec (5 clk)\n"
      "profile_dump:   2:   123456.789 msec (123456789012 clk)\n");
  EXPECT_EQ(printed, "profiling info written to \"" + file + "\"\n");
  // closed: nothing more is written, and the next start appends
  const std::string first = kiwa_test::file_text(file);
  profile_start("late");
  profile_stop();
  ASSERT_EQ(profile_init(), 1);
  profile_exit();
  EXPECT_EQ(kiwa_test::file_text(file), first + head());
}

TEST_F(Profile, NotAvailableWithoutTheCounter) {
  const struct { int in_use; uint32_t mhz; } cases[] = {{0, 1000}, {1, 0}};
  for (const auto& c : cases) {
    printed.clear();
    // A failed profile_init clears this switch, so it is set again for each case; otherwise the
    // second would stop early without its message.
    profile_enable = 1;
    rdtsc_in_use = c.in_use;
    cpu_mhz = c.mhz;
    EXPECT_EQ(profile_init(), 0);
    EXPECT_EQ(profile_enable, 0);
    EXPECT_EQ(printed, "Profiling not available (no RDTSC or $USE_RDTSC=1)\n");
    EXPECT_EQ(profile_file_open(), 0);
  }
  // switched off or without a file name: nothing at all
  printed.clear();
  rdtsc_in_use = 1;
  cpu_mhz = 1000;
  profile_enable = 0;
  EXPECT_EQ(profile_init(), 0);
  profile_enable = 1;
  profile_file_name[0] = 0;
  EXPECT_EQ(profile_init(), 0);
  EXPECT_EQ(printed, "");
  // measurements while off write nothing and need no stamps
  profile_start("x");
  profile_stop();
  // Null pointers with a count of 5 would crash if they were read, so getting past these calls
  // proves that nothing is touched.
  profile_recv_latency(nullptr, nullptr);
  profile_dump(nullptr, 5);
}

TEST_F(Profile, FileThatCannotBeOpened) {
  const std::string name = dir.file("no/such/dir/KIWANO.PRO");
  std::snprintf(profile_file_name, sizeof profile_file_name, "%s", name.c_str());
  EXPECT_EQ(profile_init(), 0);
  EXPECT_EQ(printed, "Failed to open " + name + ": " + _stack_strerror(E_NOENT) + "\n");
  EXPECT_EQ(profile_file_open(), 0);
  // Closing without an open file must add no message, so the same text is compared again
  // afterwards.
  profile_exit();   // nothing was started: no line
  EXPECT_EQ(printed, "Failed to open " + name + ": " + _stack_strerror(E_NOENT) + "\n");
}

// Virtual time does not pass by itself; registered as a device below, this moves it on by 10
// microseconds per call.
void move_clock(void*) { emu::clock_advance_ns(10000); }

// Through the start-up: the profile file opens after the configuration, the
// driver's sends are measured, and the exit line comes at program end.
TEST_F(Profile, ThroughTheStartUp) {
  const std::string cfg = dir.write("KIWANO.CFG", "MY_IP = 10.0.0.2\nNETMASK = 255.255.255.0\n"
                                    "GATEWAY = 10.0.0.1\nPROFILE.ENABLE = 1\nPROFILE.FILE = " + file + "\n");
  const struct { bool rdtsc; std::string out; } cases[] = {
      {true, "profiling info written to \"" + file + "\"\n"},
      {false, "Profiling not available (no RDTSC or $USE_RDTSC=1)\n"},
  };
  for (const auto& c : cases) {
    // A child process lets the program end for real, which is when the exit line is written. It
    // also keeps USE_RDTSC out of the parent, so the second case starts without it.
    auto r = kiwa_test::run_child([&] {
      stack_reset();
      emu::machine_stop();
      if (c.rdtsc) setenv("USE_RDTSC", "1", 1);
      setenv("KIWANO_CFG", dir.path().c_str(), 1);
      emu::clock_use_virtual(true);
      emu::clock_set_virtual_tsc_hz(1000000000);
      emu::device_register({"clock mover", move_clock, nullptr, nullptr});
      if (sock_init(0, 0) != 0) std::exit(9);
      std::printf("enable %d\n", profile_enable);
      _arp_send_request(0x0A000001);
    });
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // The order shows when each message appears: the refusal comes during sock_init, before
    // "enable 0", while the success line follows at program end.
    EXPECT_EQ(r.out, c.rdtsc ? "enable 1\n" + c.out : c.out + "enable 0\n");
    const std::string text = kiwa_test::file_text(file);
    // The log written by the first case is still there in the second, so its content says
    // something just when the counter is in use.
    if (c.rdtsc) {
      EXPECT_NE(text.find("  CPU-speed "), std::string::npos) << text;
      EXPECT_NE(text.find("  profiling pkt_send     "), std::string::npos) << text;
    }
  }
}

}  // namespace
