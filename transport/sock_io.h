// Line-mode socket I/O and the wait loops of native sockets.
#pragma once

namespace kiwa {

extern int cfg_sockdelay;   // SOCKDELAY: seconds a connection or wait may take

}  // namespace kiwa
