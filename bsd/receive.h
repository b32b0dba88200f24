// The receive calls. The descriptor's read reaches read_s; until the receive
// calls are built it gives EOPNOTSUPP on a socket.
#pragma once
#include <cstdint>

namespace kiwa {

int read_s(int s, void* buf, int len);

}  // namespace kiwa
