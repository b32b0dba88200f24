#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/clock.h"
#include "platform/memory.h"

namespace {

using namespace emu;

constexpr uint32_t tick_addr = 0x46C;
constexpr uint32_t midnight_addr = 0x470;

// Local midnight of a fixed day in a zone without daylight saving.
int64_t midnight_utc() {
  setenv("TZ", "UTC", 1);
  tzset();
  return 1700006400;                 // 2023-11-15 00:00:00 UTC
}

TEST(Clock, VirtualClockMovesOnlyWhenAdvanced) {
  clock_use_virtual(true);
  uint64_t t0 = now_ns();
  EXPECT_EQ(now_ns(), t0);
  clock_advance_ms(5);
  EXPECT_EQ(now_ns(), t0 + 5000000);
  wall_time w0 = wall_now();
  clock_advance_ns(1500000);
  wall_time w1 = wall_now();
  EXPECT_EQ((w1.sec - w0.sec) * 1000000 + int64_t(w1.usec) - int64_t(w0.usec), 1500);
}

TEST(Clock, TickRunsAt18Point2HzFromLocalMidnight) {
  clock_use_virtual(true);
  clock_set_wall(midnight_utc(), 0);
  EXPECT_EQ(peekl(tick_addr), 0u);
  struct { uint64_t ms; uint32_t ticks; } cases[] = {
      {54, 0},          // a tick lasts 54.925 ms
      {55, 1},
      {1000, 18},
      {10000, 182},
      {3600000, 65543}, // 18.2065 Hz * 3600 s
  };
  int64_t base = midnight_utc();
  for (const auto& c : cases) {
    clock_set_wall(base + int64_t(c.ms / 1000), uint32_t(c.ms % 1000) * 1000);
    EXPECT_EQ(peekl(tick_addr), c.ticks) << c.ms << " ms";
  }
}

TEST(Clock, TickFollowsTheLocalZone) {
  clock_use_virtual(true);
  setenv("TZ", "EST5", 1);           // local midnight is 05:00 UTC
  tzset();
  clock_set_wall(1700006400 + 5 * 3600, 0);
  EXPECT_EQ(peekl(tick_addr), 0u);
  EXPECT_EQ(tz_minutes_west(), 300);
}

TEST(Clock, TickWrapsAtMidnightAndSetsTheFlag) {
  clock_use_virtual(true);
  int64_t next_midnight = midnight_utc() + 86400;
  clock_set_wall(next_midnight - 1, 0);
  uint32_t before = peekl(tick_addr);
  EXPECT_EQ(before, bios_ticks_per_day - 19);   // 18.2065 ticks in the last second
  EXPECT_EQ(peekb(midnight_addr), 0);
  clock_advance_ms(999);
  EXPECT_EQ(peekl(tick_addr), bios_ticks_per_day - 1);
  clock_advance_ms(1);
  EXPECT_EQ(peekl(tick_addr), 0u);
  EXPECT_EQ(peekb(midnight_addr), 1);
}

// The tick a moment of the host's time of day falls in (TZ=UTC); `later`
// rounds the microsecond up, as the machine reads the clock to the ns.
uint32_t ticks_at(wall_time w, uint64_t later = 0) {
  uint64_t us = uint64_t(w.sec % 86400) * 1000000 + w.usec + later;
  return uint32_t(us * bios_ticks_per_day / 86400000000ull);
}

// The word read from memory is the tick of the moment it was read, also
// between the host clock's readings that the machine skips while the
// time-stamp counter vouches for the tick, and it moves with the ticks.
TEST(Clock, TickWordKeepsUpWithTheHostClock) {
  setenv("TZ", "UTC", 1);
  tzset();
  uint32_t distinct = 0, last = ~0u;
  const uint64_t end = now_ns() + 300000000ull;   // past the counter's rating, 5 ticks
  while (now_ns() < end) {
    uint32_t before = ticks_at(wall_now());
    uint32_t word = peekl(tick_addr);
    uint32_t after = ticks_at(wall_now(), 1);
    if (after < before) continue;                // midnight in between
    ASSERT_LE(before, word);
    ASSERT_LE(word, after);
    if (word != last) ++distinct;
    last = word;
  }
  EXPECT_GE(distinct, 4u);
  // The virtual clock takes over at once.
  clock_use_virtual(true);
  clock_set_wall(midnight_utc(), 0);
  EXPECT_EQ(peekl(tick_addr), 0u);
}

TEST(Clock, VirtualTscFollowsTheVirtualClock) {
  clock_use_virtual(true);
  clock_set_virtual_tsc_hz(2000000000ull);
  uint64_t c0 = rdtsc();
  clock_advance_ms(3);
  EXPECT_EQ(rdtsc() - c0, 6000000u);
  EXPECT_EQ(tsc_hz(), 2000000000ull);
}

TEST(Clock, HostTscAdvances) {
  uint64_t a = rdtsc();
  uint64_t b = rdtsc();
  EXPECT_GT(b, a);
  EXPECT_GT(tsc_hz(), 1000000ull);
}

TEST(Clock, AdvancingTheHostClockIsFatal) {
  EXPECT_EXIT(clock_advance_ms(1), ::testing::ExitedWithCode(255), "virtual clock");
}

TEST(Clock, NoTscMeansRdtscIsMisuse) {
  set_tsc_available(false);
  EXPECT_FALSE(tsc_available());
  EXPECT_EXIT(rdtsc(), ::testing::ExitedWithCode(255), "time-stamp counter");
}

}  // namespace
