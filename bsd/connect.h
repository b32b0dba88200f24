// connect, and the check of the socket addresses that callers pass.
#pragma once

#include <sys/kiwa_socket.h>

#include "bsd/socket.h"

namespace kiwa {

// 0 when the address fits the socket, else -1 with the error number set.
// An AF_UNSPEC address dissolves a datagram socket's association (and is
// refused all the same).
int _sock_check_addr(Socket* sk, const sockaddr* addr, int len);

}  // namespace kiwa
