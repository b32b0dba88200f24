#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/clock.h"
#include "platform/dpmi.h"
#include "platform/machine.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "platform/signals.h"

namespace {

using namespace emu;

int handled = 0;
void on_break(int sig) {
  EXPECT_EQ(sig, SIGINT);
  ++handled;
}

class Signals : public ::testing::Test {
 protected:
  void SetUp() override { handled = 0; }
};

// A break from outside (another process) is only counted until the next
// interrupt point; the program's own raise() runs the handler at once.
TEST_F(Signals, BreakFromOutsideWaitsForTheNextInterruptPoint) {
  EXPECT_EQ(install_signal(SIGINT, on_break), SIG_DFL);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    kill(getppid(), SIGINT);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  while (pending_breaks() == 0 && handled == 0) usleep(1000);
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(pending_breaks(), 1);
  disable();
  interrupt_point();
  EXPECT_EQ(handled, 0);            // not while interrupts are off
  enable();
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(pending_breaks(), 0);

  disable();
  raise(SIGINT);
  EXPECT_EQ(handled, 2);            // before raise returned
  EXPECT_EQ(pending_breaks(), 0);
  enable();
  EXPECT_EQ(handled, 2);
}

TEST_F(Signals, EachBreakIsDeliveredOnce) {
  install_signal(SIGINT, on_break);
  raise_break();
  raise_break();
  peekl(0x46C);                     // a BIOS-area read is an interrupt point
  EXPECT_EQ(handled, 2);
  interrupt_point();
  EXPECT_EQ(handled, 2);
}

TEST_F(Signals, IgnoredAndDefault) {
  EXPECT_EQ(install_signal(SIGINT, on_break), SIG_DFL);
  EXPECT_EQ(install_signal(SIGINT, SIG_IGN), on_break);
  raise(SIGINT);
  interrupt_point();
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(install_signal(SIGINT, SIG_DFL), SIG_IGN);
  EXPECT_EXIT(raise_break(), ::testing::KilledBySignal(SIGINT), "");
}

TEST_F(Signals, OtherSignalsAreTheHosts) {
  static int got;
  got = 0;
  auto fn = [](int) { ++got; };
  EXPECT_EQ(install_signal(SIGUSR1, fn), SIG_DFL);
  raise(SIGUSR1);
  EXPECT_EQ(got, 1);                // at once, not at an interrupt point
  EXPECT_EQ(install_signal(SIGUSR1, SIG_DFL), fn);
}

// The console and the COM ports write for the machine: a reader that went
// away loses the bytes and raises nothing in the program.
TEST_F(Signals, TheMachinesOwnWritesRaiseNoSigpipe) {
  static int pipes;
  pipes = 0;
  install_signal(SIGPIPE, [](int) { ++pipes; });
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  errno = 0;
  EXPECT_EQ(quiet_write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(pipes, 0);
  // The program's own write still gets its signal.
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(pipes, 1);
  close(fds[1]);
  install_signal(SIGPIPE, SIG_DFL);
}

volatile int ticks = 0;
void tick() { ticks = ticks + 1; }

TEST_F(Signals, IntervalTimerIsGrantedInWholeMilliseconds) {
  struct { long ask, grant; } cases[] = {{1, 1000}, {999, 1000}, {1000, 1000}, {1001, 2000},
                                         {55000, 55000}};
  for (const auto& c : cases) EXPECT_EQ(set_interval_timer(c.ask, tick), c.grant) << c.ask;
  EXPECT_EQ(set_interval_timer(0, tick), 0);
  set_interval_timer(1, tick);
  while (ticks < 3) dpmi_yield();
  stop_interval_timer();
  int seen = ticks;
  for (int i = 0; i < 20; ++i) dpmi_yield();
  EXPECT_EQ(ticks, seen);
}

}  // namespace
