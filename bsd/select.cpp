#include "bsd/select.h"

#include "bsd/socket.h"

namespace kiwa {

int _sock_select_ready(int s) {
  if (!_sock_lookup(s, "select")) return -1;
  return sock_not_yet("select");
}

}  // namespace kiwa
