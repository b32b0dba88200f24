#include "bsd/raw_input.h"

#include "bsd/socket.h"
#include "link/pcsed.h"

namespace kiwa {

int _sock_raw4_input(const void*) { return 0; }
int _sock_raw6_input(const void*) { return 0; }

// The frame goes on to the hook that was installed before the first packet
// socket: the oldest packet socket, the last in the list, kept it.
int _sock_packet_capture(const uint8_t* frame) {
  const Socket* oldest = nullptr;
  for (const Socket* sk = sk_list; sk; sk = sk->next)
    if (sk->type == SOCK_PACKET) oldest = sk;
  if (oldest && oldest->prev_capture_hook && oldest->prev_capture_hook != _eth_capture_hook)
    return oldest->prev_capture_hook(frame);
  return 1;
}

void icmp_callback(sock_header*, uint8_t, uint8_t) {}

}  // namespace kiwa
