// BSD socket records and descriptors.
#pragma once

namespace kiwa {

extern int tcp_recv_win;   // TCP.RECV_WIN: receive buffer of a BSD TCP socket, bytes

// Back to the state at program start (the stack's reset).
void socket_reset();

}  // namespace kiwa
