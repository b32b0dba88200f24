// select. The descriptor's readiness test asks it about one socket (bits 1
// readable, 2 writable, 4 exception); until select is built the answer is
// -1 with EOPNOTSUPP.
#pragma once
#include <cstdint>

namespace kiwa {

int _sock_select_ready(int s);

}  // namespace kiwa
