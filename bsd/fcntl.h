// fcntlsocket, which the descriptor's fcntl reaches; until the control calls
// are built it gives EOPNOTSUPP on a socket.
#pragma once
#include <cstdint>

namespace kiwa {

int fcntlsocket(int s, int cmd, long arg);

}  // namespace kiwa
