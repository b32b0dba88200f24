// The host's view of descriptors, for tests and fuzz entries of BSD
// sockets, which include the stack's socket header: it refuses the host's
// <fcntl.h>.
#pragma once

namespace kiwa_test {

int host_descriptors();          // descriptors this process has open
bool host_fd_open(int fd);
int host_open_null();            // a plain descriptor on the null device
void host_close(int fd);

}  // namespace kiwa_test
