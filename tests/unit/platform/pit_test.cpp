#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/clock.h"
#include "platform/memory.h"
#include "platform/ports.h"

namespace {

using namespace emu;

// The stack's way: mode 2, full count, then latch and read low, high.
void program_full_count() {
  outportb(0x43, 0x34);
  outportb(0x40, 0x00);
  outportb(0x40, 0x00);
}

uint16_t latch_and_read() {
  outportb(0x43, 0x04);
  uint8_t lo = inportb(0x40);
  uint8_t hi = inportb(0x40);
  return uint16_t(lo | hi << 8);
}

// ticks * 65536 - count, read until tick and count agree as the stack does.
int64_t clocks() {
  for (;;) {
    uint32_t t1 = peekl(0x46C);
    uint16_t c = latch_and_read();
    uint32_t t2 = peekl(0x46C);
    if (t1 == t2) return int64_t(t1) * 65536 - c;
  }
}

void at_local(int64_t sec, uint32_t usec) {
  setenv("TZ", "UTC", 1);
  tzset();
  clock_use_virtual(true);
  clock_set_wall(sec, usec);
}

TEST(Pit, CountFallsWithinATickAndReloads) {
  at_local(1700006400, 0);
  program_full_count();
  EXPECT_EQ(latch_and_read(), 65535);        // a tick has just begun
  clock_advance_ns(27462747);                // half a tick of 54925494.6 ns
  EXPECT_NEAR(latch_and_read(), 32767, 1);
  clock_advance_ns(27462748);                // the next tick
  EXPECT_EQ(peekl(0x46C), 1u);
  EXPECT_NEAR(latch_and_read(), 65535, 1);
}

TEST(Pit, LatchHoldsTheCountUntilRead) {
  at_local(1700006400, 500000);
  program_full_count();
  outportb(0x43, 0x04);
  clock_advance_ms(10);
  uint8_t lo = inportb(0x40);
  uint8_t hi = inportb(0x40);
  uint16_t latched = uint16_t(lo | hi << 8);
  clock_use_virtual(true);
  // The count read now is the one at the latch, 10 ms (11932 counts) back.
  uint16_t now = latch_and_read();
  int diff = int(latched) - int(now);
  if (diff < 0) diff += 65536;
  EXPECT_NEAR(diff, 11932, 2);
}

TEST(Pit, TicksTimesCountIsMonotonicAcrossTickEdges) {
  at_local(1700006400, 0);
  program_full_count();
  int64_t last = clocks();
  // Steps of 1 us to 7 ms, crossing many tick edges.
  for (int i = 0; i < 5000; ++i) {
    clock_advance_ns(uint64_t(1000 + (i * 7919) % 7000000));
    int64_t now = clocks();
    ASSERT_GT(now, last) << "step " << i;
    last = now;
  }
}

TEST(Pit, HostClockIsMonotonicToo) {
  program_full_count();
  int64_t last = clocks();
  for (int i = 0; i < 20000; ++i) {
    int64_t now = clocks();
    ASSERT_GE(now, last) << "read " << i;
    last = now;
  }
}

// Between readings of the host's clock the count is moved on by the
// time-stamp counter: across tick edges it still never runs backwards, and
// over a fifth of a second it follows the host's clock. Each count is taken
// between two readings of the host's clock, so a loaded machine that stops
// the test between a count and its reading widens the bounds instead of
// failing it.
TEST(Pit, HostClockIsMonotonicAcrossTickEdgesAndFollowsTheHost) {
  program_full_count();
  auto host_ns = [] {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  };
  const uint32_t first_tick = peekl(0x46C);
  const int64_t first_before = host_ns();
  const int64_t first = clocks();
  const int64_t first_after = host_ns();
  int64_t last = first, last_before = first_before, last_after = first_after;
  while (last_before - first_after < 200000000 || peekl(0x46C) - first_tick < 3) {
    last_before = host_ns();
    int64_t now = clocks();
    last_after = host_ns();
    ASSERT_GE(now, last);
    last = now;
  }
  const double rate = 1193180.0 / 1e9;
  const double least = double(last_before - first_after) * rate;
  const double most = double(last_after - first_before) * rate;
  EXPECT_GE(double(last - first), least * 0.99 - 100);
  EXPECT_LE(double(last - first), most * 1.01 + 100);
}

TEST(Pit, RateMatchesTheTick) {
  at_local(1700006400, 0);
  program_full_count();
  int64_t a = clocks();
  clock_advance_ms(1000);
  int64_t b = clocks();
  // 0x1800B0 ticks a day of 65536 counts: 1,193,180 counts a second.
  EXPECT_NEAR(double(b - a), 1193180.1, 1.5);
}

TEST(Pit, ShorterReloadCountsItsOwnPeriod) {
  at_local(1700006400, 0);
  outportb(0x43, 0x34);
  outportb(0x40, 0x00);
  outportb(0x40, 0x10);                      // 4096
  EXPECT_LT(latch_and_read(), 4096);
}

TEST(Pit, UnclaimedPortsFloat) {
  EXPECT_EQ(inportb(0x41), 0xFF);
  EXPECT_EQ(inportb(0x310), 0xFF);
  EXPECT_EQ(inportw(0x300), 0xFFFF);
  outportb(0x310, 0);                        // swallowed
  EXPECT_EQ(inportb(0x310), 0xFF);
}

}  // namespace
