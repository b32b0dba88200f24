// The wait loops of native sockets: until a connection is open, data has
// arrived or a connection is closed, each with a deadline, an application
// hook and the socket's yield function between passes.
#pragma once

#include <tcp.h>

namespace kiwa {

// The waits themselves are declared with the public calls in <tcp.h>:
// sock_wait_for_open, sock_wait_for_data, sock_wait_for_close,
// sock_set_idle_timeout, sock_is_established.

}  // namespace kiwa
