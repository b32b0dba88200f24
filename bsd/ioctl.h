// ioctlsocket, which the descriptor's ioctl reaches; until the control calls
// are built it gives EOPNOTSUPP on a socket.
#pragma once
#include <cstdint>

namespace kiwa {

int ioctlsocket(int s, uint32_t cmd, void* argp);

}  // namespace kiwa
