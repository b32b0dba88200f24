// The BOOTP client (RFC 951 with the RFC 1497 vendor area): one request at
// start-up, the first matching reply within the time-out sets the address.
#pragma once
#include <cstdint>

namespace kiwa {

struct _udp_Socket;

extern uint32_t bootp_host;   // BOOTP: server address, host order; all ones = broadcast
extern int bootp_timeout;     // BOOTPTO / BOOTP_TO: seconds to wait for a reply
// The client's socket while bootp_configure runs; null otherwise.
extern _udp_Socket* bootp_sock;

// Size of a BOOTP message: the fixed part and a 64-byte vendor area.
constexpr int BOOTP_MSG_SIZE = 300;

// One request, the wait for its reply; 1 when a reply set the address.
int bootp_configure();

// An address a server may give a host: one of its own, not 0, loopback, a
// group, class E or the limited broadcast.
bool bootp_address_usable(uint32_t ip);

// Back to the state at program start (the stack's reset).
void pcbootp_reset();

}  // namespace kiwa
