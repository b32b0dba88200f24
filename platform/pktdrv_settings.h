// Which wire stands behind the packet driver, from the text of KIWA_PKTDRV,
// and opening it.
#pragma once
#include <cstdint>
#include <string>

#include "platform/pktdrv_backend.h"

namespace emu {

enum class backend_kind { slirp, tap, tun, wire, none };

struct backend_choice {
  backend_kind kind = backend_kind::slirp;
  std::string device;           // tap and tun
  bool echo_broadcasts = false; // wire
  uint8_t default_class = 1;    // the class the medium has
};

// Parses "slirp", "tap:NAME", "tun:NAME", "wire", "wire:echo", "none"; false
// (after a one-line message) for anything else.
bool backend_parse(const char* text, backend_choice* out);

// Opens the chosen backend for a card of link_class; empty on failure (a
// line says why) and for "none".
backend backend_open(const backend_choice& choice, uint8_t link_class);

}  // namespace emu
