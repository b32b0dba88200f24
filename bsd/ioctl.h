// ioctlsocket, which the descriptor's ioctl reaches: the interface, file and
// water-mark requests on a socket. _sock_iface_name names the one interface
// for the control calls and the interface-index lookups.
#pragma once
#include <cstdint>

#include "sys/kiwa_socket.h"

namespace kiwa {

struct Socket;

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
// What the IPv4, flag, metric and hardware requests read and write.
constexpr int IFREQ_SIZE = 32;

// The interface configuration request: the caller's buffer and its length.
struct ifconf {
  int32_t ifc_len;
  void*   ifc_buf;
};

// The ARP request; the IPv4 address is the protocol address's first four
// data bytes, the hardware address the hardware address's data bytes.
constexpr int32_t ATF_INUSE = 1;
constexpr int32_t ATF_COM = 2;
constexpr int32_t ATF_PERM = 4;
struct arpreq {
  sockaddr arp_pa;
  sockaddr arp_ha;
  int32_t  arp_flags;
};
static_assert(sizeof(arpreq) == 36);

// Interface flags of SIOCGIFFLAGS and SIOCSIFFLAGS.
constexpr uint16_t IFF_UP = 0x0001;
constexpr uint16_t IFF_BROADCAST = 0x0002;
constexpr uint16_t IFF_POINTOPOINT = 0x0010;
constexpr uint16_t IFF_RUNNING = 0x0040;
constexpr uint16_t IFF_PROMISC = 0x0100;
constexpr uint16_t IFF_ALLMULTI = 0x0200;
constexpr uint16_t IFF_MULTICAST = 0x8000;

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
