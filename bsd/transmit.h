// The transmit calls. The descriptor's write reaches write_s; until the
// transmit calls are built it gives EOPNOTSUPP on a socket, so that nothing
// written is taken for sent.
#pragma once
#include <cstdint>

namespace kiwa {

int write_s(int s, const void* buf, int len);

}  // namespace kiwa
