// select over sockets and the standard descriptors 0 to 2, and the
// readiness test of one socket that the descriptor handler answers with.
#pragma once
#include <cstdint>

#include <sys/kiwa_socket.h>

namespace kiwa {

// Bits 1 readable, 2 writable, 4 exception, or -1 with the error set.
int _sock_select_ready(int s);

}  // namespace kiwa
