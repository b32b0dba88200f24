// Linux TAP (Ethernet frames) and TUN (bare IP packets, no packet
// information header) devices: the kernel is the peer on the other side.
#pragma once
#include <string>

#include "platform/pktdrv_backend.h"

namespace emu {

enum class tuntap_mode { tap, tun };

// Attaches to the device NAME, which must exist and be up; never creates
// one. On failure prints one line naming what to do and returns an empty
// backend.
backend backend_tuntap_open(tuntap_mode mode, const char* name);

// The line printed when the device cannot be had (host errno err from the
// step `step`: "open" of /dev/net/tun or "attach" to the device; ENODEV there
// is a device that does not exist, ENETDOWN one that is down). as_root: the
// program runs as root, else the advice says what root must do for the user.
std::string tuntap_failure_text(tuntap_mode mode, const char* name, const char* step, int err,
                                bool as_root);

}  // namespace emu
