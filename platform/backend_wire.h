// The in-memory wire: a segment with nobody on it but the test. The test puts
// frames on it for the card to receive and reads, in order, every frame the
// card sent. Any link class; nothing happens behind the test's back.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/pktdrv_backend.h"

namespace emu {

struct wire_options {
  uint8_t link_class = 1;
  // Hand the card's own broadcasts back to it, as some drivers do.
  bool echo_broadcasts = false;
};

backend backend_wire_open(const wire_options& opt);

// The wire of the installed driver. Calling these while the driver's
// backend is not a wire is misuse of the machine (fatal).
void wire_inject(const void* frame, size_t len);   // arrives at the next interrupt point
size_t wire_pending();                             // injected, not yet taken by the card
bool wire_take_sent(std::vector<uint8_t>* frame);  // oldest frame sent; false when none
size_t wire_sent_count();                          // sent and not yet taken
void wire_set_echo_broadcasts(bool on);
bool wire_active();

}  // namespace emu
