/*
 * Drives the start-up, the shut-down and the fatal-signal handling through their globals, and
 * checks result codes, exit statuses, ending signals and captured output. Scenarios that may end
 * the process, or whose output or environment matters, go through run_child: the lambda sets
 * globals and environment variables, calls sock_init and prints what the parent then compares. The
 * settings have to be in place before sock_init, which acts on them during the call; a further
 * call just hands back the kept result. Exit functions registered with RUNDOWN_ADD print markers,
 * so the child's output shows which of them ran, and in what order.
 */
#include "startup/sock_ini.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/hostid.h"
#include "core/misc.h"
#include "core/pcbreak.h"
#include "core/pcconfig.h"
#include "link/pcpkt.h"
#include "transport/pctcp.h"
#include "link/pcsed.h"
#include "net/pcarp.h"
#include "platform/dos.h"
#include "platform/pktdrv.h"
#include "services/pcbootp.h"
#include "services/pcdhcp.h"
#include "services/pcrarp.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

using namespace kiwa;
using kiwa_test::run_child;

namespace {

void say_exit() { printf("exit function;"); }
void say_breaks() { printf("breaks %d;", ctrl_break_count); }
// Writes to stderr because it is unbuffered: a child that ends in abort need not flush what printf
// left in the stdout buffer.
void say_late() { fprintf(stderr, "late exit function;"); }
// Raises a second SIGSEGV from inside the exit list, while the first fault is still being handled.
void fault_again() {
  fprintf(stderr, "faulting again;");
  raise(SIGSEGV);
}

// A configuration the start-up accepts without a file and without warnings:
// a fixed address and one default gateway.
void fixed_address() {
  no_config_file = 1;
  my_ip_addr = 0x0A000002;
  _arp_add_gateway(nullptr, 0x0A000001);
}

// A null new action makes sigaction report the current handler without replacing it, so looking
// does not disturb what is being tested.
sighandler_t current_handler(int sig) {
  struct sigaction sa{};
  sigaction(sig, nullptr, &sa);
  return sa.sa_handler;
}

}  // namespace

TEST(SockInit, RecordSizes) {
  // The sizes are the caller's idea of the socket records. Zero skips the check for that record, a
  // larger size is accepted, and the first size refused is one byte below the need: 4459 against
  // 4460, 1735 against 1736.
  struct row { size_t tcp, udp; int exit_code; const char* out; };
  const row rows[] = {
      {0, 0, 0, ""},
      {4470, 1740, 0, ""},
      {4460, 1736, 0, ""},
      {4459, 1740, 255, "Kiwa-32 development error: sizeof(_tcp_Socket) in <tcp> too small. 4460 bytes needed\n"},
      {1, 0, 255, "Kiwa-32 development error: sizeof(_tcp_Socket) in <tcp> too small. 4460 bytes needed\n"},
      {4470, 1735, 255, "Kiwa-32 development error: sizeof(_udp_Socket) in <tcp> too small. 1736 bytes needed\n"},
      {0, 1, 255, "Kiwa-32 development error: sizeof(_udp_Socket) in <tcp> too small. 1736 bytes needed\n"},
  };
  for (const row& c : rows) {
    // A refused size ends the child inside sock_init with 255, so the _exit(0) is reached just for
    // accepted sizes.
    auto r = run_child([&] {
      fixed_address();
      sock_init(c.tcp, c.udp);
      // _exit drops whatever is still in the stdio buffer, so the output has to be flushed first.
      fflush(stdout);
      _exit(0);   // the start-up's own output only
    });
    EXPECT_EQ(r.exit_code, c.exit_code) << c.tcp << "/" << c.udp;
    EXPECT_EQ(r.out, c.out) << c.tcp << "/" << c.udp;
  }
}

TEST(SockInit, SecondCallReturnsTheKeptResultAndDoesNothing) {
  fixed_address();
  int first = sock_init(0, 0);
  int rows = num_ins;
  ms_timeout started = stack_start_time;
  // The planted 7 differs from the 0 of a successful start, so getting it back shows that the kept
  // value was returned. Sizes of 1 would end a first start with 255.
  sock_init_result_code = 7;   // what the first start-up would have kept
  EXPECT_EQ(sock_init(4470, 1740), 7);
  EXPECT_EQ(sock_init(1, 1), 7);   // no size check either
  EXPECT_EQ(num_ins, rows);
  EXPECT_EQ(stack_start_time, started);
  sock_init_result_code = first;
}

TEST(SockInit, StartsTheStackAndRegistersItsExitFunctions) {
  fixed_address();
  EXPECT_EQ(sock_init(4470, 1740), 0);
  EXPECT_EQ(sock_init_called, 1);
  EXPECT_EQ(stack_is_up, 1);
  EXPECT_NE(stack_start_time, 0u);
  // A function missing from the list leaves its flag false, so each flag covers both the
  // registration and its order number.
  bool restore = false, report = false;
  for (const auto& row : exit_list) {
    if (row.fn == restore_sig_handlers) restore = row.order == 3;
    if (row.fn == fortify_report) report = row.order == 305;
  }
  EXPECT_TRUE(restore);
  EXPECT_TRUE(report);
}

TEST(SockInit, ResultTexts) {
  const char* texts[] = {
      "No error",
      "Illegal DOS-extender and library combination",
      "No memory for buffers",
      "No PKTDRVR found",
      "Error in PKTDRVR interface",
      "BOOTP protocol failed",
      "DHCP protocol failed",
      "RARP protocol failed",
      "Failed to get an IP-address",
      "Timeout in PPPoE discovery",
  };
  // The code is the index into the texts; codes on either side of 0 to 9 fall back to the text for
  // 0.
  for (int code = 0; code <= 9; ++code) EXPECT_STREQ(sock_init_result_text(code), texts[code]);
  EXPECT_STREQ(sock_init_result_text(10), "No error");
  EXPECT_STREQ(sock_init_result_text(-1), "No error");
}

TEST(SockInit, FailureExitsWithTheCodeOrReturnsIt) {
  // With the exit setting on, init_fail_exit ends the child with the code as its status and the
  // printf is never reached. With it off, the code comes back and the child ends normally with 0.
  struct row { int exit_on_error; int code; int exit_code; const char* out; };
  const row rows[] = {
      {1, 3, 3, ""},
      {1, 8, 8, ""},
      {0, 3, 0, "returned 3"},
  };
  for (const row& c : rows) {
    auto r = run_child([&] {
      exit_on_init_error = c.exit_on_error;
      printf("returned %d", init_fail_exit(c.code));
    });
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(SockInit, StackReadyKeepsTheExitSetting) {
  fixed_address();
  exit_on_init_error = 1;
  EXPECT_EQ(stack_ready(), 1);
  EXPECT_EQ(exit_on_init_error, 1);
  // Plants a failure as the kept result. The exit setting is still 1 here, so the test going on at
  // all shows that stack_ready did not let it end the process.
  sock_init_result_code = 3;
  EXPECT_EQ(stack_ready(), 0);   // the kept failure, not an exit
  EXPECT_EQ(exit_on_init_error, 1);
}

TEST(Shutdown, RunsTheExitListOnceAtProgramExit) {
  auto r = run_child([] {
    fixed_address();
    sock_init(0, 0);
    RUNDOWN_ADD(say_exit, 50);
    // The first call runs say_exit; the second finds the stack down and adds no output, so the
    // marker appears once.
    stack_shutdown();
    stack_shutdown();
    RUNDOWN_ADD(say_exit, 50);   // not up any more: the exit runs nothing
  });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "exit function;");
}

TEST(Shutdown, AtExitAfterStartUp) {
  auto r = run_child([] {
    fixed_address();
    sock_init(0, 0);
    RUNDOWN_ADD(say_exit, 50);
    // No explicit shut-down comes before this, so the marker can only come from the handling
    // hooked to the program's exit.
    exit(0);
  });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "exit function;");
}

TEST(Shutdown, StartsAgainAfterAShutdown) {
  fixed_address();
  EXPECT_EQ(sock_init(0, 0), 0);
  stack_shutdown();
  // This flag must be cleared by the shut-down, or the next sock_init would return the kept result
  // instead of starting the stack.
  EXPECT_EQ(sock_init_called, 0);
  EXPECT_EQ(stack_is_up, 0);
  EXPECT_EQ(sock_init(0, 0), 0);
  EXPECT_EQ(stack_is_up, 1);
}

// Expecting SIG_DFL at the end assumes that the test process had the default handlers before the
// start-up, since restore_sig_handlers puts back what was there.
TEST(FatalSignals, InstalledAndPutBackAtExit) {
  fixed_address();
  sock_init(0, 0);
  for (int sig : {SIGSEGV, SIGTRAP, SIGFPE, SIGILL})
    EXPECT_EQ(current_handler(sig), fatal_signal_handler) << sig;
  stack_shutdown();
  for (int sig : {SIGSEGV, SIGTRAP, SIGFPE, SIGILL}) EXPECT_EQ(current_handler(sig), SIG_DFL) << sig;
}

TEST(FatalSignals, LeftToTheRunTimeWhenTheEnvironmentSaysSo) {
  for (const char* name : {"KIWA32-NOEXC", "KIWA32-NOEXCEPT"}) {
    auto r = run_child([&] {
      setenv(name, "", 1);
      // Taken in the child before the start-up, so the comparison holds whatever handler the
      // process began with. The expected "0 1" means catching is off and the handler is unchanged.
      sighandler_t before = current_handler(SIGSEGV);
      fixed_address();
    sock_init(0, 0);
      printf("%d %d", catch_fatal_signals, current_handler(SIGSEGV) == before);
    });
    EXPECT_EQ(r.out, "0 1") << name;
  }
}

// The handler prints its report first, then runs the exit list, and ends in abort, so the parent
// sees SIGABRT and not the SIGFPE that was raised.
TEST(FatalSignals, ReportRunTheExitListAndAbort) {
  auto r = run_child([] {
    fixed_address();
    sock_init(0, 0);
    RUNDOWN_ADD(say_late, 50);
    raise(SIGFPE);
  });
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_EQ(r.err, "TCP/IP shutdown: Floating point exception\nlate exit function;");
}

// The first fault prints the report and starts the exit list, whose entry of order 1 faults again.
// That second fault aborts without another report, and say_late at order 50 is never reached.
TEST(FatalSignals, SecondFaultInTheExitListEndsWithTheFirstReport) {
  auto r = run_child([] {
    fixed_address();
    sock_init(0, 0);
    RUNDOWN_ADD(fault_again, 1);   // before the handlers are put back (order 3)
    RUNDOWN_ADD(say_late, 50);
    raise(SIGSEGV);
  });
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_EQ(r.err, "TCP/IP shutdown: Segmentation fault\nfaulting again;");
}

TEST(FatalExit, ShutsDownPrintsTheMessageAndExits255) {
  // The exit list runs before the message is printed, so "breaks" comes first; SIGINT has by then
  // raised the count to 1. A newline in the message goes out as "\r\n", another "\r\n" follows the
  // message, and a null message prints nothing.
  struct row { int sig; const char* message; const char* out; };
  const row rows[] = {
      {SIGINT, "\nTerminating.", "breaks 1;\r\nTerminating.\r\n"},
      {SIGSEGV, "Fatal", "breaks 0;Fatal\r\n"},
      {SIGINT, nullptr, "breaks 1;"},
  };
  for (const row& c : rows) {
    auto r = run_child([&] {
      fixed_address();
      sock_init(0, 0);
      RUNDOWN_ADD(say_breaks, 50);
      stack_fatal_exit(c.message, c.sig);
    });
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.out, c.out);
  }
}

namespace {

int reader_calls = 0;
int reader_gives_nothing(int, const config_table_entry*) {
  ++reader_calls;
  return 0;
}
int reader_sets_address(int, const config_table_entry*) {
  my_ip_addr = 0xC0A80102;
  return 12;
}

// Without an address from the configuration the start-up asks BOOTP, DHCP
// and RARP in turn, which no one answers on the wire (each is cut short:
// no DISCOVERs, no time to wait).
constexpr const char* no_answer_text =
    "Configuring through BOOTP..failed\r\nfailed\r\n"
    "Configuring through DHCP..failed\r\n"
    "Configuring through RARP...failed\r\n";
// The tolerance test swaps this text for the short marker "All attempt;" before it compares.
constexpr const char* no_address_text =
    "All attempt (config-file/DHCP/BOOTP/RARP) to get a IP-address failed.\r\r\n"
    "Check your configuration.\r\n";

void no_waits() {
  dhcp_retries = 0;
  bootp_timeout = 0;
  rarp_timeout = 0;
}

}  // namespace

TEST(SockInit, ConfigurationDecidesWhetherTheAddressComesFromTheNetwork) {
  enum source { none, fixed, reader_nothing, reader_address, empty_file, file, missing_file };
  // The result column is the code of sock_init followed by the BOOTP, DHCP and RARP flags: "7 111"
  // means all three were tried and the last one's failure was returned, "0 000" that none was
  // needed.
  struct row { const char* what; source src; int debug; const char* out; const char* result; };
  const row rows[] = {
      {"no file, no address", none, 0, no_answer_text, "7 111"},
      {"no file, fixed address", fixed, 0, "", "0 000"},
      {"no file, fixed address, verbose", fixed, 1, "Fixed IP configuration.\r\n", "0 000"},
      {"reader without a result", reader_nothing, 0, no_answer_text, "7 111"},
      {"reader giving an address", reader_address, 0, "", "0 000"},
      {"empty file", empty_file, 0, no_answer_text, "7 111"},
      {"file with an address", file, 0, "", "0 000"},
      {"missing file", missing_file, 0, nullptr, "7 111"},
  };
  for (const row& c : rows) {
    kiwa_test::temp_dir tmp("kiwa-cfg-");
    const std::string& dir = tmp.path();
    // The name is lower case here and upper case in the next case, and neither row expects a "not
    // found" line, so both spellings must be found.
    if (c.src == empty_file) tmp.write("kiwano.cfg", "");
    if (c.src == file) tmp.write("KIWANO.CFG", "UNKNOWN.KEY = 1\n");
    auto r = run_child([&] {
      exit_on_init_error = 0;
      debug_level = c.debug;
      _arp_add_gateway(nullptr, 0x0A000001);   // nothing to warn about routing
      setenv("KIWANO_CFG", dir.c_str(), 1);
      no_waits();
      switch (c.src) {
        case none: no_config_file = 1; break;
        case fixed: no_config_file = 1; my_ip_addr = 0x0A000002; break;
        case reader_nothing: no_config_file = 1; set_config_reader(reader_gives_nothing); break;
        case reader_address: no_config_file = 1; set_config_reader(reader_sets_address); break;
        case file: my_ip_addr = 0x0A000002; break;
        default: break;
      }
      int code = sock_init(0, 0);
      printf("|%d %d%d%d", code, bootp_on, dhcp_on, rarp_on);
    });
    // The message shows the whole path in lower case with a backslash before the file name, while
    // the child is given the directory as it was created.
    std::string lower = dir;
    for (char& ch : lower) ch = char(tolower(ch));
    std::string expected_out = c.out ? c.out : lower + "\\kiwano.cfg not found\r\n" + no_answer_text;
    EXPECT_EQ(r.out, expected_out + "|" + c.result) << c.what;
  }
}

TEST(SockInit, ToleranceSettingsDecideWhatAFailedStepDoes) {
  // The survive setting wins over the exit setting: both rows with survive 1 go on past RARP's 7
  // and end with 8. The stack counts as up even when sock_init returns a failure.
  struct row { int exit_on_error, survive; int exit_code; const char* out; };
  const row rows[] = {
      // Exiting runs the shut-down, and with it the exit list.
      {1, 0, 7, "exit function;"},
      {0, 0, 0, "returned 7, up 1;exit function;"},
      // Going on, the start-up finds no address, and warns about the netmask
      // the failed DHCP exchange left at 0.
      {0, 1, 0, "All attempt;Warning: \"NETMASK\" is 0.0.0.0 !\r\nreturned 8, up 1;exit function;"},
      {1, 1, 0, "All attempt;Warning: \"NETMASK\" is 0.0.0.0 !\r\nreturned 8, up 1;exit function;"},
  };
  for (const row& c : rows) {
    auto r = run_child([&] {
      exit_on_init_error = c.exit_on_error;
      survive_init_errors = c.survive;
      no_config_file = 1;
      no_waits();
      _arp_add_gateway(nullptr, 0x0A000001);   // nothing to warn about routing
      // Registered before the start-up because in the first row sock_init does not return; the
      // exit list accepts entries this early.
      RUNDOWN_ADD(say_exit, 50);
      fflush(stdout);
      int code = sock_init(0, 0);
      printf("returned %d, up %d;", code, stack_is_up);
    });
    EXPECT_EQ(r.exit_code, c.exit_code);
    std::string out = r.out;
    // The protocols' text opens the output in every row, so it is checked once here and cut off,
    // leaving the part that differs.
    size_t pos = out.find(no_answer_text);
    ASSERT_EQ(pos, 0u) << out;
    out.erase(0, std::string(no_answer_text).size());
    size_t none = out.find(no_address_text);
    if (none != std::string::npos) out.replace(none, std::string(no_address_text).size(), "All attempt;");
    EXPECT_EQ(out, c.out) << c.exit_on_error << c.survive;
  }
}

namespace {

void print_open_handles() { printf("handles %d;", emu::pktdrv_open_handles()); }
void print_handles_after_release() { printf("after release %d;", emu::pktdrv_open_handles()); }
int post_config_calls = 0;
void count_post_config() { ++post_config_calls; }

}  // namespace

TEST(SockInit, FailedLinkGivesItsCodeAndKeepsNothingOpen) {
  // A null setting leaves the driver's behaviour alone, and a null text means that just the tail
  // of the output is compared.
  struct row { const char* backend; const char* setting; const char* value; int code; const char* text; };
  const row rows[] = {
      {"none", nullptr, nullptr, 3, "NO PACKET DRIVER FOUND.\r\n"},
      {"wire", "KIWA_PKTDRV_FAULTS", "refuse_access", 4, nullptr},
      {"wire", "KIWA_PKTDRV_FAULTS", "fail_get_address", 4, nullptr},
      {"wire", "KIWA_PKTDRV_CLASS", "11", 4, nullptr},   // a class the stack cannot frame
  };
  for (const row& c : rows) {
    auto r = run_child([&] {
      setenv("KIWA_PKTDRV", c.backend, 1);
      if (c.setting) setenv(c.setting, c.value, 1);
      fixed_address();
      exit_on_init_error = 0;
      int code = sock_init(0, 0);
      // After a failed link nothing may be left over: the tail "|3 0 0 0" reads as code 3, not
      // opened, no driver information and no open handle.
      printf("|%d %d %d %d", code, _eth_opened, _pkt_inf != nullptr, emu::pktdrv_open_handles());
    });
    std::string tail = "|" + std::to_string(c.code) + " 0 0 0";
    // The sizes are unsigned, so output shorter than the tail would wrap the subtraction below to
    // a huge position.
    ASSERT_GE(r.out.size(), tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << c.backend << " " << (c.value ? c.value : "");
    if (c.text) {
      EXPECT_EQ(r.out.substr(0, r.out.size() - tail.size()), c.text);
    }
  }
}

// The exit setting is left at its default, which ends the process: the status is the result code 3
// and "still running" is never printed.
TEST(SockInit, NoDriverExitsWithStatus3) {
  auto r = run_child([] {
    setenv("KIWA_PKTDRV", "none", 1);
    fixed_address();
    sock_init(4470, 1740);
    printf("still running");
  });
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "NO PACKET DRIVER FOUND.\r\n");
}

TEST(SockInit, FailureExitAfterTheLinkOpenedReleasesTheDriver) {
  auto r = run_child([] {
    no_config_file = 1;   // and no address: the start-up fails with RARP's 7
    no_waits();
    // The driver is released by _eth_release at order 10, so the entry at 9 still counts one open
    // handle and the one at 11 counts none.
    RUNDOWN_ADD(print_open_handles, 9);
    RUNDOWN_ADD(print_handles_after_release, 11);
    sock_init(0, 0);
  });
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_NE(r.out.find("handles 1;after release 0;"), std::string::npos) << r.out;
}

TEST(SockInit, DriverMtuIsCappedAndTheSegmentFitsInIt) {
  // The driver's MTU is limited to 1500, and the segment to the MTU less 40 bytes of IP and TCP
  // headers: 1400 gives 1360 and 576 gives 536. A segment of 1000 already fits in 1500 and stays.
  struct row { const char* mtu; int mss; const char* out; };
  const row rows[] = {
      {"4000", 1460, "1500 1460"}, {"1500", 1460, "1500 1460"}, {"1400", 1460, "1400 1360"},
      {"576", 1460, "576 536"},    {"1500", 1000, "1500 1000"},
  };
  for (const row& c : rows) {
    auto r = run_child([&] {
      setenv("KIWA_PKTDRV_MTU", c.mtu, 1);
      fixed_address();
      link_mtu = 9000;   // a configured value the driver's replaces
      tcp_mss_default = c.mss;
      sock_init(0, 0);
      printf("%d %d", link_mtu, tcp_mss_default);
    });
    EXPECT_EQ(r.out, c.out) << c.mtu;
  }
}

TEST(SockInit, Ndis3pktKeepsTheWindowToSixSegments) {
  // Six segments of 1460 bytes make 8760, so 16384 is cut to that. A window of 4096 is below the
  // limit and stays, and another driver name leaves 16384 alone.
  struct row { const char* driver; int window; int expected; };
  const row rows[] = {
      {"NDIS3PKT", 16384, 8760}, {"NDIS3PKT", 4096, 4096}, {"KiwaPKT", 16384, 16384},
  };
  for (const row& c : rows) {
    auto r = run_child([&] {
      setenv("KIWA_PKTDRV_NAME", c.driver, 1);
      fixed_address();
      tcp_recv_win = c.window;
      sock_init(0, 0);
      printf("%d", tcp_recv_win);
    });
    EXPECT_EQ(r.out, std::to_string(c.expected)) << c.driver << " " << c.window;
  }
}

TEST(SockInit, PostConfigHookRunsOnceAfterTheConfiguration) {
  post_config_calls = 0;
  fixed_address();
  post_config_hook = count_post_config;
  sock_init(0, 0);
  // Returns the kept result, so the hook must not be called again.
  sock_init(0, 0);
  EXPECT_EQ(post_config_calls, 1);
}

TEST(SockInit, ExitListShownAboveDebugLevelTwo) {
  for (int level : {2, 3}) {
    auto r = run_child([&] {
      fixed_address();
      debug_level = level;
      sock_init(0, 0);
      fflush(stdout);
      _exit(0);
    });
    // Both the heading and the driver's row have to appear, so a dump taken before the driver was
    // registered would fail at level 3.
    bool dumped = r.out.find("rundown_dump():\n") != std::string::npos &&
                  r.out.find("  order  10: _eth_release\n") != std::string::npos;
    EXPECT_EQ(dumped, level > 2) << r.out;
  }
}

TEST(SockInit, WarnsAboutAZeroNetmask) {
  struct row { uint32_t mask; const char* out; };
  // The start-up goes on after the warning. The single gateway from fixed_address keeps the
  // gateway warning away, so the whole output can be compared.
  const row rows[] = {{0, "Warning: \"NETMASK\" is 0.0.0.0 !\r\n"}, {0xFFFFFF00u, ""}};
  for (const row& c : rows) {
    auto r = run_child([&] {
      fixed_address();
      my_netmask = c.mask;
      sock_init(0, 0);
      fflush(stdout);
      _exit(0);
    });
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(SockInit, DosMachineNameReplacesOnlyTheDefaultHostName) {
  // The machine name comes padded with spaces, which are dropped, and is put in lower case. It
  // replaces "random-pc" only; "mybox" counts as a configured name and stays.
  struct row { const char* machine; const char* configured; const char* host; };
  const row rows[] = {
      {"PC-LAB7        ", "random-pc", "pc-lab7"},
      {nullptr, "random-pc", "random-pc"},
      {"PC-LAB7", "mybox", "mybox"},
  };
  for (const row& c : rows) {
    auto r = run_child([&] {
      emu::dos_set_machine_name(c.machine);
      strcpy(host_name, c.configured);
      fixed_address();
      sock_init(0, 0);
      printf("%s", host_name);
    });
    EXPECT_EQ(r.out, c.host) << (c.machine ? c.machine : "no name");
  }
}

TEST(Shutdown, StartUpAgainKeepsTheHookChainFreeOfLoops) {
  auto r = run_child([] {
    alarm(10);   // a loop in the chain would never end
    fixed_address();
    debug_level = 2;
    sock_init(0, 0);
    stack_shutdown();
    // Hooks itself into the configuration chain a second time; a hook that saved itself as its own
    // successor would close the loop.
    sock_init(0, 0);
    fflush(stdout);
    cfg_inject_pair(nullptr, "NO.SUCH.KEY", "1");   // handed down the whole chain
    fflush(stdout);
    _exit(0);
  });
  // If the alarm ends the child, the signal number in the failure message shows that the chain
  // never finished.
  EXPECT_EQ(r.exit_code, 0) << r.signal;
  EXPECT_NE(r.out.find("unhandled key/value: \"NO.SUCH.KEY = 1\""), std::string::npos) << r.out;
}
