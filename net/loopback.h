// The loopback device.
#pragma once
#include <cstdint>

namespace kiwa {

extern uint16_t loopback_mode;   // IP.LOOPBACK: bit 0 switches the device on

}  // namespace kiwa
