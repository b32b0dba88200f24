/*
 * Drives the emulated packet driver's in-memory wire and stands in for the stack's print hooks.
 * The machine is initialised before the driver is installed, and the link is opened only on an
 * installed driver. Frames then go in through wire_deliver and are drained from the driver by
 * wire_sent. All captures share one buffer and one depth counter, so nested ones read the same
 * text.
 */
#include "support/link_wire.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/pcconfig.h"
#include "core/strings.h"
#include "link/pcsed.h"
#include "platform/backend_wire.h"
#include "platform/machine.h"
#include "platform/random.h"

namespace kiwa_test {

emu::pktdrv_settings wire_settings(uint8_t link_class) {
  emu::pktdrv_settings s;
  s.backend = "wire";
  s.identity.link_class = link_class;
  return s;
}

bool install_wire_driver(const emu::pktdrv_settings& s) {
  emu::machine_init();
  return emu::pktdrv_install(s);
}

int open_wire_link(const emu::pktdrv_settings& s) {
  // A failed install gives -1 and _eth_init is not run.
  if (!install_wire_driver(s)) return -1;
  return kiwa::_eth_init();
}

int open_wire_link(uint8_t link_class) { return open_wire_link(wire_settings(link_class)); }

void wire_deliver(const bytes& frame) {
  emu::wire_inject(frame.data(), frame.size());
  emu::interrupt_point();
}

std::vector<bytes> wire_sent() {
  std::vector<bytes> out;
  bytes f;
  while (emu::wire_take_sent(&f)) out.push_back(f);
  return out;
}

namespace {
std::string captured;
int depth;
kiwa::print_fn saved_print;
kiwa::char_out_fn saved_char;

int capture_print(const char* fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  // Text beyond 4095 characters is cut from the capture, while n is still the full length.
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  captured += buf;
  return n;
}
void capture_char(int c) { captured += char(c); }
}  // namespace

output_capture::output_capture() {
  // Only the outermost capture saves the hooks. An inner one would save capture_print itself, and
  // the real hook would be lost.
  if (depth++ == 0) {
    captured.clear();
    saved_print = kiwa::print_hook;
    saved_char = kiwa::char_out_hook;
    kiwa::print_hook = capture_print;
    kiwa::char_out_hook = capture_char;
  }
}

output_capture::~output_capture() {
  if (--depth == 0) {
    kiwa::print_hook = saved_print;
    kiwa::char_out_hook = saved_char;
  }
}

std::string output_capture::text() const { return captured; }

namespace {
int print_stderr(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  return n;
}
}  // namespace

void print_to_stderr() { kiwa::print_hook = print_stderr; }

bytes hex_bytes(const char* hex) {
  bytes out;
  while (*hex) {
    char* end;
    unsigned long v = std::strtoul(hex, &end, 16);
    // Nothing was converted here, so step over one character; without this a trailing blank would
    // loop forever.
    if (end == hex) { ++hex; continue; }
    out.push_back(uint8_t(v));
    hex = end;
  }
  return out;
}

void wire_virtual_time(int64_t wall, uint64_t seed, emu::yield_hook_fn turn, void* ctx) {
  emu::clock_use_virtual(true);
  emu::clock_set_wall(wall, 0);
  emu::good_random_seed_for_tests(seed);
  emu::set_yield_hook(turn, ctx);
}

}  // namespace kiwa_test
