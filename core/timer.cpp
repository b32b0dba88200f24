// The stack's millisecond clock. Every time-out in the stack is an absolute
// value on this one 32-bit clock; its source is the time of day (C library,
// BIOS tick refined by the 8254, or the time-stamp counter) or a tick counter
// that the application or the interval timer drives.
#include "core/timer.h"

#include <cinttypes>
#include <cstdio>

#include "core/misc.h"
#include "core/strings.h"
#include "core/trace2com.h"
#include "platform/clock.h"
#include "platform/dpmi.h"
#include "platform/memory.h"
#include "platform/ports.h"
#include "platform/signals.h"

namespace kiwa {

ms_timeout stack_start_time = 0;
int stack_start_day = 0;
int user_tick_mode = 0;
uint32_t user_tick_count = 0;
uint32_t user_tick_base = 0;
int hires_on = 0;
uint32_t cpu_mhz = 0;
long tz_offset_seconds = 0;
int timer_isr_installed = 0;
long alarm_interval_us = 0;

namespace {

constexpr uint32_t bios_tick_address = 0x46C;   // 0040:006C
constexpr uint64_t pit_counts_per_tick = 65536;
// The BIOS counts 0x1800B0 ticks from midnight to midnight, so one tick is
// 86400 s / 0x1800B0 (the 8254 runs at 1,193,180 Hz). Every conversion
// between ticks, 8254 counts and time uses this one rate, so the refined
// clock meets the next day at midnight instead of jumping back.
// us = counts * 86400e6 / (0x1800B0 * 65536), reduced:
constexpr uint64_t us_per_count_num = 2109375;
constexpr uint64_t us_per_count_den = 2516864;
static_assert(uint64_t(emu::bios_ticks_per_day) * pit_counts_per_tick * us_per_count_num ==
              86400000000ull * us_per_count_den);

uint32_t bios_ticks() { return emu::peekl(bios_tick_address); }

int64_t host_time() { return emu::wall_now().sec; }

struct tsc_base_state {
  uint64_t stamp = ~0ull;    // counter value at the start of base_sec
  int64_t base_sec = 0;
};
tsc_base_state tsc_base;

struct pit_state {
  bool programmed = false;
  uint16_t last_count = 0;
};
pit_state pit;

// Day base of the refined source: the local midnight the ticks count from,
// in local seconds, and the second and hour of the day of the last reading.
struct pit_day_state {
  int64_t local_midnight = 0;
  uint32_t hour = 0;
  uint32_t second = 0;
};
pit_day_state pit_day;

struct elapsed_ticks_state {
  bool started = false;
  uint32_t base = 0;
  uint32_t last = 0;
};
elapsed_ticks_state elapsed;

uint32_t alarm_remainder_us = 0;   // touched only by the interval-timer tick

// The BIOS tick and the 8254 counts passed in it. The tick and the count are
// read until the tick did not move in between, so both belong to the same
// tick. The count falls from 65535 within each tick, so 65535 - count counts
// have passed in it.
struct pit_reading {
  uint32_t tick;
  uint32_t in_tick;   // counts passed in the tick
};
pit_reading pit_read_tick() {
  uint32_t before, after;
  uint16_t count;
  do {
    before = bios_ticks();
    count = pit_read_counter();
    after = bios_ticks();
  } while (before != after);
  return {before, 0xFFFFu - count};
}

// 8254 counts since midnight.
uint64_t pit_counts_since_midnight() {
  const pit_reading r = pit_read_tick();
  return uint64_t(r.tick) * pit_counts_per_tick + r.in_tick;
}

// The microseconds of a tick's start are divided out once a tick (the
// 64-bit division is a library call on this machine), and split into the
// second of the day and the microseconds into it. Within the tick the
// count's share is exact in 32 bits: the divisor is 128 x 19663, and
// count x num = count x 128 x 16479 + count x 63, so the shift by 7 takes
// count x 16479 whole and leaves (count x 63 + remainder) >> 7.
struct tick_us_state {
  bool known = false;       // a reading was made
  uint32_t tick = 0;        // the last reading's tick
  uint64_t us = 0;          // floor(tick x 65536 x num / den)
  uint32_t remainder = 0;   // what that division left
  uint32_t second = 0;      // us / 1000000 (under 2^23 for any tick)
  uint32_t usec = 0;        // us % 1000000
  uint32_t last_in_tick_us = 0;   // the last reading's microseconds into the tick
};
tick_us_state tick_us;

constexpr uint32_t us_den_low_shift = 7;
constexpr uint32_t us_den_odd = 19663;
constexpr uint32_t us_num_high = uint32_t(us_per_count_num >> us_den_low_shift);
constexpr uint32_t us_num_low = uint32_t(us_per_count_num & ((1u << us_den_low_shift) - 1));
static_assert(uint64_t(us_den_odd) << us_den_low_shift == us_per_count_den);
static_assert((((pit_counts_per_tick - 1) * us_per_count_num + us_per_count_den) >>
               us_den_low_shift) <= 0xFFFFFFFFu);
static_assert((pit_counts_per_tick - 1) * us_num_low + us_per_count_den <= 0xFFFFFFFFu);
// A tick is shorter than a second: a reading is in its tick's second or the next.
static_assert((pit_counts_per_tick * us_per_count_num) / us_per_count_den < 1000000);

// floor((in_tick x num + remainder) / den), in 32 bits.
inline uint32_t us_in_tick(uint32_t in_tick, uint32_t remainder) {
  return (in_tick * us_num_high + ((in_tick * us_num_low + remainder) >> us_den_low_shift)) /
         us_den_odd;
}

void tick_us_start(uint32_t tick) {
  const uint64_t base = uint64_t(tick) * pit_counts_per_tick * us_per_count_num;
  const uint64_t us = base / us_per_count_den;
  tick_us.tick = tick;
  tick_us.us = us;
  tick_us.remainder = uint32_t(base % us_per_count_den);
  tick_us.second = uint32_t(us / 1000000);
  tick_us.usec = uint32_t(us - uint64_t(tick_us.second) * 1000000);
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The local midnight the BIOS ticks count from. The calendar second and the
// ticks are read apart, so near midnight they can name different days: take
// the midnight that lies within half a day of what the ticks say.
int64_t local_midnight_for(uint64_t us_since_midnight) {
  int64_t t = host_time();
  tz_offset_seconds = long(tz_offset_minutes(nullptr, time_t(t))) * 60;
  int64_t local = t - tz_offset_seconds;
  int64_t midnight = floor_div(local, 86400) * 86400;
  int64_t by_ticks = int64_t(us_since_midnight / 1000000);
  int64_t by_clock = local - midnight;
  if (by_clock - by_ticks > 43200) midnight += 86400;
  else if (by_ticks - by_clock > 43200) midnight -= 86400;
  return midnight;
}

// The clock is read many times a second: within a tick a reading takes
// 32-bit sums; the hour is divided out only when a reading left the second
// the last one fell in, and the day's midnight found again when the clock
// went back (the ticks start a new day).
void pit_time_of_day(stack_timeval* tv) {
  const pit_reading r = pit_read_tick();
  bool went_back;
  uint32_t in_us;
  if (tick_us.known && r.tick == tick_us.tick) {
    in_us = us_in_tick(r.in_tick, tick_us.remainder);
    went_back = in_us < tick_us.last_in_tick_us;
  } else {
    const bool known = tick_us.known;
    const uint64_t last_us = tick_us.us + tick_us.last_in_tick_us;
    tick_us_start(r.tick);
    in_us = us_in_tick(r.in_tick, tick_us.remainder);
    went_back = !known || tick_us.us + in_us < last_us;
    tick_us.known = true;
  }
  tick_us.last_in_tick_us = in_us;
  uint32_t second = tick_us.second;
  uint32_t usec = tick_us.usec + in_us;
  if (usec >= 1000000) {
    usec -= 1000000;
    ++second;
  }
  if (went_back || second != pit_day.second) {
    const uint32_t hour = second / 3600;
    if (went_back) {
      pit_day.local_midnight = local_midnight_for(tick_us.us + in_us);
    } else if (hour != pit_day.hour) {
      // Daylight saving changes the offset on the hour.
      tz_offset_seconds = long(tz_offset_minutes(nullptr, time_t(host_time()))) * 60;
    }
    pit_day.hour = hour;
    pit_day.second = second;
  }
  // The record holds the low 32 bits of the sum, added in 32 bits.
  tv->tv_sec = uint32_t(pit_day.local_midnight) + second + uint32_t(tz_offset_seconds);
  tv->tv_usec = usec;
}

void library_time_of_day(stack_timeval* tv) {
  emu::wall_time w = emu::wall_now();
  tv->tv_sec = uint32_t(w.sec);
  tv->tv_usec = w.usec;
}

// The time of day from the source in use: the program's own tick, the
// time-stamp counter when asked for, the 8254 with the BIOS tick, else the
// library's clock. -1 when the time-stamp counter has no rate.
inline int clock_reading(stack_timeval* now) {
  misc_init();
  if (user_tick_mode) {
    uint32_t ticks = __atomic_load_n(&user_tick_count, __ATOMIC_RELAXED);
    now->tv_sec = ticks / 1000 + user_tick_base;
    now->tv_usec = (ticks % 1000) * 1000;
  } else if (rdtsc_in_use && rdtsc_requested) {
    uint64_t us = tsc_microseconds(nullptr);
    if (us == 0) return -1;
    now->tv_sec = uint32_t(us / 1000000);
    now->tv_usec = uint32_t(us % 1000000);
  } else if (hires_on) {
    pit_time_of_day(now);
  } else {
    library_time_of_day(now);
  }
  return 0;
}

}  // namespace

// The clock wraps at 2^32 ms: seconds times 1000 is taken modulo 2^32.
uint32_t timer_now() {
  if (user_tick_mode) return __atomic_load_n(&user_tick_count, __ATOMIC_RELAXED);
  stack_timeval tv;
  if (clock_reading(&tv) != 0) library_time_of_day(&tv);
  return tv.tv_sec * 1000u + tv.tv_usec / 1000u;
}

bool fine_clock_in_use() { return hires_on || rdtsc_in_use || user_tick_mode; }


// Order by the sign of the difference, as in timer_compare.
int timer_expired(ms_timeout t) {
  if (t == 0) return 0;
  return int32_t(timer_now() - t) >= 0 ? 1 : 0;
}

long timer_diff(ms_timeout a, ms_timeout b) { return long(int32_t(a - b)); }

uint32_t time_seconds() { return uint32_t(host_time()); }

int stack_gettimeofday(stack_timeval* tv, stack_timezone* tz) {
  stack_timeval now;
  if (clock_reading(&now) != 0) return -1;
  if (tv) *tv = now;
  if (tz) tz_offset_minutes(tz, time_t(now.tv_sec));
  return 0;
}

long double timeval_diff_us(const stack_timeval* a, const stack_timeval* b) {
  return (static_cast<long double>(a->tv_sec) - b->tv_sec) * 1000000.0L +
         (static_cast<long double>(a->tv_usec) - b->tv_usec);
}

uint64_t tsc_microseconds(const uint64_t* stamp) {
  if (cpu_mhz == 0) return 0;
  if (tsc_base.stamp == ~0ull) {
    // Anchor the counter at the start of a second of the time of day.
    int64_t s = host_time();
    int64_t t;
    while ((t = host_time()) == s) emu::enable();
    tsc_base.stamp = rdtsc_read();
    tsc_base.base_sec = t;
  }
  uint64_t now = stamp ? *stamp : rdtsc_read();
  int64_t clocks = int64_t(now - tsc_base.stamp);   // a stamp may predate the anchor
  int64_t us = tsc_base.base_sec * 1000000 + clocks / int64_t(cpu_mhz);
  return us > 0 ? uint64_t(us) : 0;
}

int tsc_to_timeval(const uint64_t* stamp, stack_timeval* tv) {
  if (!stamp || !tv || !rdtsc_in_use) return 0;
  uint64_t us = tsc_microseconds(stamp);
  if (us == 0) return 0;
  tv->tv_sec = uint32_t(us / 1000000);
  tv->tv_usec = uint32_t(us % 1000000);
  return 1;
}

int hires_timer(int on) {
  __trace2com("hires_timer %s", on ? "on" : "off");
  int previous = hires_on;
  hires_on = on;
  return previous;
}

void init_userSuppliedTimerTick() {
  __trace2com("init_userSuppliedTimerTick");
  user_tick_mode = 1;
  user_tick_base = uint32_t(host_time());
  hires_on = 0;
}

uint32_t user_timer_tick_add(uint32_t ms) {
  return __atomic_add_fetch(&user_tick_count, ms, __ATOMIC_RELAXED);
}

// Runs on every interval-timer expiry. The granted interval need not be whole
// milliseconds: the part below one millisecond is carried to the next tick.
void timer_isr_tick() {
  uint32_t us = alarm_remainder_us + uint32_t(alarm_interval_us);
  __atomic_add_fetch(&user_tick_count, us / 1000, __ATOMIC_RELAXED);
  alarm_remainder_us = us % 1000;
}

void init_timer_isr() {
  if (timer_isr_installed) return;
  long granted = emu::set_interval_timer(1, timer_isr_tick);
  if (granted <= 0) return;     // no interval timer: the clock keeps its source
  alarm_interval_us = granted;
  alarm_remainder_us = 0;
  init_userSuppliedTimerTick();
  timer_isr_installed = 1;
  rundown_add(exit_timer_isr, "exit_timer_isr", -2, KIWA_SOURCE, __LINE__);
}

void exit_timer_isr() {
  if (!timer_isr_installed) return;
  emu::stop_interval_timer();
  user_tick_mode = 0;
  timer_isr_installed = 0;
}

void timer_adjust_ms(uint32_t ms) {
  __atomic_sub_fetch(&user_tick_count, ms, __ATOMIC_RELAXED);
  elapsed.base += ms / 55;
}

uint16_t pit_read_counter() {
  bool was_enabled = emu::interrupts_enabled();
  emu::disable();
  if (!pit.programmed) {
    emu::outportb(0x43, 0x34);   // channel 0, low then high byte, mode 2, binary
    emu::outportb(0x40, 0);
    emu::outportb(0x40, 0);      // full count of 65536
    pit.programmed = true;
  }
  emu::outportb(0x43, 0x04);     // latch channel 0
  uint8_t lo = emu::inportb(0x40);
  uint8_t hi = emu::inportb(0x40);
  if (was_enabled) emu::enable();
  pit.last_count = uint16_t(lo | hi << 8);
  return pit.last_count;
}

uint32_t pit_clock_ms() {
  return uint32_t(pit_counts_since_midnight() * us_per_count_num / (us_per_count_den * 1000));
}

uint32_t elapsed_bios_ticks() {
  uint32_t now = bios_ticks();
  if (!elapsed.started) {
    elapsed = {true, now, now};
    return 0;
  }
  if (now < elapsed.last) elapsed.base -= emu::bios_ticks_per_day;   // midnight
  elapsed.last = now;
  return now - elapsed.base;
}

void wait_bios_ticks(unsigned n) {
  uint32_t last = bios_ticks();
  while (n > 0) {
    emu::enable();
    uint32_t now = bios_ticks();
    if (now != last) {
      last = now;
      --n;
    }
  }
}

// Three samples of the counter across two BIOS ticks, each started on a tick
// edge. Two ticks last 2 x 86400 s / 0x1800B0.
uint64_t measure_cpu_speed() {
  wait_bios_ticks(1);
  uint64_t sum = 0;
  for (int i = 0; i < 3; ++i) {
    uint64_t start = rdtsc_read();
    wait_bios_ticks(2);
    uint64_t clocks = rdtsc_read() - start;
    sum += clocks * emu::bios_ticks_per_day / (2 * 86400ull);
  }
  return sum / 3;
}

void init_timers() {
  hires_timer(1);
  if (rdtsc_requested && rdtsc_in_use) {
    cpu_mhz = uint32_t(measure_cpu_speed() / 1000000);
    if (cpu_mhz == 0) {
      con_putsnl("CPU speed is 0?");
      rdtsc_requested = 0;
      rdtsc_in_use = 0;
    }
  }
  init_timezone();
}

int tz_offset_minutes(stack_timezone* tz, time_t t) {
  struct tm local{};
  localtime_r(&t, &local);
  int west = int(-local.tm_gmtoff / 60);
  if (tz) {
    tz->tz_minuteswest = west;
    tz->tz_dsttime = local.tm_isdst > 0 ? 1 : 0;
  }
  return west;
}

void init_timezone() {
  tzset();
  tz_offset_seconds = long(tz_offset_minutes(nullptr, time_t(host_time()))) * 60;
}

const char* timer_value_text(ms_timeout t) {
  static char text[20];
  snprintf(text, sizeof text, fine_clock_in_use() ? "%.3f" : "%.2f", double(t) / 1000.0);
  return text;
}

const char* hms_text(uint32_t seconds) {
  static char text[20];
  snprintf(text, sizeof text, "%02u:%02u:%02u", unsigned(uint16_t(seconds / 3600)),
           unsigned(seconds / 60 % 60), unsigned(seconds % 60));
  return text;
}

// A time before the start-up is shown with a leading '-'.
const char* hms_ms_text(ms_timeout t) {
  static char text[24];
  if (t == 0) return "00:00:00.000";
  uint32_t d = user_tick_mode ? t : t - stack_start_time;
  const char* sign = "";
  if (!user_tick_mode && int32_t(d) < 0) {
    sign = "-";
    d = 0u - d;
  }
  uint32_t s = d / 1000;
  snprintf(text, sizeof text, "%s%02u:%02u:%02lu.%03u", sign, unsigned(uint16_t(s / 3600)),
           unsigned(s / 60 % 60), static_cast<unsigned long>(s % 60), unsigned(d % 1000));
  return text;
}

void timer_reset() {
  stack_start_time = 0;
  stack_start_day = 0;
  user_tick_mode = 0;
  user_tick_count = 0;
  user_tick_base = 0;
  hires_on = 0;
  cpu_mhz = 0;
  tz_offset_seconds = 0;
  timer_isr_installed = 0;
  alarm_interval_us = 0;
  reset_record(tsc_base);
  reset_record(pit);
  reset_record(pit_day);
  reset_record(tick_us);
  reset_record(elapsed);
  alarm_remainder_us = 0;
}

}  // namespace kiwa
