#include "bsd/ioctl.h"

#include "bsd/socket.h"

namespace kiwa {

int ioctlsocket(int s, uint32_t, void*) {
  if (!_sock_lookup(s, "ioctlsocket")) return -1;
  return sock_not_yet("ioctlsocket");
}

}  // namespace kiwa
