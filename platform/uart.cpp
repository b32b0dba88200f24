// The serial ports COM1-COM4: 8250-family registers at 3F8h, 2F8h, 3E8h and
// 2E8h. The transmitter holds what a real one holds: the holding and shift
// registers (2 bytes), or 17 with a working FIFO enabled; a byte written
// into a full transmitter is lost. A program waits for room by reading the
// line status, and that read stands for the wait: it finds the transmitter
// empty, except on a stalled port, which never sends. What is sent goes to
// the file or pseudo-terminal named by KIWA_COMn. KIWA_COMn_UART picks how
// the port looks: "16550a" (the default), "16550" (FIFO broken), "16450",
// "in-use", "stalled" or "absent".
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/machine.h"
#include "platform/memory.h"
#include "platform/ports.h"
#include "platform/services.h"

namespace emu {
namespace {

constexpr uint16_t bases[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
constexpr uint32_t bda_com_ports = 0x400;

constexpr uint8_t lsr_thre = 0x20;
constexpr uint8_t lsr_temt = 0x40;
constexpr uint8_t lcr_dlab = 0x80;

struct uart {
  int com = 0;
  uart_kind kind = uart_kind::uart16550a;
  bool claimed = false;
  uint8_t ier = 0, lcr = 0, mcr = 0, scr = 0, dll = 0x0C, dlm = 0;
  bool fifo_on = false;
  int held = 0;                  // bytes in the transmitter
  bool dead = false;             // the line stopped: nothing leaves any more
  uart_counters counts;
  std::string sink_path;
  int sink_fd = -1;
  bool sink_failed = false;
};

uart* ports_state() {
  static uart* u = new uart[4];
  return u;
}

void close_sink(uart& u) {
  if (u.sink_fd >= 0) close(u.sink_fd);
  u.sink_fd = -1;
  u.sink_failed = false;
}

// Opened on the first byte sent, so a port that is never used leaves no file.
void send(uart& u, uint8_t byte) {
  if (u.sink_path.empty() || u.sink_failed) return;
  if (u.sink_fd < 0) {
    u.sink_fd = open(u.sink_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_NONBLOCK |
                     O_CLOEXEC, 0644);
    if (u.sink_fd < 0) {
      u.sink_failed = true;
      host_failure("cannot open '%s' for COM%d: %s; set KIWA_COM%d to a writable file or pty",
                   u.sink_path.c_str(), u.com, strerror(errno), u.com);
      return;
    }
  }
  // A pty nobody reads fills up; the byte is then lost, as on a dead line.
  quiet_write(u.sink_fd, &byte, 1);
}

uint8_t iir(const uart& u) {
  if (u.kind == uart_kind::uart16450 || !u.fifo_on) return 0x01;
  if (u.kind == uart_kind::uart16550) return 0x81;   // the FIFO bits of the faulty chip
  return 0xC1;                   // no interrupt pending, FIFOs enabled
}

// Holding and shift register; a working FIFO adds 16 bytes in front.
int room(const uart& u) {
  const bool fifo = u.fifo_on && u.kind != uart_kind::uart16450 && u.kind != uart_kind::uart16550;
  return fifo ? 17 : 2;
}

bool stalled(const uart& u) { return u.kind == uart_kind::stalled || u.dead; }

void transmit(uart& u, uint8_t byte) {
  if (stalled(u)) return;
  if (u.held >= room(u)) {
    ++u.counts.bytes_lost;
    return;
  }
  ++u.held;
  ++u.counts.bytes_sent;
  send(u, byte);
}

uint8_t line_status(uart& u) {
  ++u.counts.lsr_reads;
  if (stalled(u)) return 0x00;
  u.held = 0;
  return uint8_t(lsr_thre | lsr_temt);
}

uint8_t uart_in(void* ctx, uint16_t port) {
  uart& u = *static_cast<uart*>(ctx);
  ++u.counts.accesses;
  switch (port - bases[u.com - 1]) {
    case 0: return (u.lcr & lcr_dlab) ? u.dll : 0;        // nothing is received
    case 1: return (u.lcr & lcr_dlab) ? u.dlm : u.ier;
    case 2: return iir(u);
    case 3: return u.lcr;
    case 4: return u.mcr;
    case 5: return line_status(u);
    case 6: return 0xB0;                                  // CTS, DSR and DCD up
    default: return u.scr;
  }
}

void uart_out(void* ctx, uint16_t port, uint8_t v) {
  uart& u = *static_cast<uart*>(ctx);
  ++u.counts.accesses;
  switch (port - bases[u.com - 1]) {
    case 0:
      if (u.lcr & lcr_dlab) u.dll = v;
      else transmit(u, v);
      break;
    case 1:
      if (u.lcr & lcr_dlab) u.dlm = v;
      else u.ier = v & 0x0F;
      break;
    case 2: u.fifo_on = (v & 1) != 0; break;
    case 3: u.lcr = v; break;
    case 4: u.mcr = v & 0x1F; break;
    case 7: u.scr = v; break;
    default: break;
  }
}

void apply(int com, uart_kind kind, const char* sink) {
  uart& u = ports_state()[com - 1];
  close_sink(u);
  u = uart{};
  u.com = com;
  u.kind = kind;
  u.sink_path = sink ? sink : "";
  if (kind == uart_kind::in_use) u.ier = 0x05;   // another program's interrupts
  uint16_t base = bases[com - 1];
  if (kind == uart_kind::absent) {
    port_release(base, uint16_t(base + 7));
  } else {
    port_claim(base, uint16_t(base + 7), {uart_in, uart_out, &u});
  }
  // The BIOS lists the ports it found, in order, at 0040:0000.
  uint8_t* p = conv_base();
  int slot = 0;
  for (int i = 0; i < 4; ++i) {
    if (ports_state()[i].kind == uart_kind::absent || ports_state()[i].com == 0) continue;
    p[bda_com_ports + 2 * slot] = uint8_t(bases[i]);
    p[bda_com_ports + 2 * slot + 1] = uint8_t(bases[i] >> 8);
    ++slot;
  }
  for (; slot < 4; ++slot) p[bda_com_ports + 2 * slot] = p[bda_com_ports + 2 * slot + 1] = 0;
}

bool kind_from_name(const char* s, uart_kind* out) {
  static const struct { const char* name; uart_kind kind; } names[] = {
      {"16550a", uart_kind::uart16550a}, {"16550", uart_kind::uart16550},
      {"16450", uart_kind::uart16450},
      {"in-use", uart_kind::in_use},     {"stalled", uart_kind::stalled},
      {"absent", uart_kind::absent},
  };
  for (const auto& n : names)
    if (strcasecmp(s, n.name) == 0) { *out = n.kind; return true; }
  return false;
}

uart& port_of(int com) {
  machine_init();
  if (com < 1 || com > 4) fatal("COM%d does not exist (COM1-COM4)", com);
  return ports_state()[com - 1];
}

}  // namespace

void uart_configure(int com, uart_kind kind, const char* sink_path) {
  port_of(com);
  apply(com, kind, sink_path);
}

void uart_install() {
  for (int com = 1; com <= 4; ++com) {
    std::string var = "KIWA_COM" + std::to_string(com);
    const char* sink = getenv(var.c_str());
    uart_kind kind = uart_kind::uart16550a;
    const char* k = getenv((var + "_UART").c_str());
    if (k && *k && !kind_from_name(k, &kind))
      host_failure("%s_UART=%s is not a UART kind; use 16550a, 16550, 16450, in-use, stalled "
                   "or absent",
                   var.c_str(), k);
    apply(com, kind, sink && *sink ? sink : nullptr);
  }
}

uart_counters uart_counts(int com) { return port_of(com).counts; }

void uart_stall(int com, bool on) { port_of(com).dead = on; }

void uart_reset() {
  for (int i = 0; i < 4; ++i) {
    close_sink(ports_state()[i]);
    ports_state()[i] = uart{};
  }
}

}  // namespace emu
