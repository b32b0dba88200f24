// Kiwa-32's BSD sockets: socket descriptors that are the run-time's file
// handles, with the stack's own address records, numbers and calls, all in
// namespace kiwa. They never meet the host's socket API: its headers use the
// same names for other numbers (AF_INET6 is 10 there, 24 here), so this
// header includes none of them and refuses to follow one.
//
// A program that uses only these calls needs no sock_init: the first call
// starts the stack. A socket is closed with close_socket or the run-time's
// kiwa::close, never with the host's close(), which would leave the stack's
// record behind and the descriptor's number to be reused under it.
//
// select, with the receive and send calls, takes the stack's own descriptor
// set (5000 bits) and time-out (two signed 32-bit words). glibc's
// <sys/select.h>, which <cstdlib> and most C++ headers bring in, already has
// ::fd_set, ::timeval and ::select and the macros FD_SET, FD_CLR, FD_ISSET,
// FD_ZERO and FD_SETSIZE, which capture every name of that spelling. So the
// stack's are kiwa::fd_set, kiwa::timeval and kiwa::select, always written
// with kiwa:: (after `using namespace kiwa` the bare names are ambiguous),
// and its set operations are KIWA_FD_SET, KIWA_FD_CLR, KIWA_FD_ISSET and
// KIWA_FD_ZERO over KIWA_FD_SETSIZE descriptors.
#pragma once

#if defined(_SYS_SOCKET_H) || defined(_NETINET_IN_H) || defined(_ARPA_INET_H) || \
    defined(_NETDB_H) || defined(_FCNTL_H) || defined(_SYS_IOCTL_H) || defined(_SYS_UN_H)
#error "<sys/kiwa_socket.h> has the stack's own socket names and numbers; the host's <sys/socket.h>, <netinet/in.h>, <arpa/inet.h>, <netdb.h>, <fcntl.h> or <sys/ioctl.h> was included before it and gives the same names other meanings: include <sys/kiwa_socket.h> instead of them"
#endif

#include <sys/stat.h>

#include <cstdint>

#include <sys/kiwa_errno.h>

namespace kiwa {

// --- Address records, network order ---------------------------------------

struct in_addr {
  uint32_t s_addr;
};
struct in6_addr {
  uint8_t s6_addr[16];
};

// Any family: what the calls take, cast from one of the forms below.
struct sockaddr {
  uint16_t sa_family;
  char     sa_data[14];
};

struct sockaddr_in {         // AF_INET, 16 bytes
  uint16_t sin_family;
  uint16_t sin_port;
  in_addr  sin_addr;
  uint8_t  sin_zero[8];
};

struct sockaddr_in6 {        // AF_INET6, 28 bytes
  uint16_t sin6_family;
  uint16_t sin6_port;
  uint32_t sin6_flowinfo;
  in6_addr sin6_addr;
  uint32_t sin6_scope_id;
};

struct sockaddr_ll {         // a SOCK_PACKET socket's link-level address, 20 bytes
  uint16_t sll_family;       // AF_PACKET
  uint16_t sll_protocol;     // the frame's EtherType
  int32_t  sll_ifindex;      // 1, the one interface
  uint16_t sll_hatype;
  uint8_t  sll_pkttype;      // 0 to this host, 1 broadcast, 2 multicast, 3 to another host
  uint8_t  sll_halen;
  uint8_t  sll_addr[8];
};

static_assert(sizeof(sockaddr) == 16 && sizeof(sockaddr_in) == 16);
static_assert(sizeof(sockaddr_in6) == 28 && sizeof(sockaddr_ll) == 20);

// --- Numbers ---------------------------------------------------------------

inline constexpr int AF_UNSPEC = 0;
inline constexpr int AF_INET = 2;
inline constexpr int AF_INET6 = 24;
inline constexpr int AF_PACKET = 25;     // socket() makes it family 0, SOCK_PACKET

inline constexpr int SOCK_STREAM = 1;
inline constexpr int SOCK_DGRAM = 2;
inline constexpr int SOCK_RAW = 3;
inline constexpr int SOCK_PACKET = 10;

inline constexpr int IPPROTO_IP = 0;
inline constexpr int IPPROTO_ICMP = 1;
inline constexpr int IPPROTO_IGMP = 2;
inline constexpr int IPPROTO_TCP = 6;
inline constexpr int IPPROTO_UDP = 17;
inline constexpr int IPPROTO_RAW = 255;

// Descriptor flags and fcntl commands of the run-time.
inline constexpr int O_NONBLOCK = 0x2000;
inline constexpr int F_DUPFD = 1;
inline constexpr int F_GETFD = 2;
inline constexpr int F_GETFL = 3;
inline constexpr int F_GETLK = 4;
inline constexpr int F_SETFD = 5;
inline constexpr int F_SETFL = 6;
inline constexpr int F_SETLK = 7;
inline constexpr int F_SETLKW = 8;
inline constexpr int F_GETOWN = 108;
inline constexpr int F_SETOWN = 109;

// ioctl command words: direction in the top bits, argument size in bits 16
// to 28, group letter and number below.
inline constexpr uint32_t FIOCLEX = 0x20006601;
inline constexpr uint32_t FIONCLEX = 0x20006602;
inline constexpr uint32_t FIONREAD = 0x4004667F;
inline constexpr uint32_t FIONBIO = 0x8004667E;
inline constexpr uint32_t FIOASYNC = 0x8004667D;
inline constexpr uint32_t FIOSETOWN = 0x8004667C;
inline constexpr uint32_t FIOGETOWN = 0x4004667B;
inline constexpr uint32_t SIOCSHIWAT = 0x80047300;
inline constexpr uint32_t SIOCGHIWAT = 0x40047301;
inline constexpr uint32_t SIOCSLOWAT = 0x80047302;
inline constexpr uint32_t SIOCGLOWAT = 0x40047303;
inline constexpr uint32_t SIOCATMARK = 0x40047307;
inline constexpr uint32_t SIOCSPGRP = 0x80047308;
inline constexpr uint32_t SIOCGPGRP = 0x40047309;
inline constexpr uint32_t SIOCADDRT = 0x8030720A;
inline constexpr uint32_t SIOCDELRT = 0x8030720B;
inline constexpr uint32_t SIOCSIFADDR = 0x8020490C;
inline constexpr uint32_t OSIOCGIFADDR = 0xC020490D;
inline constexpr uint32_t SIOCGIFADDR = 0xC0204921;
inline constexpr uint32_t SIOCSIFDSTADDR = 0x8020490E;
inline constexpr uint32_t OSIOCGIFDSTADDR = 0xC020490F;
inline constexpr uint32_t SIOCGIFDSTADDR = 0xC0204922;
inline constexpr uint32_t SIOCSIFFLAGS = 0x80204910;
inline constexpr uint32_t SIOCGIFFLAGS = 0xC0204911;
inline constexpr uint32_t OSIOCGIFBRDADDR = 0xC0204912;
inline constexpr uint32_t SIOCGIFBRDADDR = 0xC0204923;
inline constexpr uint32_t SIOCSIFBRDADDR = 0x80204913;
inline constexpr uint32_t OSIOCGIFCONF = 0xC0084914;
inline constexpr uint32_t SIOCGIFCONF = 0xC0084924;
inline constexpr uint32_t OSIOCGIFNETMASK = 0xC0204915;
inline constexpr uint32_t SIOCGIFNETMASK = 0xC0204925;
inline constexpr uint32_t SIOCSIFNETMASK = 0x80204916;
inline constexpr uint32_t SIOCGIFMETRIC = 0xC0204917;
inline constexpr uint32_t SIOCSIFMETRIC = 0x80204918;
inline constexpr uint32_t SIOCDIFADDR = 0x80204919;
inline constexpr uint32_t SIOCAIFADDR = 0x8040491A;
inline constexpr uint32_t SIOCGIFMTU = 0xC020491B;
inline constexpr uint32_t SIOCGIFHWADDR = 0xC008491C;
inline constexpr uint32_t SIOCSARP = 0x8024491E;
inline constexpr uint32_t OSIOCGARP = 0xC024491F;
inline constexpr uint32_t SIOCGARP = 0xC0244926;
inline constexpr uint32_t SIOCDARP = 0x80244920;

inline constexpr int IFNAMSIZ = 16;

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

// The interface configuration request: the caller's buffer and its length.
struct ifconf {
  int32_t ifc_len;
  void*   ifc_buf;
};

// The ARP request; the IPv4 address is the protocol address's first four
// data bytes, the hardware address the hardware address's data bytes.
inline constexpr int32_t ATF_INUSE = 1;
inline constexpr int32_t ATF_COM = 2;
inline constexpr int32_t ATF_PERM = 4;
struct arpreq {
  sockaddr arp_pa;
  sockaddr arp_ha;
  int32_t  arp_flags;
};
static_assert(sizeof(arpreq) == 36);

// Interface flags of SIOCGIFFLAGS and SIOCSIFFLAGS.
inline constexpr uint16_t IFF_UP = 0x0001;
inline constexpr uint16_t IFF_BROADCAST = 0x0002;
inline constexpr uint16_t IFF_POINTOPOINT = 0x0010;
inline constexpr uint16_t IFF_RUNNING = 0x0040;
inline constexpr uint16_t IFF_PROMISC = 0x0100;
inline constexpr uint16_t IFF_ALLMULTI = 0x0200;
inline constexpr uint16_t IFF_MULTICAST = 0x8000;

// Process times in ticks of 1/91 s: user time first, system time (spent
// inside socket calls) fourth.
struct tms {
  uint32_t tms_utime;
  uint32_t tms_cutime;
  uint32_t tms_cstime;
  uint32_t tms_stime;
};

// --- Receive and send: vectors, messages and flags ---------------------------

// One piece of a vector call: a buffer and its length.
struct iovec {
  void*    iov_base;
  uint32_t iov_len;
};

// What recvmsg and sendmsg take: the peer's address (filled by recvmsg,
// used by sendmsg) and the vector.
struct msghdr {
  void*  msg_name;
  int    msg_namelen;
  iovec* msg_iov;
  int    msg_iovlen;
};

inline constexpr int MSG_OOB = 0x01;       // no out-of-band data: refused
inline constexpr int MSG_PEEK = 0x02;      // the data stays to be read again
inline constexpr int MSG_EOR = 0x08;       // sending ends after this call
inline constexpr int MSG_WAITALL = 0x40;   // a stream read waits for all it asked

// --- select: the stack's own descriptor sets and time-out --------------------

inline constexpr int KIWA_FD_SETSIZE = 5000;

// Bit n of byte n / 8 stands for descriptor n.
struct fd_set {
  uint8_t fd_bits[KIWA_FD_SETSIZE / 8];
};

struct timeval {
  int32_t tv_sec;
  int32_t tv_usec;
};

// Descriptors outside the set's range are neither set nor found.
inline void fd_set_bit(int n, fd_set* p) {
  if (n >= 0 && n < KIWA_FD_SETSIZE) p->fd_bits[n / 8] = uint8_t(p->fd_bits[n / 8] | (1u << (n % 8)));
}
inline void fd_clr_bit(int n, fd_set* p) {
  if (n >= 0 && n < KIWA_FD_SETSIZE) p->fd_bits[n / 8] = uint8_t(p->fd_bits[n / 8] & ~(1u << (n % 8)));
}
inline int fd_isset_bit(int n, const fd_set* p) {
  return n >= 0 && n < KIWA_FD_SETSIZE && (p->fd_bits[n / 8] >> (n % 8) & 1);
}
inline void fd_zero_bits(fd_set* p) {
  for (uint8_t& b : p->fd_bits) b = 0;
}

#define KIWA_FD_SET(n, p) ::kiwa::fd_set_bit((n), (p))
#define KIWA_FD_CLR(n, p) ::kiwa::fd_clr_bit((n), (p))
#define KIWA_FD_ISSET(n, p) ::kiwa::fd_isset_bit((n), (p))
#define KIWA_FD_ZERO(p) ::kiwa::fd_zero_bits(p)

// --- Byte order (the host is little-endian) ---------------------------------

constexpr uint16_t htons(uint16_t x) { return uint16_t((x >> 8) | (x << 8)); }
constexpr uint16_t ntohs(uint16_t x) { return htons(x); }
constexpr uint32_t htonl(uint32_t x) {
  return (x >> 24) | ((x >> 8) & 0xFF00u) | ((x << 8) & 0xFF0000u) | (x << 24);
}
constexpr uint32_t ntohl(uint32_t x) { return htonl(x); }

// --- Calls: -1 (or null) with the error number in errno and stack_errno ----

// A socket descriptor (3 to 4999).
int socket(int family, int type, int protocol);
// The socket's peer: a STREAM socket connects (a non-blocking one answers
// EINPROGRESS, then EALREADY, then 0 or the connection's error), a DGRAM
// socket is associated with it, a RAW socket only notes it.
int connect(int s, const sockaddr* name, int namelen);
int close_socket(int s);

// Receiving: the bytes read, 0 at the end of a stream, -1 with the error.
// A datagram socket gives one datagram (a longer one is cut to the buffer),
// a raw socket one IPv4 datagram with its header, a packet socket one frame
// (0 at once when none waits). The sender's address goes to `from` when it
// and `fromlen` are given.
int read_s(int s, void* buf, int len);
int recv(int s, void* buf, int len, int flags);
int recvfrom(int s, void* buf, int len, int flags, sockaddr* from, int* fromlen);
int readv_s(int s, const iovec* vector, int count);
int recvmsg(int s, msghdr* msg, int flags);

// Sending: the bytes sent, or -1 with the error. A datagram or raw socket
// is aimed at `to` (again whenever it changes); the vector calls gather
// their pieces into one datagram on those sockets.
int write_s(int s, const void* buf, int len);
int send(int s, const void* buf, int len, int flags);
int sendto(int s, const void* buf, int len, int flags, const sockaddr* to, int tolen);
int writev_s(int s, const iovec* vector, int count);
int sendmsg(int s, const msghdr* msg, int flags);

// Waits until a descriptor of the sets is readable or writable (sockets,
// and 0 to 2: the keyboard or redirected input, standard output and
// error), or the time-out passes (null: no limit). The ready conditions
// found, 0 on time-out, -1 with the error; the sets then hold the ready
// descriptors and the time-out what is left of it.
int select(int n, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, timeval* timeout);

// The run-time's descriptor calls: on a socket they reach the stack first,
// on any other descriptor they are the host's.
int read(int fd, void* buf, unsigned len);
int write(int fd, const void* buf, unsigned len);
int close(int fd);
int ioctl(int fd, uint32_t cmd, void* arg);
int fcntl(int fd, int cmd, long arg = 0);
int dup(int fd);
int dup2(int fd, int newfd);
int fstat(int fd, struct ::stat* st);

// The control calls on a socket: the interface, ARP, file and water-mark
// requests (0 done), and the descriptor flags (O_NONBLOCK), other commands
// going to ioctlsocket.
int ioctlsocket(int s, uint32_t cmd, void* argp);
int fcntlsocket(int s, int cmd, long arg);

// The user time in ticks, the record filled; -1 with EINVAL for a null one.
long sock_times(tms* t);

}  // namespace kiwa
