// BSD socket records and descriptors.
#pragma once

namespace kiwa {

extern int tcp_recv_win;   // TCP.RECV_WIN: receive buffer of a BSD TCP socket, bytes

}  // namespace kiwa
