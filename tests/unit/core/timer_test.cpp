#include "core/timer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/misc.h"
#include "startup/sock_ini.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/memory.h"
#include "support/child_process.h"

using namespace kiwa;
using kiwa_test::run_child;

namespace {

// 400 x 2^32 ms after 1970 falls on 1717986918.4 s: the millisecond clock
// wraps 400 ms after this second starts.
constexpr int64_t second_before_wrap = 1717986918;

void use_virtual_wall(int64_t sec, uint32_t usec) {
  emu::clock_use_virtual(true);
  emu::clock_set_wall(sec, usec);
}

void set_tz(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// The next local midnight after t.
int64_t next_local_midnight(int64_t t) {
  time_t tt = time_t(t);
  struct tm l{};
  localtime_r(&tt, &l);
  l.tm_mday += 1;
  l.tm_hour = l.tm_min = l.tm_sec = 0;
  l.tm_isdst = -1;
  return int64_t(mktime(&l));
}

int64_t wall_us() {
  emu::wall_time w = emu::wall_now();
  return w.sec * 1000000 + w.usec;
}

int64_t stack_us() {
  stack_timeval tv{};
  if (stack_gettimeofday(&tv, nullptr) != 0) return -1;
  return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Steps the virtual clock from `start` in `step_ms` steps and reports the
// first step at which the source disagrees with the host clock by a
// millisecond or more, or runs backwards; "ok" when none does.
std::string follow_host_clock(int64_t start, int steps, uint64_t step_ms) {
  use_virtual_wall(start, 250000);
  misc_init();
  int64_t last = 0;
  for (int i = 0; i < steps; ++i) {
    int64_t ours = stack_us(), host = wall_us();
    if (ours - host >= 1000 || host - ours >= 1000)
      return "step " + std::to_string(i) + ": off by " + std::to_string(ours - host) + " us";
    if (ours < last) return "step " + std::to_string(i) + ": went back";
    last = ours;
    emu::clock_advance_ms(step_ms);
  }
  return "ok";
}

}  // namespace

TEST(TimerSet, NeverGivesZero) {
  init_userSuppliedTimerTick();
  struct row { uint32_t count, ms, expected; };
  const row rows[] = {
      {0, 0, 1}, {0, 5, 5}, {0xFFFFFFF0u, 0x10, 1}, {0xFFFFFFF0u, 0x11, 1}, {100, 900, 1000},
  };
  for (const row& c : rows) {
    user_tick_count = c.count;
    EXPECT_EQ(timer_set(c.ms), c.expected) << c.count << "+" << c.ms;
  }
}

TEST(TimerExpired, ZeroIsNeverExpired) {
  init_userSuppliedTimerTick();
  for (uint32_t count : {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    user_tick_count = count;
    EXPECT_EQ(timer_expired(0), 0) << count;
  }
}

TEST(TimerExpired, SurvivesTheWrapOfTheClock) {
  init_userSuppliedTimerTick();
  struct row { uint32_t start, ms, advance; int expired; };
  const row rows[] = {
      {0xFFFFFF00u, 0x80, 0x7F, 0},   // set and due before the wrap
      {0xFFFFFF00u, 0x80, 0x80, 1},
      {0xFFFFFF00u, 0x80, 0x180, 1},  // checked after the wrap
      {0xFFFFFF00u, 0x200, 0xFF, 0},  // set before the wrap, due after it
      {0xFFFFFF00u, 0x200, 0x100, 0},
      {0xFFFFFF00u, 0x200, 0x1FF, 0},
      {0xFFFFFF00u, 0x200, 0x200, 1},
      {0xFFFFFF00u, 0x200, 0x5000, 1},
      {0xFFFFFFFFu, 1, 1, 0},         // due exactly at the wrap: 0 became 1
      {0xFFFFFFFFu, 1, 2, 1},
      {0x7FFFFF00u, 0x200, 0x1FF, 0}, // the signed midpoint is no wrap either
      {0x7FFFFF00u, 0x200, 0x200, 1},
  };
  for (const row& c : rows) {
    user_tick_count = c.start;
    ms_timeout t = timer_set(c.ms);
    EXPECT_EQ(timer_expired(t), 0) << std::hex << c.start << "+" << c.ms;
    user_timer_tick_add(c.advance);
    EXPECT_EQ(timer_expired(t), c.expired) << std::hex << c.start << "+" << c.ms << " after " << c.advance;
  }
}

TEST(TimerCompare, OrdersAcrossTheWrap) {
  struct row { ms_timeout a, b; int cmp; long diff; };
  const row rows[] = {
      {5, 5, 0, 0},
      {4, 5, -1, -1},
      {5, 4, 1, 1},
      {0xFFFFFFF0u, 0x10, -1, -0x20},   // a is before the wrap, b after it
      {0x10, 0xFFFFFFF0u, 1, 0x20},
      {1, 0xFFFFFFFFu, 1, 2},
  };
  for (const row& c : rows) {
    EXPECT_EQ(timer_compare(c.a, c.b), c.cmp) << c.a << " " << c.b;
    EXPECT_EQ(timer_diff(c.a, c.b), c.diff) << c.a << " " << c.b;
  }
}

TEST(TimerExpired, TimeOfDaySourcesSurviveTheWrap) {
  struct row { const char* source; int hires; };
  const row rows[] = {{"C library", 0}, {"8254", 1}};
  for (const row& c : rows) {
    auto r = run_child([&] {
      set_tz("EST5");
      use_virtual_wall(second_before_wrap, 500);   // mid-millisecond
      misc_init();
      hires_timer(c.hires);
      ms_timeout before = timer_set(200);
      ms_timeout after = timer_set(500);
      printf("%u %u ", before, after);
      emu::clock_advance_ms(199);
      printf("%d%d ", timer_expired(before), timer_expired(after));
      emu::clock_advance_ms(1);
      printf("%d%d ", timer_expired(before), timer_expired(after));
      emu::clock_advance_ms(299);
      printf("%d%d ", timer_expired(before), timer_expired(after));
      emu::clock_advance_ms(1);
      printf("%d%d", timer_expired(before), timer_expired(after));
    });
    EXPECT_EQ(r.out, "4294967096 100 00 10 10 11") << c.source;
  }
}

TEST(UserTick, ClockStandsStillWithoutAdditions) {
  emu::clock_use_virtual(true);
  init_userSuppliedTimerTick();
  EXPECT_EQ(hires_on, 0);
  ms_timeout t = timer_set(10);
  emu::clock_advance_ms(3600000);
  EXPECT_EQ(timer_expired(t), 0);
  EXPECT_EQ(user_timer_tick_add(9), 9u);
  EXPECT_EQ(timer_expired(t), 0);
  user_timer_tick_add(1);
  EXPECT_EQ(timer_expired(t), 1);
  user_timer_tick_add(2500);
  stack_timeval tv{};
  ASSERT_EQ(stack_gettimeofday(&tv, nullptr), 0);
  EXPECT_EQ(tv.tv_sec, user_tick_base + 2);
  EXPECT_EQ(tv.tv_usec, 510000u);
}

TEST(TimeOfDay, LibrarySourceIsTheHostClock) {
  set_tz("JST-9");
  use_virtual_wall(1700000000, 0);
  misc_init();
  hires_timer(0);
  EXPECT_EQ(follow_host_clock(1700000000, 30, 7777), "ok");
}

TEST(TimeOfDay, RefinedSourceFollowsTheHostClockAcrossLocalMidnight) {
  const char* zones[] = {"UTC0", "EST5", "JST-9", "NPT-5:45", "HST10", "LINT-14"};
  for (const char* tz : zones) {
    auto r = run_child([&] {
      set_tz(tz);
      int64_t midnight = next_local_midnight(1700000000);
      // From 3 s before local midnight to 3 s after, in 250 ms steps.
      printf("%s", follow_host_clock(midnight - 3, 24, 250).c_str());
    });
    EXPECT_EQ(r.out, "ok") << tz;
  }
}

TEST(TimeOfDay, RefinedSourceFollowsTheHostClockThroughADay) {
  auto r = run_child([] {
    set_tz("EST5");
    printf("%s", follow_host_clock(1700000000, 100, 997 * 1000).c_str());   // ~27 h
  });
  EXPECT_EQ(r.out, "ok");
}

TEST(TimeOfDay, RefinedSourceFollowsDaylightSavingChanges) {
  // Central Europe: 31 March 2024 01:00 UTC the clock goes 02:00 -> 03:00,
  // 27 October 2024 01:00 UTC it goes 03:00 -> 02:00.
  const int64_t changes[] = {1711846800, 1729990800};
  for (int64_t change : changes) {
    auto r = run_child([&] {
      set_tz("CET-1CEST,M3.5.0,M10.5.0/3");
      printf("%s", follow_host_clock(change - 5, 40, 250).c_str());
    });
    EXPECT_EQ(r.out, "ok") << change;
  }
}

TEST(TimeOfDay, ZoneRecordForTheComputedTime) {
  struct row { const char* tz; int64_t when; int west; int dst; };
  const row rows[] = {
      {"EST5", 1700000000, 300, 0},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1720000000, -120, 1},   // July
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1700000000, -60, 0},    // November
  };
  for (const row& c : rows) {
    for (int hires : {0, 1}) {
      auto r = run_child([&] {
        set_tz(c.tz);
        use_virtual_wall(c.when, 0);
        misc_init();
        hires_timer(hires);
        stack_timezone tz{};
        stack_timeval tv{};
        int rc = stack_gettimeofday(&tv, &tz);
        printf("%d %d %d", rc, tz.tz_minuteswest, tz.tz_dsttime);
      });
      EXPECT_EQ(r.out, "0 " + std::to_string(c.west) + " " + std::to_string(c.dst))
          << c.tz << " hires " << hires;
    }
  }
}

TEST(TimeOfDay, TimeStampCounterSourceFollowsTheHostClock) {
  setenv("USE_RDTSC", "1", 1);
  misc_init();
  ASSERT_EQ(rdtsc_in_use, 1) << "this machine's processor has no usable time-stamp counter";
  EXPECT_GT(cpu_mhz, 0u);
  // The calibration itself is tested apart; a busy machine can stretch it by
  // a few per cent, which the comparison below would multiply.
  cpu_mhz = uint32_t(emu::tsc_hz() / 1000000);
  // The counter is anchored where a second of the time of day begins; a
  // busy machine may see that edge a few milliseconds late.
  int64_t offset = stack_us() - wall_us();
  EXPECT_LT(std::llabs(offset), 50000);
  for (int i = 0; i < 5; ++i) {
    int64_t until = wall_us() + 20000;
    while (wall_us() < until) {
    }
    int64_t ours = stack_us(), host = wall_us();
    EXPECT_LT(std::llabs(ours - host - offset), 1000) << i;
    uint64_t stamp = rdtsc_read();
    stack_timeval tv{};
    ASSERT_EQ(tsc_to_timeval(&stamp, &tv), 1);
    EXPECT_LT(std::llabs(int64_t(tv.tv_sec) * 1000000 + tv.tv_usec - wall_us() - offset), 1000) << i;
  }
}

TEST(TimeStamps, NoConversionWithoutTheCounterSource) {
  misc_init();
  ASSERT_EQ(rdtsc_in_use, 0);
  uint64_t stamp = 12345;
  stack_timeval tv{};
  EXPECT_EQ(tsc_to_timeval(&stamp, &tv), 0);
  EXPECT_EQ(tsc_to_timeval(nullptr, &tv), 0);
  EXPECT_EQ(tsc_to_timeval(&stamp, nullptr), 0);
  cpu_mhz = 0;
  EXPECT_EQ(tsc_microseconds(&stamp), 0u);
}

TEST(TimeOfDay, DifferenceInMicroseconds) {
  struct row { stack_timeval a, b; long double us; };
  const row rows[] = {
      {{10, 500}, {10, 400}, 100},
      {{11, 0}, {10, 999999}, 1},
      {{10, 0}, {11, 0}, -1000000},
      {{4000000000u, 0}, {0, 0}, 4e15L},
  };
  for (const row& c : rows) EXPECT_EQ(timeval_diff_us(&c.a, &c.b), c.us);
}

TEST(BiosTicks, ElapsedTicksGoOnAcrossMidnight) {
  auto r = run_child([] {
    set_tz("EST5");
    int64_t midnight = next_local_midnight(1700000000);
    use_virtual_wall(midnight - 1, 0);
    uint32_t before_midnight = emu::peekl(0x46C);
    uint32_t first = elapsed_bios_ticks();
    emu::clock_advance_ms(2000);
    uint32_t after_midnight = emu::peekl(0x46C);
    printf("%u %u %u %u", before_midnight > 0x1800B0 - 20, after_midnight < 20, first,
           elapsed_bios_ticks());
  });
  // Two seconds are 36.4 ticks of 86400 s / 0x1800B0.
  EXPECT_TRUE(r.out == "1 1 0 36" || r.out == "1 1 0 37") << r.out;
}

TEST(BiosTicks, PitClockIsTheLocalTimeOfDay) {
  set_tz("JST-9");
  use_virtual_wall(1700000000, 123456);   // 07:13:20.123 local
  EXPECT_NEAR(double(pit_clock_ms()), (7 * 3600 + 13 * 60 + 20) * 1000.0 + 123, 1.0);
  emu::clock_advance_ms(3600000);
  EXPECT_NEAR(double(pit_clock_ms()), (8 * 3600 + 13 * 60 + 20) * 1000.0 + 123, 1.0);
}

TEST(BiosTicks, WaitForTicks) {
  uint32_t start = emu::peekl(0x46C);
  wait_bios_ticks(2);
  uint32_t now = emu::peekl(0x46C);
  EXPECT_GE(now - start, 2u);
  EXPECT_LE(now - start, 3u);
}

TEST(CpuSpeed, MeasuredAgainstTheBiosTicks) {
  // A busy machine can preempt the measurement between a tick edge and the
  // counter read: one good measurement out of five is enough.
  double rate = double(emu::tsc_hz()), best = 0;
  for (int i = 0; i < 5 && std::abs(best - rate) > rate * 0.01; ++i) {
    double measured = double(measure_cpu_speed());
    if (std::abs(measured - rate) < std::abs(best - rate)) best = measured;
  }
  EXPECT_NEAR(best, rate, rate * 0.01);
}

TEST(Texts, HoursMinutesSeconds) {
  struct row { uint32_t s; const char* text; };
  const row rows[] = {
      {0, "00:00:00"}, {59, "00:00:59"}, {3723, "01:02:03"}, {86399, "23:59:59"}, {360000, "100:00:00"},
  };
  for (const row& c : rows) EXPECT_STREQ(hms_text(c.s), c.text) << c.s;
}

TEST(Texts, TimeSinceStartUp) {
  stack_start_time = 1000000;
  struct row { ms_timeout t; const char* text; };
  const row rows[] = {
      {0, "00:00:00.000"},
      {1000000, "00:00:00.000"},
      {1000000 + 3723004, "01:02:03.004"},
      {1000000 + 59999, "00:00:59.999"},
      {999000, "-00:00:01.000"},
  };
  for (const row& c : rows) EXPECT_STREQ(hms_ms_text(c.t), c.text) << c.t;
  init_userSuppliedTimerTick();   // the counter itself is the time since start
  EXPECT_STREQ(hms_ms_text(3723004), "01:02:03.004");
}

TEST(Texts, TimerValueHasMillisecondsOnAFineClock) {
  misc_init();
  hires_timer(0);
  EXPECT_STREQ(timer_value_text(12340), "12.34");
  hires_timer(1);
  EXPECT_STREQ(timer_value_text(12340), "12.340");
}

TEST(IntervalTimer, DrivesTheClockUntilTheExitList) {
  init_timer_isr();
  ASSERT_EQ(timer_isr_installed, 1);
  EXPECT_EQ(user_tick_mode, 1);
  EXPECT_GE(alarm_interval_us, 1000);
  EXPECT_EQ(exit_list[0].fn, exit_timer_isr);
  EXPECT_EQ(exit_list[0].order, -2);
  init_timer_isr();   // once only
  EXPECT_EQ(num_ins, 1);
  uint32_t start = user_tick_count;
  int64_t give_up = wall_us() + 5000000;
  while (user_tick_count == start && wall_us() < give_up) {
  }
  EXPECT_NE(user_tick_count, start);
  rundown_run();
  EXPECT_EQ(timer_isr_installed, 0);
  EXPECT_EQ(user_tick_mode, 0);
  uint32_t stopped = user_tick_count;
  give_up = wall_us() + 20000;
  while (wall_us() < give_up) {
  }
  EXPECT_EQ(user_tick_count, stopped);
}

TEST(IntervalTimer, KeepsTheRemainderBelowAMillisecond) {
  struct row { long interval_us; int ticks; uint32_t ms; };
  const row rows[] = {{1000, 3, 3}, {1500, 4, 6}, {999, 1000, 999}, {54925, 20, 1098}};
  for (const row& c : rows) {
    auto r = run_child([&] {
      alarm_interval_us = c.interval_us;
      for (int i = 0; i < c.ticks; ++i) timer_isr_tick();
      printf("%u", user_tick_count);
    });
    EXPECT_EQ(r.out, std::to_string(c.ms)) << c.interval_us;
  }
}

TEST(UserTick, AdjustTakesBackMilliseconds) {
  init_userSuppliedTimerTick();
  user_timer_tick_add(5000);
  timer_adjust_ms(1200);
  EXPECT_EQ(user_tick_count, 3800u);
}

namespace {

// A device that moves the virtual clock on at every interrupt point, so the
// stack's waits for the BIOS tick and for the next second come to an end.
constexpr uint64_t default_step_ns = 10000;
uint64_t step_ns = default_step_ns;
void move_clock(void*) { emu::clock_advance_ns(step_ns); }

void clock_moves_while_waiting(uint64_t tsc_hz) {
  step_ns = default_step_ns;
  emu::machine_init();
  emu::clock_use_virtual(true);
  emu::clock_set_virtual_tsc_hz(tsc_hz);
  emu::device_register({"clock mover", move_clock, nullptr, nullptr});
}

}  // namespace

TEST(CpuSpeed, TwoTicksAreTwiceADayOverTheTicksOfADay) {
  clock_moves_while_waiting(1000000000);
  // Steps of 10 us against 110 ms: a tenth of what taking two ticks as
  // 110 ms would be off by.
  double measured = double(measure_cpu_speed());
  EXPECT_NEAR(measured, 1e9, 1e9 * 0.0002);
}

TEST(CpuSpeed, BelowOneMegahertzTurnsTheCounterSourceOff) {
  // The measurement ends on a tick edge seen a step late at most, so the
  // speed may come out a hair low and truncate to the megahertz below.
  struct row { uint64_t hz; const char* out; const char* or_out; };
  const row rows[] = {
      {900000, "CPU speed is 0?\r\n0 0 0", "CPU speed is 0?\r\n0 0 0"},
      {250000000, "250 1 1", "249 1 1"},
  };
  for (const row& c : rows) {
    auto r = run_child([&] {
      setenv("USE_RDTSC", "1", 1);
      clock_moves_while_waiting(c.hz);
      misc_init();
      printf("%u %d %d", cpu_mhz, rdtsc_requested, rdtsc_in_use);
    });
    EXPECT_TRUE(r.out == c.out || r.out == c.or_out) << c.hz << ": " << r.out;
  }
}

TEST(TimeOfDay, TimeStampCounterSourceOnTheVirtualClock) {
  setenv("USE_RDTSC", "1", 1);
  clock_moves_while_waiting(1000000000);
  emu::clock_set_wall(1700000000, 300000);
  misc_init();
  EXPECT_NEAR(double(cpu_mhz), 1000.0, 1.0);
  cpu_mhz = 1000;   // the conversion, apart from the calibration
  stack_us();       // the counter is anchored at the next second
  step_ns = 0;   // the clock stands still unless the test moves it
  for (int i = 0; i < 20; ++i) {
    EXPECT_LT(std::llabs(stack_us() - wall_us()), 2) << i;
    emu::clock_advance_ms(12345);
  }
}
