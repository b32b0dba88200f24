// Linux TAP (Ethernet frames) and TUN (bare IP packets, no packet
// information header) devices: the kernel is the peer on the other side.
#pragma once
#include <string>

#include "platform/pktdrv_backend.h"

namespace emu {

enum class tuntap_mode { tap, tun };

// Attaches to the device NAME, creating it when it does not exist. On
// failure prints one line naming what to do and returns an empty backend.
backend backend_tuntap_open(tuntap_mode mode, const char* name);

// The line printed when the device cannot be had (host errno err from the
// step `step`: "open" of /dev/net/tun or "attach" to the device).
std::string tuntap_failure_text(tuntap_mode mode, const char* name, const char* step, int err);

}  // namespace emu
