// The receive calls: one core that waits by the socket's type, blocking
// mode and wait limit, copies the data out and tells the sender; the
// single-buffer and vector calls on it, and the reading of packet rings.
#pragma once
#include <cstdint>

#include <sys/kiwa_socket.h>

#include "bsd/socket.h"

namespace kiwa {

// The core; `label` (or null) names the call in the trace.
int _sock_receive(const char* label, int s, void* buf, int len, int flags, sockaddr* from,
                  int* fromlen);

// The oldest frame of a packet socket's ring, at most len bytes of it, and
// its link-level address; 0 at once when none waits. A peek leaves it.
int _sock_packet_recv(Socket* sk, void* buf, int len, sockaddr* from, int* fromlen, bool peek = false);
// Frames waiting in a packet socket's ring.
int _sock_packet_ready(const Socket* sk);

// The AF_INET and AF_INET6 forms of an address (network order): the
// address only when both pointers are given, its length whenever the
// length pointer is.
void _sock_fill_sin(sockaddr* addr, int* len, uint32_t ip, uint16_t port);
void _sock_fill_sin6(sockaddr* addr, int* len, const uint8_t ip6[16], uint16_t port);

}  // namespace kiwa
