// The BOOTP client.
#pragma once
#include <cstdint>

namespace kiwa {

extern uint32_t bootp_host;   // BOOTP: server address, host order; all ones = broadcast
extern int bootp_timeout;     // BOOTPTO / BOOTP_TO: seconds to wait for a reply

// Back to the state at program start (the stack's reset).
void pcbootp_reset();

}  // namespace kiwa
