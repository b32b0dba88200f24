#include "bsd/receive.h"

#include "bsd/socket.h"

namespace kiwa {

int read_s(int s, void*, int) {
  if (!_sock_lookup(s, "read_s")) return -1;
  return sock_not_yet("read_s");
}

}  // namespace kiwa
