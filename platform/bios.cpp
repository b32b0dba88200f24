// BIOS data area and the time-of-day services (INT 1Ah). The tick count at
// 0040:006C is not kept by a background updater: it is computed from the one
// time source whenever the program reads that part of memory.
#include <time.h>

#include <cstdint>
#include <cstring>

#include "platform/clock.h"
#include "platform/dpmi.h"
#include "platform/machine.h"
#include "platform/memory.h"
#include "platform/services.h"

namespace emu {
namespace {

constexpr uint32_t bda = 0x400;
constexpr uint32_t bda_mem_kib = bda + 0x13;
constexpr uint32_t bda_tick = bda + 0x6C;
constexpr uint32_t bda_midnight = bda + 0x70;

constexpr uint16_t int1a_seg = 0xF000;
constexpr uint16_t int1a_off = 0xFE6E;

constexpr uint64_t ns_per_day = 86400ull * 1000000000ull;
// 0x1800B0 ticks a day = 1573040 / 86400e9 per ns = 19663 / 1.08e12.
constexpr uint64_t tick_num = 19663;
constexpr uint64_t tick_den = 1080000000000ull;
static_assert(bios_ticks_per_day * tick_den == ns_per_day * tick_num);

struct bios_state {
  int64_t last_day = 0;          // local day number of the previous reading
  bool day_known = false;
  bool midnight = false;         // a midnight passed since INT 1Ah AH=00h read it
};

// Read at every refresh of the tick: a plain record, without the guarded
// static's cost.
constinit bios_state bios_data{};

bios_state& bs() { return bios_data; }

struct local_moment { int64_t day; uint64_t ns_of_day; const tm& fields; int64_t wall_ns; };

// The local calendar of one second of the time of day, and the time-zone
// settings it was computed under (tzset changes these).
struct local_second {
  bool valid = false;
  int64_t start_ns = 0;          // the time of day at the start of the second
  int64_t day = 0;               // local day number
  uint64_t ns_of_day = 0;        // local ns since midnight at start_ns
  long zone = 0;
  int dst = 0;
  const char* names[2] = {};
  tm fields{};
};

bool same_zone(const local_second& c) {
  return c.zone == timezone && c.dst == daylight && c.names[0] == tzname[0] &&
         c.names[1] == tzname[1];
}

// The program reads the tick several times in every poll of its network, and
// the calendar conversion costs more than all the rest of a reading: it runs
// once a second, or again when the time zone was set anew.
const local_second& second_of(int64_t ns) {
  static local_second c;
  if (c.valid && ns >= c.start_ns && ns - c.start_ns < 1000000000 && same_zone(c)) return c;
  int64_t sec = ns / 1000000000;
  if (ns % 1000000000 < 0) --sec;
  time_t t = time_t(sec);
  localtime_r(&t, &c.fields);
  int64_t local_sec = sec + c.fields.tm_gmtoff;
  int64_t day = local_sec / 86400;
  int64_t sec_of_day = local_sec % 86400;
  if (sec_of_day < 0) { sec_of_day += 86400; --day; }
  c.valid = true;
  c.start_ns = sec * 1000000000;
  c.day = day;
  c.ns_of_day = uint64_t(sec_of_day) * 1000000000ull;
  c.zone = timezone;
  c.dst = daylight;
  c.names[0] = tzname[0];
  c.names[1] = tzname[1];
  return c;
}

local_moment local_now() {
  int64_t ns = wall_ns();
  const local_second& c = second_of(ns);
  return {c.day, c.ns_of_day + uint64_t(ns - c.start_ns), c.fields, ns};
}

// The tick a moment of the day falls in, and where in it: 65536 counts of the
// 8254 make one tick. The edges of the tick last read are kept, so a reading
// within it needs one division instead of a conversion of the whole day.
struct tick_span {
  bool valid = false;
  int64_t day = 0;
  uint32_t ticks = 0;
  uint64_t start = 0, end = 0;   // ns of the day: [start, end)
  uint64_t rem_at_start = 0;     // start * tick_num - ticks * tick_den
};

// The first ns of the day that lies in tick k.
uint64_t tick_start_ns(uint64_t k) { return (k * tick_den + tick_num - 1) / tick_num; }

void position(int64_t day, uint64_t ns_of_day, uint32_t* ticks, uint16_t* low,
              uint64_t* ns_left) {
  static tick_span t;
  if (!t.valid || t.day != day || ns_of_day < t.start || ns_of_day >= t.end) {
    uint32_t k = uint32_t(ns_of_day * tick_num / tick_den);
    t = {true, day, k, tick_start_ns(k), tick_start_ns(uint64_t(k) + 1), 0};
    t.rem_at_start = t.start * tick_num - uint64_t(k) * tick_den;
  }
  // counts within the tick = rem * 65536 / tick_den, and tick_den / 65536 is
  // 263671875 / 16.
  uint64_t rem = (ns_of_day - t.start) * tick_num + t.rem_at_start;
  *ticks = t.ticks;
  *low = uint16_t(rem * 16 / 263671875u);
  *ns_left = t.end - ns_of_day;
}

uint8_t bcd(int v) { return uint8_t((v / 10) << 4 | (v % 10)); }

void int1a(dpmi_regs& r, void*) {
  switch (r.h.ah) {
    case 0x00: {                 // read tick count; AL = midnight flag, cleared
      tick_reading t = tick_now();
      r.x.cx = uint16_t(t.ticks >> 16);
      r.x.dx = uint16_t(t.ticks);
      r.h.al = bs().midnight ? 1 : 0;
      bs().midnight = false;
      pokeb(bda_midnight, 0);
      break;
    }
    case 0x02: {                 // real-time clock time, BCD
      local_moment m = local_now();
      r.h.ch = bcd(m.fields.tm_hour);
      r.h.cl = bcd(m.fields.tm_min);
      r.h.dh = bcd(m.fields.tm_sec);
      r.h.dl = m.fields.tm_isdst > 0 ? 1 : 0;
      break;
    }
    case 0x04: {                 // real-time clock date, BCD
      local_moment m = local_now();
      int year = m.fields.tm_year + 1900;
      r.h.ch = bcd(year / 100);
      r.h.cl = bcd(year % 100);
      r.h.dh = bcd(m.fields.tm_mon + 1);
      r.h.dl = bcd(m.fields.tm_mday);
      break;
    }
    default:
      r.x.flags |= flag_carry;
  }
}

// The program reads the tick word twice around every latch of the 8254, and
// the word changes only every 55 ms. After a reading of the host's clock,
// the time-stamp counter tells for how long no tick edge can come: until
// then the word is the one that reading gave, and the count is the reading's
// moved on by the cycles since, at the fastest rate seen (less a margin), so
// it never runs ahead of the host's clock. The counter's rate is learnt from
// the readings themselves and only half the time left is trusted; past the
// span the 8254 reads the clock, and a latch that finds a newer tick ends the
// span, so the word and the count never disagree for long.
struct tick_gate {
  bool open = false;
  uint32_t ticks = 0;
  uint32_t low = 0;                    // the 8254's counts into the tick at `from`
  uint32_t given = 0;                  // the most counts into `ticks` handed out
  uint64_t from = 0;                   // host time-stamp counter
  uint64_t span = 0;                   // cycles from `from` the span lasts
  bool rated = false;
  uint64_t first_tsc = 0;
  int64_t first_ns = 0;
  int64_t next_rating = 0;             // span of host time at which to rate again
  uint32_t cycles_per_us = 0;          // a lower bound: the slowest rate seen
  double fastest_per_ns = 0;           // cycles per ns, the fastest rate seen
  uint32_t counts_per_cycle = 0;       // 8254 counts per cycle, times 2^32; 0: none
};
constinit tick_gate gate{};

constexpr int64_t rate_span_ns = 100000000;   // 0.1 s of host time

// 8254 counts per cycle of the fastest rate seen, in 32.32 fixed point, a
// 2048th below it (rates measured over 0.1 s and more, and a wall clock the
// host may slew by up to 500 ppm).
uint32_t counts_per_cycle(double cycles_per_ns) {
  constexpr double counts_per_ns = 65536.0 * bios_ticks_per_day / 86400e9;
  double v = 4294967296.0 * counts_per_ns / (cycles_per_ns * (1.0 + 1.0 / 2048));
  return v > 0 && v < 4294967295.0 ? uint32_t(v) : 0;
}

void gate_after_reading(int64_t wall, uint64_t tsc, uint64_t ns_left, uint32_t ticks,
                        uint32_t low) {
  gate.open = false;
  if (!gate.rated) {
    gate = tick_gate{};
    gate.rated = true;
    gate.first_tsc = tsc;
    gate.first_ns = wall;
    gate.next_rating = rate_span_ns;
    return;
  }
  int64_t span = wall - gate.first_ns;
  if (span < 0 || tsc < gate.first_tsc) {   // the host's clock was set back: learn anew
    gate.rated = false;
    gate.given = 0;
    return;
  }
  // Rated again each time the span doubled: over longer spans the rate is
  // truer, and the slowest one seen stays.
  if (span >= gate.next_rating) {
    uint64_t rate = (tsc - gate.first_tsc) / uint64_t(span / 1000);
    if (rate > 0 && rate <= UINT32_MAX && (gate.cycles_per_us == 0 || rate < gate.cycles_per_us))
      gate.cycles_per_us = uint32_t(rate);
    double per_ns = double(tsc - gate.first_tsc) / double(span);
    if (per_ns > gate.fastest_per_ns) {
      gate.fastest_per_ns = per_ns;
      gate.counts_per_cycle = counts_per_cycle(per_ns);
    }
    gate.next_rating = span * 2;
  }
  if (gate.cycles_per_us == 0) return;
  if (ticks != gate.ticks) gate.given = 0;
  gate.open = true;
  gate.ticks = ticks;
  gate.low = low;
  gate.from = tsc;
  gate.span = uint64_t(uint32_t(ns_left) / 2000) * gate.cycles_per_us;
}

// Whether the counter reads tsc within the open span, in one compare (a
// counter behind `from` wraps past the span).
bool in_span(uint64_t tsc) { return tsc - gate.from < gate.span; }

// Counts into the open span's tick now, or false past the span.
bool gate_counts(uint32_t* low) {
  if (!gate.open || !gate.counts_per_cycle || clock_is_virtual()) return false;
  uint64_t tsc = __builtin_ia32_rdtsc();
  if (!in_span(tsc)) return false;
  // A span is half a tick at most, far below 2^32 cycles.
  uint32_t moved = uint32_t((uint64_t(uint32_t(tsc - gate.from)) * gate.counts_per_cycle) >> 32);
  uint32_t n = gate.low + moved;
  *low = n < 65535 ? n : 65535;
  return true;
}

[[gnu::always_inline]] inline uint32_t tick_word_now() {
  if (gate.open && !clock_is_virtual()) {
    if (in_span(__builtin_ia32_rdtsc())) return gate.ticks;
  }
  return tick_now().ticks;
}

}  // namespace

tick_reading tick_now() {
  local_moment m = local_now();
  auto& b = bs();
  bool passed = b.day_known && m.day > b.last_day;
  if (passed) b.midnight = true;
  b.day_known = true;
  b.last_day = m.day;
  uint32_t ticks;
  uint16_t low;
  uint64_t ns_left;
  position(m.day, m.ns_of_day, &ticks, &low, &ns_left);
  if (clock_is_virtual()) {
    gate.open = false;
  } else {
    gate_after_reading(m.wall_ns, __builtin_ia32_rdtsc(), ns_left, ticks, low);
    // A count moved on by the counter may have run a little ahead of the
    // host's clock (a slewed wall clock): the 8254 never runs backwards.
    if (gate.ticks == ticks && low < gate.given) low = uint16_t(gate.given);
  }
  return {ticks, low, b.midnight};
}

namespace {

// A latch's counts into the open span's tick, never fewer than a latch
// handed out before; false past the span.
[[gnu::always_inline]] inline bool latch_counts(uint32_t* low) {
  if (!gate_counts(low)) return false;
  if (*low < gate.given) *low = gate.given;
  gate.given = *low;
  return true;
}

}  // namespace

tick_reading tick_latch() {
  uint32_t low;
  if (!latch_counts(&low)) return tick_now();
  return {gate.ticks, uint16_t(low), bs().midnight};
}

uint16_t tick_latch_low() {
  uint32_t low;
  return latch_counts(&low) ? uint16_t(low) : tick_now().pit_low;
}

namespace {

// A read of the machine's memory: the machine is up. The host is
// little-endian, as the emulated machine.
[[gnu::always_inline]] inline uint32_t refresh_tick_word() {
  uint32_t ticks = tick_word_now();
  uint8_t* p = detail::conv_bytes;
  std::memcpy(p + bda_tick, &ticks, 4);
  p[bda_midnight] = bs().midnight ? 1 : 0;
  return ticks;
}

}  // namespace

void bios_refresh(uint32_t lin, uint32_t len) {
  if (lin < bda_midnight + 1 && lin + len > bda_tick) refresh_tick_word();
  if (lin < bda_keyboard_end && lin + len > bda_keyboard_first) keyboard_refresh(lin, len);
}

namespace detail {

// The tick word lies apart from the keyboard's words: its read refreshes only
// the tick and the midnight flag.
static_assert(tick_word_at == bda_tick && tick_word_at >= bda_keyboard_end);

uint32_t peek_tick_word() {
  machine_init();
  interrupt_point();
  return refresh_tick_word();
}

}  // namespace detail

void bios_install() {
  pokew(bda_mem_kib, uint16_t(dos_mem_top / 1024));
  pokeb(linear(int1a_seg, int1a_off), 0xCF);
  rm_bind(int1a_seg, int1a_off, int1a, nullptr);
  set_rm_vector(0x1A, int1a_seg, int1a_off);
}

void bios_reset() {
  bs() = bios_state{};
  gate = tick_gate{};
}

}  // namespace emu
