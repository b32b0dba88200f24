// A recorder around a backend: every frame that crosses it, both ways, goes
// into a pcap file with the link type of the card's class.
#pragma once
#include <cstdint>

#include "platform/pktdrv_backend.h"

namespace emu {

// Takes ownership of inner. When the file cannot be made, prints why and
// returns inner unwrapped.
backend backend_capture_wrap(backend inner, const char* path, uint16_t pcap_link_type);

}  // namespace emu
