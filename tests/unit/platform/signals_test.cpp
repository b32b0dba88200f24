#include <gtest/gtest.h>

#include <csignal>

#include "platform/clock.h"
#include "platform/dpmi.h"
#include "platform/machine.h"
#include "platform/memory.h"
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

TEST_F(Signals, BreakWaitsForTheNextInterruptPoint) {
  EXPECT_EQ(install_signal(SIGINT, on_break), SIG_DFL);
  raise(SIGINT);                    // the host's signal: only counted
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(pending_breaks(), 1);
  disable();
  interrupt_point();
  EXPECT_EQ(handled, 0);            // not while interrupts are off
  enable();
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(pending_breaks(), 0);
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
