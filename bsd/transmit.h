// The transmit calls: one core that aims datagram and raw sockets at their
// destination and sends by type; the single-buffer and vector calls on it,
// raw IPv4 datagrams and the frames of packet sockets.
#pragma once
#include <cstdint>

#include <sys/kiwa_socket.h>

#include "bsd/socket.h"

namespace kiwa {

// The core; `label` (or null) names the call in the trace. Without
// `to_given` the destination is the socket's peer.
int _sock_transmit(const char* label, int s, const void* data, int len, int flags,
                   const sockaddr* to, int tolen, int to_given);

// A raw datagram (data null: no payload) to the socket's peer, or to the
// destination of the caller's own header when the socket takes one; the
// data length sent, or -1 with the error number set.
int _sock_raw_send(Socket* sk, const void* data, int len);
// A whole frame, link header included, from a packet socket: the bytes sent
// with the link header, or -1.
int _sock_packet_send(Socket* sk, const void* frame, int len, const sockaddr* to, int tolen);

}  // namespace kiwa
