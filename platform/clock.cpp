// The one time source: the host's monotonic clock, or a virtual clock that
// only moves when a test advances it. Every clock of the machine reads here.
#include "platform/clock.h"

#include <time.h>

#include "platform/machine.h"
#include "platform/services.h"

namespace emu {
namespace {

constexpr uint64_t ns_per_s = 1000000000ull;
// A round rate makes virtual cycle counts easy to predict in tests.
constexpr uint64_t virtual_tsc_default_hz = 1000000000ull;

struct clock_state {
  uint64_t virtual_ns = 0;
  int64_t wall_base_ns = 0;        // virtual: wall = base + virtual_ns
  uint64_t tsc_at_switch = 0;
  uint64_t ns_at_switch = 0;
  uint64_t virtual_tsc_hz = virtual_tsc_default_hz;
  uint64_t real_tsc_hz = 0;        // measured on first use
  bool tsc_on = true;
  yield_hook_fn hook = nullptr;
  void* hook_ctx = nullptr;
};

// Read at every reading of any clock of the machine: a plain record, without
// the guarded static's cost.
constinit clock_state clock_data{};

clock_state& cs() { return clock_data; }

int64_t host_ns(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * int64_t(ns_per_s) + ts.tv_nsec;
}

int64_t mono_origin() {
  static const int64_t origin = host_ns(CLOCK_MONOTONIC);
  return origin;
}

// The origin is fixed before the clock is read: the first reading of all
// must not come before it.
uint64_t real_now_ns() {
  const int64_t origin = mono_origin();
  return uint64_t(host_ns(CLOCK_MONOTONIC) - origin);
}

uint64_t host_rdtsc() { return __builtin_ia32_rdtsc(); }

// ns * hz / 1e9 without overflow for spans of years at GHz rates.
uint64_t scale_ns(uint64_t ns, uint64_t hz) {
  return (ns / ns_per_s) * hz + (ns % ns_per_s) * hz / ns_per_s;
}

uint64_t measure_tsc_hz() {
  uint64_t t0 = real_now_ns(), c0 = host_rdtsc();
  uint64_t t1 = t0;
  while (t1 - t0 < 20000000ull) t1 = real_now_ns();   // 20 ms
  uint64_t c1 = host_rdtsc();
  return (c1 - c0) * ns_per_s / (t1 - t0);
}

}  // namespace

namespace detail {
// Asked at every reading of the tick and the 8254, outside this file too.
constinit bool clock_virtual = false;
}  // namespace detail

void clock_reset() {
  auto& c = cs();
  uint64_t hz = c.real_tsc_hz;
  c = clock_state{};
  c.real_tsc_hz = hz;
  detail::clock_virtual = false;
}

uint64_t now_ns() {
  auto& c = cs();
  return clock_is_virtual() ? c.virtual_ns : real_now_ns();
}

void clock_use_virtual(bool on) {
  auto& c = cs();
  if (on == clock_is_virtual()) return;
  if (on) {
    uint64_t now = real_now_ns();
    c.tsc_at_switch = c.tsc_on ? host_rdtsc() : 0;
    c.virtual_ns = now;
    c.ns_at_switch = now;
    c.wall_base_ns = host_ns(CLOCK_REALTIME) - int64_t(now);
  }
  detail::clock_virtual = on;
}

void clock_advance_ns(uint64_t ns) {
  auto& c = cs();
  if (!clock_is_virtual()) fatal("clock_advance_ns on the host clock (switch to the virtual clock first)");
  c.virtual_ns += ns;
}

void clock_set_wall(int64_t sec, uint32_t usec) {
  auto& c = cs();
  if (!clock_is_virtual()) fatal("clock_set_wall on the host clock (switch to the virtual clock first)");
  c.wall_base_ns = sec * int64_t(ns_per_s) + int64_t(usec) * 1000 - int64_t(c.virtual_ns);
}

void set_yield_hook(yield_hook_fn fn, void* ctx) {
  cs().hook = fn;
  cs().hook_ctx = ctx;
}

bool run_yield_hook() {
  auto& c = cs();
  if (!c.hook) return false;
  c.hook(c.hook_ctx);
  return true;
}

int64_t wall_ns() {
  auto& c = cs();
  return clock_is_virtual() ? c.wall_base_ns + int64_t(c.virtual_ns) : host_ns(CLOCK_REALTIME);
}

uint32_t wall_ns_into_ms() {
  constexpr int64_t ns_per_ms = 1000000;
  if (clock_is_virtual()) {
    int64_t into = wall_ns() % ns_per_ms;
    return uint32_t(into < 0 ? into + ns_per_ms : into);
  }
  // A whole second is a whole number of milliseconds.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint32_t(ts.tv_nsec) % uint32_t(ns_per_ms);
}

wall_time wall_now() {
  int64_t ns = wall_ns();
  int64_t sec = ns / int64_t(ns_per_s);
  int64_t rem = ns % int64_t(ns_per_s);
  if (rem < 0) { rem += int64_t(ns_per_s); --sec; }
  return {sec, uint32_t(rem / 1000)};
}

int tz_minutes_west() {
  time_t t = time_t(wall_now().sec);
  tm local{};
  localtime_r(&t, &local);
  return int(-local.tm_gmtoff / 60);
}

uint64_t rdtsc() {
  auto& c = cs();
  if (!c.tsc_on) fatal("RDTSC executed on a processor without a time-stamp counter");
  if (!clock_is_virtual()) return host_rdtsc();
  return c.tsc_at_switch + scale_ns(c.virtual_ns - c.ns_at_switch, c.virtual_tsc_hz);
}

uint64_t tsc_hz() {
  auto& c = cs();
  if (clock_is_virtual()) return c.virtual_tsc_hz;
  if (!c.real_tsc_hz) c.real_tsc_hz = measure_tsc_hz();
  return c.real_tsc_hz;
}

void clock_set_virtual_tsc_hz(uint64_t hz) {
  if (hz == 0) fatal("virtual time-stamp counter rate of 0 Hz");
  auto& c = cs();
  if (clock_is_virtual()) {   // keep the count continuous across the change of rate
    c.tsc_at_switch = rdtsc();
    c.ns_at_switch = c.virtual_ns;
  }
  c.virtual_tsc_hz = hz;
}

bool tsc_available() { return cs().tsc_on; }
void set_tsc_available(bool on) { cs().tsc_on = on; }

}  // namespace emu
