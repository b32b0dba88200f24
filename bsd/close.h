// Descriptor dispatch and close: the handler the run-time calls first for
// every file call on a socket descriptor, and the close of a socket.
#pragma once
#include <cstdarg>

#include "platform/fsext.h"

namespace kiwa {

// 1 when the call was the socket's (its result in *result), 0 to leave it
// to the plain descriptor.
int _fsext_demux(emu::fsext_func func, int* result, va_list args);

// 0, or -1 with the error number set.
int sock_fd_close(int s);

}  // namespace kiwa
