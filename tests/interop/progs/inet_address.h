// The AF_INET address record of a dotted quad and a port, as the interop
// programs take them from their arguments.
#pragma once
#include <sys/kiwa_socket.h>

#include "core/netaddr.h"

inline kiwa::sockaddr_in address_of(const char* host, int port) {
  kiwa::sockaddr_in a{};
  a.sin_family = kiwa::AF_INET;
  a.sin_port = kiwa::htons(uint16_t(port));
  a.sin_addr.s_addr = kiwa::htonl(kiwa::text_to_ip4(host));
  return a;
}
