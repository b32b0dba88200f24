#include "bsd/ioctl.h"

#include <cstring>

#include "bsd/socket.h"
#include "link/pcpkt.h"

namespace kiwa {

namespace {

struct class_name {
  uint16_t class_;
  const char* name;
};

constexpr class_name iface_names[] = {
    {PDCLASS_ETHER, "eth0"},  {PDCLASS_TOKEN, "tr0"},  {PDCLASS_SLIP, "slp0"},
    {PDCLASS_ARCNET, "arch0"}, {PDCLASS_FDDI, "fddi0"}, {PDCLASS_PPP, "ppp0"},
};

}  // namespace

void _sock_iface_name(ifreq* ifr) {
  const char* name = "??";
  for (const class_name& row : iface_names)
    if (row.class_ == _pktdevclass) name = row.name;
  std::memset(ifr->ifr_name, 0, sizeof ifr->ifr_name);
  std::strncpy(ifr->ifr_name, name, sizeof ifr->ifr_name - 1);
}

int ioctlsocket(int s, uint32_t, void*) {
  if (!_sock_lookup(s, "ioctlsocket")) return -1;
  return sock_not_yet("ioctlsocket");
}

}  // namespace kiwa
