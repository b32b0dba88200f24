// The loopback device: datagrams the stack sends to 127.x.x.x or ::1 are
// turned around here (source and destination exchanged), ICMP echo requests
// are answered, and the link layer puts what comes back into its receive
// ring.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kiwa {

extern uint16_t loopback_mode;   // IP.LOOPBACK: bit 0 switches the device on

// An application's handler of turned-around packets other than answered echo
// requests: the bytes to loop back (0 or less: none).
using loopback_fn = int (*)(void* ip);
extern loopback_fn loopback_hook;
extern uint16_t loopback_echo_seq;   // sequence number of the next echo reply

// Turns the IPv4 or IPv6 packet at ip around in place; room is the number of
// its bytes present, which no length in its headers may exceed. Returns the
// bytes to loop back from the IP header on, or a value <= 0 for none.
int loopback_device(void* ip, size_t room);
// Puts the device into the link layer's send path (start-up).
void loopback_bind();
int loopback_icmp(uint8_t* icmp, unsigned len);
int loopback_udp(uint8_t* udp, unsigned len);

// Back to the state at program start (the stack's reset).
void loopback_reset();

}  // namespace kiwa
