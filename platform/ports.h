// Port I/O of the emulated machine: the 8254 timer (40h-43h), the UARTs of
// COM1-COM4 and the Cyrix configuration ports 22h/23h. Unclaimed ports read
// 0xFF and ignore writes.
#pragma once
#include <cstdint>

#include "platform/machine.h"

namespace emu {

// A device claims a range of ports.
struct port_ops {
  uint8_t (*in)(void* ctx, uint16_t port);
  void    (*out)(void* ctx, uint16_t port, uint8_t value);
  void* ctx;
};

namespace detail {
// The device that answers each port of the ISA range (no `in`: none), made
// anew at every claim and release: the stack reads the 8254 at every clock
// reading, three port accesses, so the dispatch is inline.
constexpr uint32_t isa_ports = 0x400;
extern port_ops isa_ops[isa_ports];
uint8_t inportb_above(uint16_t port);
void outportb_above(uint16_t port, uint8_t value);
}  // namespace detail

// Each access is an interrupt point.
inline uint8_t inportb(uint16_t port) {
  machine_init();
  interrupt_point();
  if (port >= detail::isa_ports) return detail::inportb_above(port);
  const port_ops& o = detail::isa_ops[port];
  return o.in ? o.in(o.ctx, port) : 0xFF;
}
inline void outportb(uint16_t port, uint8_t value) {
  machine_init();
  interrupt_point();
  if (port >= detail::isa_ports) return detail::outportb_above(port, value);
  const port_ops& o = detail::isa_ops[port];
  if (o.in) o.out(o.ctx, port, value);
}
uint16_t inportw(uint16_t port);
void     outportw(uint16_t port, uint16_t value);
// Claiming the same range again replaces the device; a later claim of an
// overlapping range takes precedence over the earlier one.
void port_claim(uint16_t first, uint16_t last, const port_ops& ops);
void port_release(uint16_t first, uint16_t last);

// UART emulation (8250/16550 registers at 3F8h, 2F8h, 3E8h, 2E8h). What COMn
// transmits goes to the file or pseudo-terminal named by KIWA_COMn (default:
// discarded); KIWA_COMn_UART ("16550a", "16550", "16450", "in-use",
// "stalled", "absent") sets how the port looks. Tests choose with
// uart_configure. The transmitter holds 2 bytes (holding and shift
// register), 17 with a working FIFO enabled; a byte written into a full one
// is lost. Reading the line status stands for waiting on it: the
// transmitter is found empty (60h), except on a stalled port.
//   absent:  no chip, every register reads FFh
//   16550a:  FIFO; IIR reads C1h once the FIFO is enabled
//   16550:   the first 16550, whose FIFO does not work: IIR reads 81h
//   16450:   no FIFO; IIR reads 01h
//   in_use:  a 16550A whose interrupt enable register another program set
//   stalled: a 16550A whose transmitter never empties (LSR 00h)
enum class uart_kind { absent, uart16550a, uart16550, uart16450, in_use, stalled };
void uart_configure(int com /*1..4*/, uart_kind kind, const char* sink_path /*null: discard*/);

// What a port has seen since it was configured (tests).
struct uart_counters {
  unsigned accesses = 0;        // register reads and writes
  unsigned lsr_reads = 0;
  unsigned bytes_sent = 0;
  unsigned bytes_lost = 0;      // written into a full transmitter
};
uart_counters uart_counts(int com);
// The line goes dead (or comes back): the transmitter stops emptying, as on
// a stalled port (tests).
void uart_stall(int com, bool on);

}  // namespace emu
