// The RARP client (RFC 903): the host asks for the address of its own
// hardware address, working on the link layer alone.
#pragma once
#include <cstdint>

#include "core/bounded.h"

namespace kiwa {

constexpr uint16_t RARP_REQUEST = 3;
constexpr uint16_t RARP_REPLY = 4;

// Seconds rarp_configure waits in all; no key sets it.
extern uint16_t rarp_timeout;

// Requests until a reply sets my_ip_addr (1) or the time-out passes (0).
int rarp_configure();
// A received RARP packet: 1 when it was a reply for this host and set
// my_ip_addr. The frame dispatch does not route RARP here.
int _rarp_handler(bounded_reader packet, int broadcast);

// Back to the state at program start (the stack's reset).
void pcrarp_reset();

}  // namespace kiwa
