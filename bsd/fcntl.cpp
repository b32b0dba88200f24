#include "bsd/fcntl.h"

#include "bsd/socket.h"

namespace kiwa {

int fcntlsocket(int s, int, long) {
  if (!_sock_lookup(s, "fcntlsocket")) return -1;
  return sock_not_yet("fcntlsocket");
}

}  // namespace kiwa
