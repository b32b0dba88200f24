// fcntlsocket, which the descriptor's fcntl reaches: the descriptor-flag view
// of a socket (O_NONBLOCK); other commands go to ioctlsocket.
#pragma once
#include <cstdint>

namespace kiwa {

int fcntlsocket(int s, int cmd, long arg);

}  // namespace kiwa
