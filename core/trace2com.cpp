#include "core/trace2com.h"

#include <cstdarg>
#include <cstdio>

#include "core/language.h"
#include "core/strings.h"
#include "core/timer.h"
#include "platform/ports.h"

namespace kiwa {

uint16_t trace_com_base = 0;
long trace_com_speed = 115200;
int trace_com_burst = 0;

namespace {

constexpr uint16_t com_bases[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};

// UART registers, from the base.
constexpr uint16_t THR = 0, DLL = 0, IER = 1, DLM = 1, FCR = 2, IIR = 2, LCR = 3, MCR = 4,
                   LSR = 5;
constexpr uint8_t LSR_THRE = 0x20;
constexpr uint8_t IIR_FIFO_BITS = 0xC0;

constexpr int max_line = 256;

void out(uint16_t base, uint16_t reg, uint8_t v) { emu::outportb(uint16_t(base + reg), v); }

// A transmitter that never empties gives up the line after one time-out
// (the time of about 40 characters), so a dead port cannot hold the
// program up.
bool wait_for_room() {
  const ms_timeout limit = timer_set(uint32_t(400000 / trace_com_speed));
  while (!(emu::inportb(uint16_t(trace_com_base + LSR)) & LSR_THRE))
    if (timer_expired(limit)) return false;
  return true;
}

// Another program's UART has interrupts enabled; no UART reads all ones.
bool port_is_free(uint16_t base) {
  const uint16_t ier = uint16_t(base + IER);
  if (emu::inportb(ier) == 0xFF) return false;
  if (emu::inportb(ier) & 0x0F) return false;
  emu::outportb(ier, 0);
  return emu::inportb(ier) == 0;
}

// Apart from the entry, so that a call while the trace is off is a flag test
// without the line buffer's frame.
__attribute__((noinline, format(printf, 1, 0))) int send_line(const char* fmt, va_list ap) {
  char line[max_line + 2];
  const int n = std::vsnprintf(line, sizeof line, fmt, ap);
  if (n < 0) return 0;
  if (n > max_line) {
    con_putsnl(lang_translate("ERROR: __trace2com() overrun"));
    return 0;
  }
  // A wait for an empty transmitter is followed by as many characters as it
  // holds: one more than the burst count, and the last two of a line.
  int burst = 0;
  for (int i = 0; i < n; ++i) {
    if (--burst < 0) {
      if (!wait_for_room()) return i;
      burst = trace_com_burst;
    }
    out(trace_com_base, THR, uint8_t(line[i]));
  }
  if (--burst < 0 && !wait_for_room()) return n;
  out(trace_com_base, THR, '\r');
  out(trace_com_base, THR, '\n');
  return n + 2;
}

}  // namespace

int com_trace_start(int port, long speed) {
  if (port < 1 || port > 4 || speed < 1 || speed > 115200) return 0;
  const uint16_t base = com_bases[port - 1];
  if (!port_is_free(base)) return 0;
  // The divisor latch holds 16 bits: the slowest speeds take the largest.
  long divisor = 115200 / speed;
  if (divisor > 0xFFFF) divisor = 0xFFFF;
  out(base, LCR, 0x80);
  out(base, DLL, uint8_t(divisor));
  out(base, DLM, uint8_t(divisor >> 8));
  out(base, LCR, 0);
  out(base, IER, 0);
  out(base, FCR, 0x09);
  out(base, LCR, 0x03);   // 8 data bits, no parity, 1 stop bit
  out(base, MCR, 0x03);   // DTR and RTS
  out(base, FCR, 0x11);
  // Only a chip that shows both FIFO bits has a FIFO that works; a 16450, or
  // the first 16550 with its broken FIFO, holds one character and the one
  // being shifted out.
  const uint8_t iir = emu::inportb(uint16_t(base + IIR));
  trace_com_burst = (iir & IIR_FIFO_BITS) == IIR_FIFO_BITS ? 15 : 0;
  trace_com_speed = speed;
  trace_com_base = base;
  __trace2com(lang_translate("Kiwa-32 COM%d trace started"), port);
  return 1;
}

int (__trace2com)(const char* fmt, ...) {
  if (!trace_com_base) return 0;
  va_list ap;
  va_start(ap, fmt);
  const int n = send_line(fmt, ap);
  va_end(ap);
  return n;
}

void trace2com_reset() {
  trace_com_base = 0;
  trace_com_speed = 115200;
  trace_com_burst = 0;
}

}  // namespace kiwa
