// The socket debug log: its settings, the time-stamped, indented and
// continued traces, the text cut to its buffer, a device that cannot be
// written, the screen's streams, and the report at exit.
#include "diag/bsddbug.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/misc.h"
#include "core/pcbreak.h"
#include "core/pcconfig.h"
#include "core/timer.h"
#include "diag/pcdbug.h"
#include "dumps/pcdbug_dump.h"
#include "platform/clock.h"
#include "support/link_wire.h"
#include "support/sklog_capture.h"
#include "support/temp_dir.h"
#include "transport/ports.h"

namespace kiwa {
namespace {

void dump_nothing(const void*, const void*, const char*, unsigned) {}

int passed_on = 0;
int next_hook(const char*, const char*) {
  ++passed_on;
  return 7;
}

// The packet debugger on (traces need it), the log's settings hooked in
// before a hook of the test's own, and the clock at 01:02:03.004 of the run.
class SkLog : public ::testing::Test {
 protected:
  void SetUp() override {
    emu::clock_use_virtual(true);
    passed_on = 0;
    dbug_xmit_hook = dump_nothing;
    cfg_hook = next_hook;
    bsddbug_init();
    stack_start_time = timer_set(0) - 3723004;
  }
  int key(const char* k, const std::string& v) { return cfg_hook(k, v.c_str()); }
  // The log on a file of the directory, opened as the start-up opens it.
  std::string open_file(const std::string& name) {
    std::string path = dir.file(name);
    key("SK_DEBUG.DEVICE", path);
    bsddbug_open();
    return path;
  }
  kiwa_test::temp_dir dir{"kiwa-sklog-"};
};

TEST_F(SkLog, TheKeysAndWhatIsNotOurs) {
  struct row {
    const char* key;
    const char* value;
    int result;
    FILE* stream;   // what the log writes to after the pair
  } rows[] = {
      {"SK_DEBUG.DEVICE", "stderr", 1, stderr},
      {"SK_DEBUG.DEVICE", "STDERR", 1, stderr},
      {"SK_DEBUG.DEVICE", "stdout", 1, stdout},
      {"SK_DEBUG.DEVICE", "Con", 1, stdout},
      {"SK_DEBUG.DEVICE", "sk.log", 1, nullptr},   // opened later, by the start-up
      {"SK_DEBUG.OPENMODE", "a", 1, nullptr},
      {"SK_DEBUG.COLOUR", "1", 7, nullptr},
      {"DEBUG.FILE", "x.dbg", 7, nullptr},
  };
  for (const row& r : rows) {
    bsddbug_stream = nullptr;
    EXPECT_EQ(key(r.key, r.value), r.result) << r.key << "=" << r.value;
    EXPECT_EQ(bsddbug_stream, r.stream) << r.key << "=" << r.value;
  }
  EXPECT_EQ(passed_on, 2);
  bsddbug_stream = nullptr;
}

TEST_F(SkLog, DeviceNameIsCutAt256Characters) {
  std::string path = dir.file(std::string(300, 'n'));
  key("SK_DEBUG.DEVICE", path);
  bsddbug_open();
  ASSERT_TRUE(bsddbug_active());
  bsddbug_close();
  EXPECT_EQ(access(path.substr(0, 256).c_str(), F_OK), 0);
}

TEST_F(SkLog, OpenModeDecidesWhetherTheLogStartsAfresh) {
  struct row {
    const char* mode;   // null: the default
    const char* want;
  } rows[] = {{nullptr, "\n01:02:03.004: two"}, {"a", "one\n01:02:03.004: two"},
              {"at+zz", "one\n01:02:03.004: two"}};
  for (const row& r : rows) {
    std::string path = dir.write("mode.log", "one");
    bsddbug_reset();
    bsddbug_init();
    dbug_xmit_hook = dump_nothing;
    if (r.mode) key("SK_DEBUG.OPENMODE", r.mode);
    key("SK_DEBUG.DEVICE", path);
    bsddbug_open();
    bsddbug_printf("\ntwo");
    bsddbug_close();
    EXPECT_EQ(kiwa_test::file_text(path), r.want) << (r.mode ? r.mode : "default");
  }
}

TEST_F(SkLog, TimeIndentAndContinuation) {
  struct row {
    int indent;
    const char* fmt;
    const char* arg;
    const char* want;
  } rows[] = {
      {0, "\nconnect:%s", "3", "\n01:02:03.004: connect:3"},
      {0, ", %s", "EBADF", ", EBADF"},
      {1, "\n%s", "x", "\n01:02:03.004:   x"},
      {2, "\n%s", "x", "\n01:02:03.004:     x"},
      {2, "%s, then on", "x", "x, then on"},
      {0, "a\n%s", "b", "a\nb"},   // only a leading new line starts a line
      {0, "\n", "", "\n01:02:03.004: "},
  };
  for (const row& r : rows) {
    kiwa_test::sklog_capture log;
    for (int i = 0; i < r.indent; ++i) bsddbug_indent_inc();
    EXPECT_EQ(bsddbug_printf(r.fmt, r.arg), 0);
    EXPECT_EQ(log.raw(), r.want) << r.fmt;
    for (int i = 0; i < r.indent; ++i) bsddbug_indent_dec();
  }
}

TEST_F(SkLog, TheTimeIsThatOfTheStackClock) {
  kiwa_test::sklog_capture log;
  emu::clock_advance_ms(1000);
  bsddbug_printf("\na");
  emu::clock_advance_ms(61001);
  bsddbug_printf("\nb");
  EXPECT_EQ(log.raw(), "\n01:02:04.004: a\n01:03:05.005: b");
}

TEST_F(SkLog, IndentLevels) {
  EXPECT_EQ(bsddbug_indent_dec(), 0);
  EXPECT_EQ(bsddbug_indent_inc(), 1);
  EXPECT_EQ(bsddbug_indent_inc(), 2);
  EXPECT_EQ(bsddbug_indent_dec(), 1);
  EXPECT_EQ(bsddbug_indent_dec(), 0);
  EXPECT_EQ(bsddbug_indent_dec(), 0);
}

// A text longer than the buffer is cut, never written past it: with the line
// head too, and with an indent deeper than the buffer is wide.
TEST_F(SkLog, TextIsCutToItsBuffer) {
  const std::string y(3000, 'y');
  const size_t most = BSDDBUG_TEXT_MAX - 1;
  const std::string head = "\n01:02:03.004: ";
  {
    kiwa_test::sklog_capture log;
    bsddbug_printf("%s", y.c_str());
    EXPECT_EQ(log.raw(), y.substr(0, most));
  }
  {
    kiwa_test::sklog_capture log;
    bsddbug_printf("\n%s", y.c_str());
    EXPECT_EQ(log.raw(), head + y.substr(0, most - head.size()));
  }
  {
    kiwa_test::sklog_capture log;
    for (int i = 0; i < 700; ++i) bsddbug_indent_inc();
    bsddbug_printf("\n%s", y.c_str());
    EXPECT_EQ(log.raw(), head + std::string(most - head.size(), ' '));
  }
}

TEST_F(SkLog, NothingWithoutTheDebuggerOrAFormat) {
  kiwa_test::sklog_capture log;
  dbug_xmit_hook = nullptr;   // dbug_init never ran
  EXPECT_EQ(bsddbug_printf("\nsocket: %d", 3), 0);
  dbug_xmit_hook = dump_nothing;
  EXPECT_EQ(bsddbug_printf(nullptr), 0);
  EXPECT_EQ(log.raw(), "");
  bsddbug_stream = nullptr;
  EXPECT_EQ(bsddbug_printf("\nsocket: %d", 3), 0);
  EXPECT_EQ(bsddbug_puts("text"), 0);
}

TEST_F(SkLog, ATraceKeepsTheCallersError) {
  kiwa_test::sklog_capture log;
  errno = 66;
  bsddbug_printf("\nconnect:%d, EHOSTUNREACH", 3);
  EXPECT_EQ(errno, 66);
}

TEST_F(SkLog, PutsWritesTheTextAsItStands) {
  kiwa_test::sklog_capture log;
  EXPECT_GE(bsddbug_puts("\nFortify: x\n"), 0);
  bsddbug_heap_output("more");
  EXPECT_EQ(log.raw(), "\nFortify: x\nmore");
}

// A device that takes nothing (a full disk) closes the log; the reason is
// told above debug level 0, and the traces after it are dropped.
TEST_F(SkLog, AFailingWriteClosesTheLog) {
  for (int level : {0, 1}) {
    debug_level = level;
    key("SK_DEBUG.DEVICE", "/dev/full");
    bsddbug_open();
    ASSERT_TRUE(bsddbug_active());
    kiwa_test::output_capture out;
    bsddbug_printf("\nsocket: %d", 3);
    EXPECT_FALSE(bsddbug_active()) << level;
    bsddbug_printf("\nclose:%d", 3);
    std::string said = out.text();
    if (level == 0) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_EQ(said.rfind("bsddbug (", 0), 0u) << said;
      EXPECT_NE(said.find("): write failed; "), std::string::npos) << said;
      EXPECT_EQ(said.find("close"), std::string::npos) << said;
    }
  }
}

TEST_F(SkLog, AFileThatDoesNotOpenLeavesTheLogOff) {
  for (int level : {1, 2}) {
    debug_level = level;
    kiwa_test::output_capture out;
    open_file("no-such-dir/sk.log");
    EXPECT_FALSE(bsddbug_active());
    std::string said = out.text();
    if (level == 1) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_NE(said.find("dbg_file `" + dir.file("no-such-dir/sk.log") + "', handle -1, errno "),
                std::string::npos)
          << said;
    }
  }
}

// The screen's streams are the program's own: neither close nor the exit
// closes them.
TEST_F(SkLog, TheScreenIsNeverClosed) {
  for (const char* device : {"con", "stdout", "stderr"}) {
    key("SK_DEBUG.DEVICE", device);
    FILE* screen = bsddbug_stream;
    bsddbug_open();
    EXPECT_EQ(bsddbug_stream, screen) << device;
    bsddbug_close();
    EXPECT_FALSE(bsddbug_active());
    key("SK_DEBUG.DEVICE", device);
    bsddbug_exit();
    EXPECT_FALSE(bsddbug_active());
    EXPECT_NE(fcntl(fileno(screen), F_GETFD), -1) << device;
    EXPECT_GE(std::fputs("", screen), 0) << device;
  }
}

// The ports still marked at exit, twelve to a line, each given back; then
// the log is closed and a later open appends.
TEST_F(SkLog, ExitReportsThePortsStillInUse) {
  ASSERT_EQ(init_localport(), 0xFFFF);
  for (unsigned p = 2000; p < 2013; ++p) mark_localport(uint16_t(p));
  mark_localport(65534);
  mark_localport(65535);   // never reported
  std::string path = open_file("exit.log");
  bsddbug_exit();
  EXPECT_FALSE(bsddbug_active());
  const std::string want =
      "\n01:02:03.004: Local ports still in use:\n"
      " 2000, 2001, 2002, 2003, 2004, 2005, 2006, 2007, 2008, 2009, 2010, 2011\n"
      " 2012,65534,";
  EXPECT_EQ(kiwa_test::file_text(path), want);
  EXPECT_EQ(release_localport(2000), 0);
  EXPECT_EQ(release_localport(65535), 1);

  bsddbug_open();
  bsddbug_printf("\nagain");
  bsddbug_close();
  EXPECT_EQ(kiwa_test::file_text(path), want + "\n01:02:03.004: again");
  exit_localport();
}

TEST_F(SkLog, ExitWithoutAPortTableOrInTheFatalSignalHandler) {
  std::string path = open_file("none.log");
  bsddbug_exit();
  EXPECT_EQ(kiwa_test::file_text(path), "\n01:02:03.004: Local ports still in use:\n");
  path = open_file("fatal.log");
  in_fatal_signal = 1;
  bsddbug_exit();
  in_fatal_signal = 0;
  EXPECT_FALSE(bsddbug_active());
  EXPECT_EQ(kiwa_test::file_text(path), "");
}

}  // namespace
}  // namespace kiwa

namespace kiwa {
namespace {

// The packet debugger's report at exit goes to its text file; with a capture
// file it has no text to go into, and the log takes it, each part on a line
// of its own.
TEST_F(SkLog, TheDebuggersReportWhenTheDebugFileIsACapture) {
  for (int pcap : {1, 0}) {
    std::string file = dir.file(pcap ? "c.pcap" : "t.dbg");
    std::snprintf(dbug_cfg.file, sizeof dbug_cfg.file, "%s", file.c_str());
    dbug_cfg.pcap = pcap;
    dbug_open();
    ASSERT_TRUE(dbug_is_open());
    kiwa_test::sklog_capture log;
    ctrl_break_count = 1;
    std::snprintf(assert_text, sizeof assert_text, "%s", "pcarp (12): Assertion `x' failed");
    dbug_exit();
    ctrl_break_count = 0;
    EXPECT_EQ(assert_text[0], '\0');
    std::string report = pcap ? log.text() : kiwa_test::file_text(file);
    EXPECT_EQ(report.find(pcap ? " \n\nARP-cache:\n      <Empty>\n" : "  \nARP-cache:\n      <Empty>\n"), 0u)
        << report;
    for (const char* part : {"\nTerminating on SIGINT\n", "\npcarp (12): Assertion `x' failed\n"})
      EXPECT_NE(report.find(part), std::string::npos) << pcap << part << "\n-- in --\n" << report;
    if (!pcap) {
      EXPECT_EQ(log.text(), "");
    }
  }
}

}  // namespace
}  // namespace kiwa
