// libslirp's user-mode network: an unprivileged Ethernet segment with a
// gateway at 10.0.2.2 (which also serves DHCP, handing out 10.0.2.15 on),
// a DNS forwarder at 10.0.2.3, and TCP/UDP translated to host sockets.
#pragma once
#include "platform/pktdrv_backend.h"

namespace emu {

backend backend_slirp_open();

}  // namespace emu
