// One time source for every clock of the machine: the BIOS tick, the 8254,
// the time-stamp counter and the time of day. Tests switch it to a virtual
// clock they advance.
#pragma once
#include <cstdint>

namespace emu {

uint64_t now_ns();                       // monotonic, since machine start
void clock_use_virtual(bool on);         // virtual clock starts at the current now_ns()
namespace detail {
extern bool clock_virtual;
}  // namespace detail
// Asked at every reading of the tick and the 8254: inline.
inline bool clock_is_virtual() { return detail::clock_virtual; }
void clock_advance_ns(uint64_t ns);      // virtual clock only
// Virtual clock only: set the time of day that wall_now() reports now.
void clock_set_wall(int64_t sec, uint32_t usec);
inline void clock_advance_ms(uint64_t ms) { clock_advance_ns(ms * 1000000ull); }
// Called by dpmi_yield on a virtual clock (tests advance time from here).
using yield_hook_fn = void (*)(void* ctx);
void set_yield_hook(yield_hook_fn fn, void* ctx);

// Wall clock: seconds and microseconds since the epoch, and the offset from
// UTC of local time in minutes west, following the same source.
struct wall_time { int64_t sec; uint32_t usec; };
wall_time wall_now();
int tz_minutes_west();

// Time-stamp counter and its rate (the real instruction on a real clock, the
// virtual one scaled by tsc_hz on a virtual clock).
uint64_t rdtsc();
uint64_t tsc_hz();
// Rate of the virtual counter (default 1 GHz, so one cycle is one ns).
void clock_set_virtual_tsc_hz(uint64_t hz);
bool tsc_available();                    // tests may turn it off
void set_tsc_available(bool on);

constexpr uint32_t bios_ticks_per_day = 0x1800B0;

}  // namespace emu
