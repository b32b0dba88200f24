#include "bsd/socket.h"

namespace kiwa {

int tcp_recv_win = 16384;

void socket_reset() {
  tcp_recv_win = 16384;
}

}  // namespace kiwa
