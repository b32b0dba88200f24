/*
 * Checks how the stack starts, shuts down and reacts to fatal signals. Cases that end the process,
 * or whose output matters, run inside run_child, and the parent then compares the exit code,
 * signal and captured text. The other cases call sock_init in the test process itself and look at
 * the globals it leaves behind. Exit functions are registered with RUNDOWN_ADD and run by
 * stack_shutdown, by normal exit or by the fatal signal handler, lower order numbers first.
 */
#include "core/sock_ini.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "core/misc.h"
#include "core/pcconfig.h"
#include "support/child_process.h"

using namespace kiwa;
using kiwa_test::run_child;

namespace {

void say_exit() { printf("exit function;"); }
// Standard error is unbuffered, so this text survives an abort. The text from say_exit sits in the
// stdout buffer and needs a normal exit or a flush.
void say_late() { fprintf(stderr, "late exit function;"); }
void fault_again() {
  fprintf(stderr, "faulting again;");
  raise(SIGSEGV);
}

// A null new action makes sigaction report the current handler without replacing it.
sighandler_t current_handler(int sig) {
  struct sigaction sa{};
  sigaction(sig, nullptr, &sa);
  return sa.sa_handler;
}

}  // namespace

TEST(SockInit, RecordSizes) {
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
  // The size check ends the process with 255 even though both settings below ask for errors to be
  // survived. The limits are inclusive: 4460 and 1736 pass, 4459 and 1735 do not. A size of 0
  // draws no complaint, so {0, 1} fails on the UDP size alone.
  for (const row& c : rows) {
    auto r = run_child([&] {
      survive_init_errors = 1;
      exit_on_init_error = 0;
      sock_init(c.tcp, c.udp);
      // _exit neither flushes stdio nor runs atexit functions, so buffered text has to be written
      // out here or r.out would miss it.
      fflush(stdout);
      _exit(0);   // the start-up's own output only
    });
    EXPECT_EQ(r.exit_code, c.exit_code) << c.tcp << "/" << c.udp;
    EXPECT_EQ(r.out, c.out) << c.tcp << "/" << c.udp;
  }
}

TEST(SockInit, SecondCallReturnsTheKeptResultAndDoesNothing) {
  int first = sock_init(0, 0);
  int rows = num_ins;
  ms_timeout started = stack_start_time;
  // No start-up in this test gives 7, so getting it back proves the value was kept and not worked
  // out again.
  sock_init_result_code = 7;   // what the first start-up would have kept
  EXPECT_EQ(sock_init(4470, 1740), 7);
  EXPECT_EQ(sock_init(1, 1), 7);   // no size check either
  EXPECT_EQ(num_ins, rows);
  EXPECT_EQ(stack_start_time, started);
  // The real result goes back, or later calls in this process would still be told 7.
  sock_init_result_code = first;
}

TEST(SockInit, StartsTheStackAndRegistersItsExitFunctions) {
  EXPECT_EQ(sock_init(4470, 1740), 0);
  EXPECT_EQ(sock_init_called, 1);
  EXPECT_EQ(stack_is_up, 1);
  EXPECT_NE(stack_start_time, 0u);
  bool restore = false, report = false;
  // Each flag needs both the function and its order to match, so a missing entry and a misplaced
  // one fail alike.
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
  for (int code = 0; code <= 9; ++code) EXPECT_STREQ(sock_init_result_text(code), texts[code]);
  // Codes outside 0 to 9 share the text of code 0, so the text alone can't tell an unknown code
  // from success.
  EXPECT_STREQ(sock_init_result_text(10), "No error");
  EXPECT_STREQ(sock_init_result_text(-1), "No error");
}

TEST(SockInit, FailureExitsWithTheCodeOrReturnsIt) {
  struct row { int exit_on_error; int code; int exit_code; const char* out; };
  const row rows[] = {
      {1, 3, 3, ""},
      {1, 8, 8, ""},
      {0, 3, 0, "returned 3"},
  };
  for (const row& c : rows) {
    // With exit_on_init_error set, init_fail_exit does not return and the printf is never reached,
    // which leaves the output empty. Otherwise the code comes back and the child ends normally
    // with 0.
    auto r = run_child([&] {
      exit_on_init_error = c.exit_on_error;
      printf("returned %d", init_fail_exit(c.code));
    });
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(SockInit, StackReadyKeepsTheExitSetting) {
  exit_on_init_error = 1;
  EXPECT_EQ(stack_ready(), 1);
  EXPECT_EQ(exit_on_init_error, 1);
  sock_init_result_code = 3;
  EXPECT_EQ(stack_ready(), 0);   // the kept failure, not an exit
  EXPECT_EQ(exit_on_init_error, 1);
}

TEST(Shutdown, RunsTheExitListOnceAtProgramExit) {
  auto r = run_child([] {
    sock_init(0, 0);
    RUNDOWN_ADD(say_exit, 50);
    // The first call runs say_exit; the second finds the stack down and runs nothing, so the text
    // appears once.
    stack_shutdown();
    stack_shutdown();
    RUNDOWN_ADD(say_exit, 50);   // not up any more: the exit runs nothing
  });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "exit function;");
}

TEST(Shutdown, AtExitAfterStartUp) {
  auto r = run_child([] {
    sock_init(0, 0);
    RUNDOWN_ADD(say_exit, 50);
    exit(0);
  });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "exit function;");
}

TEST(Shutdown, StartsAgainAfterAShutdown) {
  EXPECT_EQ(sock_init(0, 0), 0);
  stack_shutdown();
  // Clearing this flag is what lets the next sock_init do a real start instead of returning the
  // kept result.
  EXPECT_EQ(sock_init_called, 0);
  EXPECT_EQ(stack_is_up, 0);
  EXPECT_EQ(sock_init(0, 0), 0);
  EXPECT_EQ(stack_is_up, 1);
}

TEST(FatalSignals, InstalledAndPutBackAtExit) {
  sock_init(0, 0);
  for (int sig : {SIGSEGV, SIGTRAP, SIGFPE, SIGILL})
    EXPECT_EQ(current_handler(sig), fatal_signal_handler) << sig;
  // The handlers are put back by restore_sig_handlers, which the shutdown runs from the exit list.
  stack_shutdown();
  for (int sig : {SIGSEGV, SIGTRAP, SIGFPE, SIGILL}) EXPECT_EQ(current_handler(sig), SIG_DFL) << sig;
}

TEST(FatalSignals, LeftToTheRunTimeWhenTheEnvironmentSaysSo) {
  for (const char* name : {"KIWA32-NOEXC", "KIWA32-NOEXCEPT"}) {
    auto r = run_child([&] {
      setenv(name, "", 1);
      // Taken before the start-up, so the check is that the handler is unchanged, whatever it was.
      sighandler_t before = current_handler(SIGSEGV);
      sock_init(0, 0);
      printf("%d %d", catch_fatal_signals, current_handler(SIGSEGV) == before);
    });
    EXPECT_EQ(r.out, "0 1") << name;
  }
}

TEST(FatalSignals, ReportRunTheExitListAndAbort) {
  auto r = run_child([] {
    sock_init(0, 0);
    RUNDOWN_ADD(say_late, 50);
    raise(SIGFPE);
  });
  // The handler reports the signal, runs the exit list and then aborts, so the parent sees SIGABRT
  // and not the SIGFPE that was raised.
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_EQ(r.err, "TCP/IP shutdown: Floating point exception\nlate exit function;");
}

TEST(FatalSignals, SecondFaultInTheExitListEndsWithTheFirstReport) {
  auto r = run_child([] {
    sock_init(0, 0);
    // The second SIGSEGV therefore still reaches fatal_signal_handler, which must neither report
    // again nor go on with the list: say_late at order 50 stays silent.
    RUNDOWN_ADD(fault_again, 1);   // before the handlers are put back (order 3)
    RUNDOWN_ADD(say_late, 50);
    raise(SIGSEGV);
  });
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_EQ(r.err, "TCP/IP shutdown: Segmentation fault\nfaulting again;");
}

TEST(FatalExit, ShutsDownPrintsTheMessageAndExits255) {
  auto r = run_child([] {
    sock_init(0, 0);
    RUNDOWN_ADD(say_exit, 50);
    stack_fatal_exit("\nTerminating.", SIGINT);
  });
  EXPECT_EQ(r.exit_code, 255);
  // The exit list runs before the message is printed. The message's own line feed goes out as CR
  // LF, and another CR LF follows the text.
  EXPECT_EQ(r.out, "exit function;\r\nTerminating.\r\n");
}
