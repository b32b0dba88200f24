// Local port allocation: a bitmap of the 65536 port numbers records the ports
// handed out, and an open asking for port 0 gets the first number upward from
// a start port that no open socket uses.
#pragma once
#include <cstdint>

#include <tcp.h>

namespace kiwa {

extern int rand_lport;   // RAND_LPORT: start the port search at a random place

constexpr unsigned LPORT_BITMAP_SIZE = 8192;
extern uint8_t* lport_bitmap;   // bit (port & 7) of byte (port >> 3); null before start-up

uint16_t init_localport();      // 0xFFFF, or 0 when the bitmap cannot be had
void     exit_localport();
uint16_t find_free_localport(uint16_t port, int check_bitmap);
int      mark_localport(uint16_t port);      // the previous bit, -1 without a bitmap
int      release_localport(uint16_t port);   // the previous bit, -1 without a bitmap
// 1 when an open socket uses the port or (with check_bitmap) its bit is set.
int      localport_in_use(uint16_t port, int check_bitmap);
// Releases a TCP socket's own port unless the BSD layer owns the socket.
int      sock_release_localport(_tcp_Socket* s);

// Back to the state at program start (the stack's reset).
void ports_reset();

}  // namespace kiwa
