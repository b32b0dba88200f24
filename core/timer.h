// The stack's millisecond clock, its sources and the time of day.
#pragma once
#include <cstdint>
#include <ctime>

namespace kiwa {

// Absolute time in milliseconds on the stack's clock; 0 means "no timer".
using ms_timeout = uint32_t;

// Time of day as the stack keeps it: seconds since 1970 and microseconds.
struct stack_timeval {
  uint32_t tv_sec;
  uint32_t tv_usec;
};
struct stack_timezone {
  int tz_minuteswest;
  int tz_dsttime;
};

// When the start-up brought the stack up: the time stamps the stack sends
// and the day count of the statistics count from here.
extern ms_timeout stack_start_time;
extern int stack_start_day;

// Clock state.
extern int user_tick_mode;           // the application's tick counter is the clock
extern uint32_t user_tick_count;     // milliseconds; the interval-timer tick adds here
extern uint32_t user_tick_base;      // seconds since 1970 when that mode was chosen
extern int hires_on;                 // BIOS tick refined by the 8254 is the time of day
extern uint32_t cpu_mhz;             // CPU clocks per microsecond
extern long tz_offset_seconds;       // minutes west of UTC x 60
extern int timer_isr_installed;
extern long alarm_interval_us;       // interval granted to the interval timer

// The millisecond clock now, from the source in use.
uint32_t timer_now();
// A time-out ms from now; never 0, which means "no time-out".
inline ms_timeout timer_set(uint32_t ms) {
  const uint32_t t = timer_now() + ms;
  return t ? t : 1;
}
// The clock counts real milliseconds (the 8254, the time-stamp counter or the
// application's tick), not BIOS ticks.
bool fine_clock_in_use();
int  timer_expired(ms_timeout t);
// The clock wraps every 49.7 days: order is the sign of the difference, so a
// timer set just before the wrap still expires just after it.
inline int timer_compare(ms_timeout a, ms_timeout b) {
  if (a == b) return 0;
  return int32_t(a - b) < 0 ? -1 : 1;
}
long timer_diff(ms_timeout a, ms_timeout b);

int stack_gettimeofday(stack_timeval* tv, stack_timezone* tz);
long double timeval_diff_us(const stack_timeval* a, const stack_timeval* b);
uint64_t tsc_microseconds(const uint64_t* stamp);
int tsc_to_timeval(const uint64_t* stamp, stack_timeval* tv);

int  hires_timer(int on);
void init_userSuppliedTimerTick();
uint32_t user_timer_tick_add(uint32_t ms);
void init_timer_isr();
void timer_isr_tick();               // what each interval-timer expiry runs
void exit_timer_isr();
void timer_adjust_ms(uint32_t ms);

uint16_t pit_read_counter();
uint32_t pit_clock_ms();
uint32_t elapsed_bios_ticks();
void     wait_bios_ticks(unsigned n);
uint64_t measure_cpu_speed();

void init_timers();
int  tz_offset_minutes(stack_timezone* tz, time_t t);
void init_timezone();

// Seconds since 1970 on the machine's wall clock, what the C library's time()
// gives: the clock of lives counted in whole seconds (cached names).
uint32_t time_seconds();

const char* timer_value_text(ms_timeout t);
const char* hms_text(uint32_t seconds);
const char* hms_ms_text(ms_timeout t);

// Back to the state at program start (the stack's reset).
void timer_reset();

}  // namespace kiwa
