// ioctlsocket, which the descriptor's ioctl reaches; until the control calls
// are built it gives EOPNOTSUPP on a socket. _sock_iface_name names the one
// interface for the control calls and the interface-index lookups.
#pragma once
#include <cstdint>

#include "sys/kiwa_socket.h"

namespace kiwa {

constexpr int IFNAMSIZ = 16;

// The interface request: a name, then an address, flag word, metric or MTU.
// 32 bytes; an IPv6 address needs 40, so the union is as wide as that form.
struct ifreq {
  char ifr_name[IFNAMSIZ];
  union {
    sockaddr ifr_addr;
    uint16_t ifr_flags;
    int32_t  ifr_metric;
    int32_t  ifr_mtu;
    uint8_t  ifr_raw[24];
  } ifr_ifru;
};
static_assert(sizeof(ifreq) == 40);

int ioctlsocket(int s, uint32_t cmd, void* argp);

// Writes the name of the current link class ("eth0", "ppp0" ...; "??" for a
// class without one) into the request's name field.
void _sock_iface_name(ifreq* ifr);

}  // namespace kiwa
