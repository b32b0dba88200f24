#include "bsd/transmit.h"

#include "bsd/socket.h"

namespace kiwa {

int write_s(int s, const void*, int) {
  if (!_sock_lookup(s, "write_s")) return -1;
  return sock_not_yet("write_s");
}

}  // namespace kiwa
