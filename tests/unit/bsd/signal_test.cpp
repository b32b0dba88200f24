// Signals during a blocking socket call, each case in a child process: the
// call ends with EINTR and the signal then ends the program or reaches the
// application's own handler; and the process times beside it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "bsd/signal.h"
#include "bsd/socket.h"
#include "bsd_fixture.h"
#include "core/misc.h"
#include "core/pcbreak.h"
#include "core/timer.h"
#include "platform/clock.h"
#include "platform/signals.h"
#include "support/child_process.h"

namespace kiwa {
namespace {

using namespace kiwa_test;

int handled[NSIG];
void app_handler(int sig) { ++handled[sig]; }

class Signals : public bsd_fixture {
 public:
  void SetUp() override {
    bsd_fixture::SetUp();
    for (int& n : handled) n = 0;
    s = connected_stream();
  }
  // recv on the silent peer while `send_signals` runs once at the given
  // pass of the wait; prints the result, the error and what the handlers saw.
  void blocked_recv(const std::function<void()>& send_signals, int at_pass = 3) {
    int pass = 0;
    on_yield = [&] {
      if (++pass == at_pass) send_signals();
    };
    char buf[8];
    int n = recv(s, buf, sizeof buf, 0);
    on_yield = nullptr;
    std::printf("recv %d errno %d int %d quit %d pipe %d\n", n, stack_errno, handled[SIGINT],
                handled[SIGQUIT], handled[SIGPIPE]);
    std::fflush(stdout);
  }
  int s = -1;
};

TEST_F(Signals, ABreakWithoutAHandlerOfTheProgramsEndsIt) {
  // The stack's own handler is what start-up left: the program ends after
  // the call, through the stack's shut-down.
  EXPECT_EQ(emu::install_signal(SIGINT, stack_sigint_handler), stack_sigint_handler);
  auto r = run_child([&] { blocked_recv(emu::raise_break); });
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_NE(r.out.find("\r\nTerminating on SIGINT"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("recv"), std::string::npos) << r.out;

  emu::install_signal(SIGINT, SIG_DFL);
  r = run_child([&] { blocked_recv(emu::raise_break); });
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_NE(r.out.find("Terminating on SIGINT"), std::string::npos) << r.out;

  r = run_child([&] { blocked_recv([] { std::raise(SIGQUIT); }); });
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_NE(r.out.find("Terminating on SIGQUIT"), std::string::npos) << r.out;
}

TEST_F(Signals, TheProgramsHandlerRunsOnceAfterTheCall) {
  auto r = run_child([&] {
    emu::install_signal(SIGINT, app_handler);
    // Two breaks in one call: the second finds the signal ignored.
    blocked_recv([] {
      emu::raise_break();
      emu::raise_break();
    });
    std::printf("after %s\n", emu::install_signal(SIGINT, SIG_DFL) == app_handler ? "app" : "other");
  });
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, "recv -1 errno 13 int 1 quit 0 pipe 0\nafter app\n");

  r = run_child([&] {
    emu::install_signal(SIGQUIT, app_handler);
    emu::install_signal(SIGPIPE, app_handler);
    blocked_recv([] { std::raise(SIGPIPE); });
    // Two signals in one call: the first in the order SIGINT, SIGQUIT,
    // SIGPIPE is acted upon.
    blocked_recv([] {
      std::raise(SIGPIPE);
      std::raise(SIGQUIT);
    });
  });
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, "recv -1 errno 13 int 0 quit 0 pipe 1\nrecv -1 errno 13 int 0 quit 1 pipe 1\n");
}

TEST_F(Signals, AnIgnoredBreakStaysIgnoredAndAPipeSignalIsRaisedAgain) {
  auto r = run_child([&] {
    emu::install_signal(SIGINT, SIG_IGN);
    blocked_recv(emu::raise_break);
    std::printf("going on\n");
  });
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, "recv -1 errno 13 int 0 quit 0 pipe 0\ngoing on\n");

  // SIGPIPE never ends the program itself: raised again, the host's
  // default action does.
  r = run_child([&] { blocked_recv([] { std::raise(SIGPIPE); }); });
  EXPECT_EQ(r.signal, SIGPIPE) << r.out;
}

TEST_F(Signals, CaptureNests) {
  auto r = run_child([] {
    emu::install_signal(SIGQUIT, app_handler);
    emu::install_signal(SIGPIPE, app_handler);
    _sock_sig_enter();
    _sock_sig_enter();
    int inner = _sock_sig_leave();
    // Still capturing: the signal is only noted, once.
    std::raise(SIGQUIT);
    std::raise(SIGQUIT);
    int eintr = _sock_eintr_check();
    std::printf("inner %d caught %d eintr %d %d handled %d\n", inner, _sock_sig_caught(), eintr,
                stack_errno, handled[SIGQUIT]);
    // The outermost leave puts the program's handler back and raises the
    // signal for it.
    int outer = _sock_sig_leave();
    std::printf("outer %d caught %d handled %d again %d\n", outer, _sock_sig_caught(), handled[SIGQUIT],
                _sock_sig_leave());
    std::printf("back %d\n", emu::install_signal(SIGQUIT, SIG_DFL) == app_handler);
    int pipe = _sock_raise_sigpipe();
    std::printf("pipe %d %d %d\n", pipe, stack_errno, handled[SIGPIPE]);
  });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "inner 0 caught 1 eintr -1 13 handled 0\n"
            "outer -1 caught 0 handled 1 again 0\n"
            "back 1\n"
            "pipe -1 33 1\n");
}

TEST(ProcessTimes, BeforeStartUpAndAfterFourteenHours) {
  tms t;
  std::memset(&t, 0x5A, sizeof t);
  EXPECT_EQ(sock_times(&t), 0);
  EXPECT_EQ(t.tms_utime, 0u);
  EXPECT_EQ(t.tms_cutime, 0u);
  EXPECT_EQ(t.tms_cstime, 0u);
  EXPECT_EQ(t.tms_stime, 0u);
  EXPECT_EQ(sock_times(nullptr), -1);
  EXPECT_EQ(stack_errno, E_INVAL);
}

class Times : public bsd_fixture {};

TEST_F(Times, AfterFourteenHours) {
  int u = socket(AF_INET, SOCK_DGRAM, 0);   // starts the stack
  ASSERT_GE(u, 3);
  ASSERT_EQ(connect_to(u, TCP_PEER, 7), 0);
  record_of(u)->wait_s = 2;
  const uint64_t divisor = fine_clock_in_use() ? 1000 : 18;
  tms t{};
  const long user0 = sock_times(&t);
  char buf[4];
  EXPECT_EQ(recv(u, buf, sizeof buf, 0), -1);   // waits its 2 s in the call
  EXPECT_EQ(stack_errno, E_TIMEDOUT);
  tms after{};
  sock_times(&after);
  const uint64_t in_calls = uint64_t(after.tms_stime) * divisor / 91;
  EXPECT_GE(in_calls, 1990u);
  EXPECT_LE(in_calls, 2100u);
  EXPECT_LE(uint64_t(after.tms_utime), uint64_t(user0) + 91 * 100 / divisor + 1);

  const uint64_t fourteen_h = 14ull * 3600 * 1000;
  emu::clock_advance_ms(uint32_t(fourteen_h));
  const long user = sock_times(&after);
  const uint64_t want = (fourteen_h * 91) / divisor;
  EXPECT_GE(uint64_t(user), want);
  EXPECT_LE(uint64_t(user), want + 91 * 200 / divisor);
  EXPECT_EQ(uint64_t(after.tms_utime), uint64_t(user));
  close_socket(u);
}

}  // namespace
}  // namespace kiwa
