// A link on the emulated driver's in-memory wire, for tests of the link layer
// and of everything above it: install the driver with the class, identity and
// faults a test needs, open the link, put frames on the wire and read what
// the stack sent.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/pktdrv.h"

namespace kiwa_test {

using bytes = std::vector<uint8_t>;

// The driver's settings for a wire of the given class (the driver's defaults
// otherwise); change them before install_wire_driver.
emu::pktdrv_settings wire_settings(uint8_t link_class = 1);
// Installs the emulated driver on a wire; false when it could not.
bool install_wire_driver(const emu::pktdrv_settings& s);
// Installs the driver and opens the link; the start-up code of _eth_init.
int open_wire_link(uint8_t link_class = 1);
int open_wire_link(const emu::pktdrv_settings& s);

// A virtual clock at the time of day wall, deterministic random numbers from
// seed, and the function each wait of the stack calls when it gives up its
// time slice (a scripted peer's turn).
void wire_virtual_time(int64_t wall, uint64_t seed, emu::yield_hook_fn turn, void* ctx);

// Frames arrive at the next interrupt point, which this runs.
void wire_deliver(const bytes& frame);
// The frames the stack sent since the last call, oldest first.
std::vector<bytes> wire_sent();

// What the stack printed through print_hook and the console writers while
// the capture was alive.
class output_capture {
 public:
  output_capture();
  ~output_capture();
  std::string text() const;
  bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }
};

// Diagnostics through print_hook go to the standard error stream from now on
// (death tests match there).
void print_to_stderr();

bytes hex_bytes(const char* hex);   // "ff ff 00 ..." -> bytes

}  // namespace kiwa_test
