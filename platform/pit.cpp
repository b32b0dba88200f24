// The 8254 timer, channel 0, at ports 40h (counter) and 43h (control).
//
// The count is not kept by a clock of its own: it is derived from the same
// reading of the time source as the BIOS tick, so 65536 counts make exactly
// one tick. With 0x1800B0 ticks a day that is 1,193,180 Hz, the BIOS's
// rounding of the real 1,193,181.67 Hz (1.3 ppm apart). A program that
// takes the 8254 as 1,192,500 Hz sees its clock run 0.057 % fast, as it
// would on real hardware.
//
// In mode 2 a real counter runs N, N-1 .. 1 and reloads; the tick is bumped
// a little after the reload, so on hardware ticks*65536 - count briefly goes
// backwards at each tick. Here the count runs N-1 .. 0 within one tick, which
// keeps ticks*65536 - count strictly increasing across the edge.
#include "platform/ports.h"
#include "platform/services.h"

namespace emu {
namespace {

struct channel {
  uint8_t mode = 3;              // as the BIOS leaves it: square wave
  uint8_t access = 3;            // lo then hi
  uint32_t reload = 65536;       // a written 0 means 65536
  bool write_hi_next = false;
  uint8_t pending_lo = 0;
  bool latched = false;
  uint16_t latch = 0;
  bool read_hi_next = false;
  uint16_t held = 0;             // the count a lo/hi read pair returns
};

// Read at every latch of the count: a plain record, without the guarded
// static's cost.
constinit channel channel0{};

channel& ch0() { return channel0; }

uint16_t live_count_of_reading() {
  tick_reading t = tick_latch();
  uint64_t pos = uint64_t(t.ticks) * 65536u + t.pit_low;
  const channel& c = ch0();
  uint32_t n = c.reload;
  // The BIOS's full count of 65536 is one tick: no division for it.
  uint32_t in_period = n == 65536 ? t.pit_low : uint32_t(pos % n);
  if (c.mode == 3 && n >= 2) {
    // Square wave: the counter steps by two, twice per period.
    uint32_t half = n / 2;
    return uint16_t(n - 2 * (in_period % half));
  }
  return uint16_t(n - 1 - in_period);
}

// Asked at every latch, and a clock reading latches once: the usual case in
// line, the rest out of it.
inline uint16_t live_count() {
  // The BIOS's full count of 65536 is one tick, and outside the square wave
  // the count is the counts left in it: only the latch's part of the tick.
  if (ch0().reload == 65536 && ch0().mode != 3) return uint16_t(65535 - tick_latch_low());
  return live_count_of_reading();
}

uint8_t read_byte() {
  channel& c = ch0();
  uint16_t v;
  if (c.latched) {
    v = c.latch;
  } else {
    if (!c.read_hi_next || c.access != 3) c.held = live_count();
    v = c.held;
  }
  uint8_t out;
  switch (c.access) {
    case 1: out = uint8_t(v); c.latched = false; break;
    case 2: out = uint8_t(v >> 8); c.latched = false; break;
    default:
      out = c.read_hi_next ? uint8_t(v >> 8) : uint8_t(v);
      if (c.read_hi_next) c.latched = false;
      c.read_hi_next = !c.read_hi_next;
  }
  return out;
}

void write_count(uint8_t v) {
  channel& c = ch0();
  auto load = [&](uint16_t n) { c.reload = n ? n : 65536; };
  switch (c.access) {
    case 1: load(v); break;
    case 2: load(uint16_t(v << 8)); break;
    default:
      if (!c.write_hi_next) {
        c.pending_lo = v;
      } else {
        load(uint16_t(c.pending_lo | v << 8));
      }
      c.write_hi_next = !c.write_hi_next;
  }
}

void control(uint8_t v) {
  if ((v >> 6) != 0) return;     // channels 1, 2 and read-back are not wired
  channel& c = ch0();
  uint8_t access = (v >> 4) & 3;
  if (access == 0) {             // counter latch command
    if (!c.latched) {
      c.latch = live_count();
      c.latched = true;
      c.read_hi_next = false;
    }
    return;
  }
  c.access = access;
  c.mode = (v >> 1) & 7;
  if (c.mode > 5) c.mode &= 3;   // 6 and 7 are aliases of 2 and 3
  c.write_hi_next = false;
  c.read_hi_next = false;
  c.latched = false;
}

// Each port answers through a call of its own: a clock reading makes three
// accesses. Channels 1 and 2 are not wired, and the control port reads as
// the floating bus.
uint8_t counter_in(void*, uint16_t) { return read_byte(); }
void counter_out(void*, uint16_t, uint8_t v) { write_count(v); }
uint8_t unwired_in(void*, uint16_t) { return 0xFF; }
void unwired_out(void*, uint16_t, uint8_t) {}
void control_out(void*, uint16_t, uint8_t v) { control(v); }

}  // namespace

void pit_install() {
  port_claim(0x40, 0x40, {counter_in, counter_out, nullptr});
  port_claim(0x41, 0x42, {unwired_in, unwired_out, nullptr});
  port_claim(0x43, 0x43, {unwired_in, control_out, nullptr});
}

void pit_reset() { ch0() = channel{}; }

}  // namespace emu
