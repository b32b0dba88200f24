// ioctlsocket, which the descriptor's ioctl reaches: the interface, file and
// water-mark requests on a socket. _sock_iface_name names the one interface
// for the control calls and the interface-index lookups.
#pragma once
#include <cstdint>

#include "sys/kiwa_socket.h"

namespace kiwa {

struct Socket;

// What the IPv4, flag, metric and hardware requests read and write of an
// ifreq (the records are the public header's).
constexpr int IFREQ_SIZE = 32;

// 0 done; -1 with the error number set (SIOCGIFHWADDR on a link class
// without a hardware address leaves it as it was).
int ioctlsocket(int s, uint32_t cmd, void* argp);

// Blocking or not, as FIONBIO and F_SETFL switch it: a non-blocking socket
// waits for nothing, a blocking one up to the SOCKDELAY setting.
void _sock_set_nonblocking(Socket* sk, bool on);

// Writes the name of the current link class ("eth0", "ppp0" ...; "??" for a
// class without one) into the request's name field.
void _sock_iface_name(ifreq* ifr);

}  // namespace kiwa
