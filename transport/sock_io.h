// Line-mode socket I/O and the wait loops of native sockets.
#pragma once

namespace kiwa {

extern int cfg_sockdelay;   // SOCKDELAY: seconds a connection or wait may take

// Back to the state at program start (the stack's reset).
void sock_io_reset();

}  // namespace kiwa
