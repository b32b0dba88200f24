// A fault injector around a backend: it loses or corrupts frames in either
// direction at given rates, from a seeded generator, so a run repeats.
#pragma once
#include <cstdint>

#include "platform/pktdrv_backend.h"

namespace emu {

struct lossy_options {
  // Percent of frames (0..100) lost or corrupted (one bit flipped).
  unsigned tx_loss = 0, rx_loss = 0;
  unsigned tx_corrupt = 0, rx_corrupt = 0;
  uint64_t seed = 1;
  bool any() const { return tx_loss || rx_loss || tx_corrupt || rx_corrupt; }
};

// Takes ownership of inner; closing the result closes it.
backend backend_lossy_wrap(backend inner, const lossy_options& opt);

// Parses "N" (loss or corruption in both directions) or a list such as
// "tx=N,rx=N,seed=S". false on text it does not understand.
bool lossy_parse(const char* text, bool corrupt, lossy_options* opt);

}  // namespace emu
