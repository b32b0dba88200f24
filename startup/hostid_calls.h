// Host identity's calls that reach into the layers above the core: the
// address getters start the stack when needed, and the socket names read
// the socket records.
#pragma once
#include <cstdint>

#include "core/hostid.h"

namespace kiwa {

struct sock_header;

// These start the stack when needed: network order, all ones when it could
// not be started; the own IPv6 address, all zero when not started.
uint32_t get_my_ip_net();
const uint8_t* get_my_ip6();

// The name of one end of a UDP or TCP socket, as the socket keeps it.
struct sock_name_rec {
  uint16_t proto;      // the socket's proto_kind: 6 TCP, 17 UDP
  uint16_t port;
  uint32_t ip;         // host order
  uint8_t  zero[8];
};
static_assert(sizeof(sock_name_rec) == 16);

// Copy min(*len, 16) bytes of the peer's or the own name (16 when len is
// null); *len becomes the count. -1 (and *len 0) for anything but a UDP or
// TCP socket with that end's address and port set.
int sock_get_peer_name(const sock_header* s, void* name, int* len);
int sock_get_own_name(const sock_header* s, void* name, int* len);

}  // namespace kiwa
