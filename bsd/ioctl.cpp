/*
 * Answers control requests on a socket through a table that gives each command word its handler
 * and the bytes that handler touches. ioctlsocket finds the socket, takes the group letter and
 * size out of the command, checks the caller's memory and only then runs the handler. The
 * interface and ARP handlers work on a local copy of the caller's record and on state of the whole
 * stack, such as its address, netmask and ARP cache, so a change made through one socket holds for
 * the others too. The blocking mode, by contrast, is the socket's own and is shared with
 * fcntlsocket.
 */
#include "bsd/ioctl.h"

#include <cstddef>
#include <cstring>

#include "bsd/socket.h"
#include "core/bounded.h"
#include "core/hostid.h"
#include "core/misc.h"
#include "diag/bsddbug.h"
#include "link/pcpkt.h"
#include "net/ip6_in.h"
#include "link/pcsed.h"
#include "net/pcarp.h"
#include "net/pcmulti.h"
#include "transport/pcbuf.h"
#include "transport/sock_io.h"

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

// --- The command word ----------------------------------------------------------

constexpr char group_of(uint32_t cmd) { return char((cmd >> 8) & 0xFF); }
constexpr int number_of(uint32_t cmd) { return int(cmd & 0xFF); }
// The command word holds the number in bits 0 to 7, the group letter in bits 8 to 15 and the
// argument size in the 13 bits above: 0x4004667F is number 127, group 'f', size 4.
constexpr uint32_t size_of(uint32_t cmd) { return (cmd >> 16) & 0x1FFF; }

// For the trace only. Some commands named here, SIOCADDRT for one, have no row in requests and are
// refused after being traced by name.
constexpr id_name_row command_names[] = {
    {int(FIOCLEX), "FIOCLEX"},
    {int(FIONCLEX), "FIONCLEX"},
    {int(FIONREAD), "FIONREAD"},
    {int(FIONBIO), "FIONBIO"},
    {int(FIOASYNC), "FIOASYNC"},
    {int(FIOSETOWN), "FIOSETOWN"},
    {int(FIOGETOWN), "FIOGETOWN"},
    {int(SIOCSPGRP), "SIOCSPGRP"},
    {int(SIOCGPGRP), "SIOCGPGRP"},
    {int(SIOCADDRT), "SIOCADDRT"},
    {int(SIOCDELRT), "SIOCDELRT"},
    {int(SIOCSIFADDR), "SIOCSIFADDR"},
    {int(OSIOCGIFADDR), "OSIOCGIFADDR"},
    {int(SIOCGIFADDR), "SIOCGIFADDR"},
    {int(SIOCSIFDSTADDR), "SIOCSIFDSTADDR"},
    {int(OSIOCGIFDSTADDR), "OSIOCGIFDSTADDR"},
    {int(SIOCGIFDSTADDR), "SIOCGIFDSTADDR"},
    {int(SIOCSIFFLAGS), "SIOCSIFFLAGS"},
    {int(SIOCGIFFLAGS), "SIOCGIFFLAGS"},
    {int(OSIOCGIFBRDADDR), "OSIOCGIFBRDADDR"},
    {int(SIOCGIFBRDADDR), "SIOCGIFBRDADDR"},
    {int(SIOCSIFBRDADDR), "SIOCSIFBRDADDR"},
    {int(OSIOCGIFCONF), "OSIOCGIFCONF"},
    {int(SIOCGIFCONF), "SIOCGIFCONF"},
    {int(OSIOCGIFNETMASK), "OSIOCGIFNETMASK"},
    {int(SIOCGIFNETMASK), "SIOCGIFNETMASK"},
    {int(SIOCSIFNETMASK), "SIOCSIFNETMASK"},
    {int(SIOCGIFMETRIC), "SIOCGIFMETRIC"},
    {int(SIOCSIFMETRIC), "SIOCSIFMETRIC"},
    {int(SIOCDIFADDR), "SIOCDIFADDR"},
    {int(SIOCAIFADDR), "SIOCAIFADDR"},
    {int(SIOCGIFMTU), "SIOCGIFMTU"},
    {int(SIOCSARP), "SIOCSARP"},
    {int(OSIOCGARP), "OSIOCGARP"},
    {int(SIOCGARP), "SIOCGARP"},
    {int(SIOCDARP), "SIOCDARP"},
    {int(SIOCSHIWAT), "SIOCSHIWAT"},
    {int(SIOCGHIWAT), "SIOCGHIWAT"},
    {int(SIOCSLOWAT), "SIOCSLOWAT"},
    {int(SIOCGLOWAT), "SIOCGLOWAT"},
    {int(SIOCATMARK), "SIOCATMARK"},
    {int(SIOCGIFHWADDR), "SIOCGIFHWADDR"},
};
// Adding or removing a row stops the build until this count is changed with it.
static_assert(sizeof command_names / sizeof command_names[0] == 42);

// A null result makes ioctlsocket refuse the command before it looks for a handler, so a request
// in a new group needs its letter here as well.
const char* group_text(char group) {
  switch (group) {
    case 'I': return "iface cmd: ";
    case 'f': return "file cmd: ";
    case 's': return "waterm cmd: ";
    default: return nullptr;
  }
}

int unsupported(uint32_t cmd) {
  bsddbug_printf(", unsupported cmd %d, group %c", number_of(cmd), group_of(cmd));
  return sock_fail(E_SOCKTNOSUPPORT);
}

// --- The records in the caller's memory ----------------------------------------
// The argument may sit at any address: it is copied in and out whole.

ifreq load_ifreq(const void* arg) {
  // Zeroed first, so that any part of the structure beyond IFREQ_SIZE has a defined value.
  ifreq r{};
  std::memcpy(&r, arg, IFREQ_SIZE);
  return r;
}

int store_ifreq(void* arg, const ifreq& r) {
  std::memcpy(arg, &r, IFREQ_SIZE);
  return 0;
}

// The first two bytes of sa_data are the port, and the address follows in network order: the bytes
// 10, 0, 0, 1 give 0x0A000001, the host order in which my_ip_addr is kept.
uint32_t in_addr_of(const sockaddr& a) { return get_be32(a.sa_data + 2); }

void set_in_addr(sockaddr* a, uint32_t ip) {
  std::memset(a, 0, sizeof *a);
  a->sa_family = AF_INET;
  put_be32(a->sa_data + 2, ip);
}

bool mac_link() {
  return _pktdevclass == PDCLASS_ETHER || _pktdevclass == PDCLASS_TOKEN ||
         _pktdevclass == PDCLASS_ARCNET || _pktdevclass == PDCLASS_FDDI;
}

bool serial_link() {
  return _pktdevclass == PDCLASS_SLIP || _pktdevclass == PDCLASS_AX25 ||
         _pktdevclass == PDCLASS_PPP;
}

// An interface request that carries an AF_INET6 address is 40 bytes: the
// name, family, port, flow information and the address (its scope lies
// beyond and is neither read nor written).
constexpr size_t IFREQ6_SIZE = 40;
constexpr size_t IFREQ6_ADDR = offsetof(ifreq, ifr_ifru) + offsetof(sockaddr_in6, sin6_addr);
// The name takes 16 bytes, and family, port and flow information 8 more, so the address starts at
// 24 and its 16 bytes end at 40.
static_assert(IFREQ6_ADDR + 16 == IFREQ6_SIZE);

// The 40 bytes must all lie in memory before one is read past the first 32.
int ip6_request_fault(const uint8_t* arg) {
  return is_valid_address(arg, IFREQ6_SIZE) ? 0 : sock_fault(arg, long(IFREQ6_SIZE));
}

int give_ip6_addr(uint8_t* arg) {
  if (ip6_request_fault(arg) < 0) return -1;
  ifreq r = load_ifreq(arg);
  _sock_iface_name(&r);
  // Clears the 6 bytes between the family and the address, which are the port and the flow
  // information; the family stays as the caller gave it.
  std::memset(r.ifr_ifru.ifr_addr.sa_data, 0, IFREQ6_ADDR - offsetof(ifreq, ifr_ifru.ifr_addr.sa_data));
  store_ifreq(arg, r);
  // Must follow store_ifreq, whose 32 bytes overlap the first 8 of the address and would overwrite
  // them.
  std::memcpy(arg + IFREQ6_ADDR, my_ip6_addr, 16);
  return 0;
}

int take_ip6_addr(const uint8_t* arg) {
  if (ip6_request_fault(arg) < 0) return -1;
  set_my_ip6(arg + IFREQ6_ADDR);
  return 0;
}

// --- The requests ------------------------------------------------------------------

using handler_fn = int (*)(Socket* sk, uint8_t* arg);

// Accepts a request without doing anything: the caller gets 0 and its argument is left as it was.
int do_nothing(Socket*, uint8_t*) { return 0; }

// The first byte of the argument alone decides, in line with the one byte given for this request
// in the table.
int fionbio(Socket* sk, uint8_t* arg) {
  _sock_set_nonblocking(sk, arg[0] != 0);
  bsddbug_printf(" %d", arg[0] != 0 ? 1 : 0);
  return 0;
}

// Counts the bytes waiting to be read. A datagram socket that receives into its own pool is
// counted there instead of in the native buffer. Types other than STREAM and DGRAM, and a negative
// count, give EBADF.
int fionread(Socket* sk, uint8_t* arg) {
  int n;
  if (sk->type == SOCK_STREAM)
    n = int(sock_rx_used(sk->tcp));
  else if (sk->type == SOCK_DGRAM)
    n = (sk->state_bits & SS_USER_BUF) ? sock_recv_used(sk->udp) : int(sock_rx_used(sk->udp));
  else
    return sock_fail_traced(", EBADF", E_BADF);
  if (n < 0) return sock_fail_traced(", EBADF", E_BADF);
  put_mem32(arg, uint32_t(n));
  bsddbug_printf(" %d", n);
  return 0;
}

// A buffer shorter than one request gets none: the length stored is what
// was written.
int gifconf(Socket*, uint8_t* arg) {
  ifconf c;
  std::memcpy(&c, arg, sizeof c);
  if (c.ifc_len < IFREQ_SIZE) {
    c.ifc_len = 0;
    std::memcpy(arg, &c, sizeof c);
    return 0;
  }
  // There is one interface to list, so even a buffer with room for three requests gets one, and
  // the length says so.
  c.ifc_len = IFREQ_SIZE;
  std::memcpy(arg, &c, sizeof c);
  // The check in ioctlsocket covered the ifconf record only; the buffer it points to needs its
  // own.
  if (!is_valid_address(c.ifc_buf, IFREQ_SIZE)) return sock_fault(c.ifc_buf, IFREQ_SIZE);
  ifreq r{};
  _sock_iface_name(&r);
  set_in_addr(&r.ifr_ifru.ifr_addr, my_ip_addr);
  return store_ifreq(c.ifc_buf, r);
}

// The family the caller left in the request chooses the answer: the IPv4 address, the IPv6 address
// or, for any other family, the hardware address. On a link that mac_link does not accept, that
// last one is all zeros.
int gifaddr(Socket*, uint8_t* arg) {
  ifreq r = load_ifreq(arg);
  _sock_iface_name(&r);
  sockaddr& a = r.ifr_ifru.ifr_addr;
  if (a.sa_family == AF_INET6) return give_ip6_addr(arg);
  if (a.sa_family == AF_INET) {
    set_in_addr(&a, my_ip_addr);
  } else {
    std::memset(a.sa_data, 0, sizeof a.sa_data);
    if (mac_link()) std::memcpy(a.sa_data, _eth_own_mac, sizeof _eth_own_mac);
  }
  return store_ifreq(arg, r);
}

// AF_INET and AF_INET6 set the stack's own address. Under any other family the first six bytes of
// sa_data are taken as a new hardware address, and EINVAL tells that it was not accepted.
int sifaddr(Socket*, uint8_t* arg) {
  ifreq r = load_ifreq(arg);
  const sockaddr& a = r.ifr_ifru.ifr_addr;
  if (a.sa_family == AF_INET) {
    my_ip_addr = in_addr_of(a);
    return 0;
  }
  if (a.sa_family == AF_INET6) return take_ip6_addr(arg);
  uint8_t mac[6];
  std::memcpy(mac, a.sa_data, sizeof mac);
  return _eth_set_addr(mac) ? 0 : sock_fail_traced(", EINVAL", E_INVAL);
}

// Only the family counts: the address in the request is not compared with the current one. A
// family other than these two changes nothing and still returns 0.
int difaddr(Socket*, uint8_t* arg) {
  const ifreq r = load_ifreq(arg);
  if (r.ifr_ifru.ifr_addr.sa_family == AF_INET) my_ip_addr = 0;
  if (r.ifr_ifru.ifr_addr.sa_family == AF_INET6) {
    if (ip6_request_fault(arg) < 0) return -1;
    set_my_ip6(ip6_addr_any);
  }
  return 0;
}

int give_in_addr(uint8_t* arg, uint32_t ip) {
  ifreq r = load_ifreq(arg);
  set_in_addr(&r.ifr_ifru.ifr_addr, ip);
  _sock_iface_name(&r);
  return store_ifreq(arg, r);
}

int gifnetmask(Socket*, uint8_t* arg) { return give_in_addr(arg, my_netmask); }
int gifbrdaddr(Socket*, uint8_t* arg) { return give_in_addr(arg, my_ip_addr | ~my_netmask); }

int sifnetmask(Socket*, uint8_t* arg) {
  my_netmask = in_addr_of(load_ifreq(arg).ifr_ifru.ifr_addr);
  return 0;
}

// An interface that is not open reports no flags at all. Otherwise exactly one of IFF_POINTOPOINT
// and IFF_BROADCAST is set, by the link class.
uint16_t iface_flags() {
  if (!_eth_opened) return 0;
  uint16_t f = IFF_UP | IFF_RUNNING;
  if (_pkt_current_rx_mode == RXMODE_PROMISCOUS) f |= IFF_PROMISC;
  // Relies on the order of the mode numbers, so every mode above RXMODE_MULTICAST1 counts as
  // receiving all multicast.
  if (_pkt_current_rx_mode > RXMODE_MULTICAST1) f |= IFF_ALLMULTI;
  f |= serial_link() ? IFF_POINTOPOINT : IFF_BROADCAST;
  if (_mcast_enabled) f |= IFF_MULTICAST;
  return f;
}

int gifflags(Socket*, uint8_t* arg) {
  ifreq r = load_ifreq(arg);
  r.ifr_ifru.ifr_flags = iface_flags();
  return store_ifreq(arg, r);
}

// The receive mode is the driver's, for the whole stack; only a packet
// socket, which sees the frames, may change it.
int sifflags(Socket* sk, uint8_t* arg) {
  // Other sockets get 0 although nothing was changed.
  if (sk->type != SOCK_PACKET) return 0;
  const uint16_t flags = load_ifreq(arg).ifr_ifru.ifr_flags;
  bool ok;
  // IFF_PROMISC wins when both flags are set, and with neither the normal mode comes back. The
  // remaining flags are not looked at.
  if (flags & IFF_PROMISC)
    ok = _sock_promiscuous();
  else if (flags & IFF_ALLMULTI)
    ok = _ip6_init_link_local() != 0;
  else
    ok = _sock_rx_mode_normal();
  return ok ? 0 : sock_fail_traced(", ENETDOWN", E_NETDOWN);
}

int gifmetric(Socket*, uint8_t* arg) {
  ifreq r = load_ifreq(arg);
  // A constant: SIOCSIFMETRIC is accepted but stores nothing.
  r.ifr_ifru.ifr_metric = 1;
  _sock_iface_name(&r);
  return store_ifreq(arg, r);
}

int gifmtu(Socket*, uint8_t* arg) {
  ifreq r = load_ifreq(arg);
  r.ifr_ifru.ifr_mtu = link_mtu;
  return store_ifreq(arg, r);
}

// The link's address as a socket address of the link's hardware family.
int gifhwaddr(Socket*, uint8_t* arg) {
  uint16_t family;
  size_t len = sizeof _eth_own_mac;
  switch (_pktdevclass) {
    case PDCLASS_ETHER: family = 1; break;
    case PDCLASS_TOKEN: family = 6; break;
    case PDCLASS_FDDI: family = 10; break;
    // Only the first byte of the hardware address is given for ARCNET.
    case PDCLASS_ARCNET: family = 7; len = 1; break;
    case PDCLASS_SLIP:
    case PDCLASS_PPP: family = 0; len = 0; break;
    default: return -1;
  }
  ifreq r = load_ifreq(arg);
  sockaddr& a = r.ifr_ifru.ifr_addr;
  // Cleared first, so that the bytes past len read as zero; for SLIP and PPP, where len is 0, the
  // whole address does.
  std::memset(&a, 0, sizeof a);
  a.sa_family = family;
  std::memcpy(a.sa_data, _eth_own_mac, len);
  return store_ifreq(arg, r);
}

arpreq load_arpreq(const uint8_t* arg) {
  arpreq r;
  std::memcpy(&r, arg, sizeof r);
  return r;
}

uint32_t arp_ip(const arpreq& r) { return get_be32(r.arp_pa.sa_data); }

int sarp(Socket*, uint8_t* arg) {
  const arpreq r = load_arpreq(arg);
  uint8_t mac[6];
  std::memcpy(mac, r.arp_ha.sa_data, sizeof mac);
  return _arp_add_cache(arp_ip(r), mac, 0) ? 0 : sock_fail_traced(", EINVAL", E_INVAL);
}

int darp(Socket*, uint8_t* arg) {
  return _arp_delete_cache(arp_ip(load_arpreq(arg))) ? 0 : sock_fail_traced(", ENOENT", E_NOENT);
}

int garp(Socket*, uint8_t* arg) {
  arpreq r = load_arpreq(arg);
  uint8_t mac[6];
  int32_t found = 0;
  // The fixed entries are asked first, because only a hit there earns ATF_PERM; the second lookup
  // runs when that one fails.
  if (arp_lookup_fixed(arp_ip(r), mac))
    found = ATF_INUSE | ATF_COM | ATF_PERM;
  else if (arp_lookup(arp_ip(r), mac))
    found = ATF_INUSE | ATF_COM;
  if (!found) {
    // The record goes back even on failure, so the caller finds zero flags besides the ENOENT.
    r.arp_flags = 0;
    std::memcpy(arg, &r, sizeof r);
    return sock_fail_traced(", ENOENT", E_NOENT);
  }
  std::memcpy(r.arp_ha.sa_data, mac, sizeof mac);
  // The bits found are added to the flags the caller passed in.
  r.arp_flags |= found;
  std::memcpy(arg, &r, sizeof r);
  return 0;
}

// The bytes a request reads or writes; the command word may encode fewer.
struct request_row {
  uint32_t cmd;
  handler_fn fn;
  uint32_t touches;
};

// The old and new forms of a command (OSIOC and SIOC) share one handler. A touches value of 0
// leaves only the size in the command word to be checked.
constexpr request_row requests[] = {
    {FIONBIO, fionbio, 1},
    {FIONREAD, fionread, 4},
    {SIOCATMARK, do_nothing, 0},
    {SIOCGHIWAT, do_nothing, 0},
    {SIOCGLOWAT, do_nothing, 0},
    {SIOCSHIWAT, do_nothing, 0},
    {SIOCSLOWAT, do_nothing, 0},
    {SIOCGIFCONF, gifconf, sizeof(ifconf)},
    {OSIOCGIFCONF, gifconf, sizeof(ifconf)},
    {SIOCGIFADDR, gifaddr, IFREQ_SIZE},
    {OSIOCGIFADDR, gifaddr, IFREQ_SIZE},
    {SIOCSIFADDR, sifaddr, IFREQ_SIZE},
    {SIOCDIFADDR, difaddr, IFREQ_SIZE},
    {SIOCGIFNETMASK, gifnetmask, IFREQ_SIZE},
    {OSIOCGIFNETMASK, gifnetmask, IFREQ_SIZE},
    {SIOCSIFNETMASK, sifnetmask, IFREQ_SIZE},
    {SIOCGIFBRDADDR, gifbrdaddr, IFREQ_SIZE},
    {OSIOCGIFBRDADDR, gifbrdaddr, IFREQ_SIZE},
    {SIOCGIFFLAGS, gifflags, IFREQ_SIZE},
    {SIOCSIFFLAGS, sifflags, IFREQ_SIZE},
    {SIOCGIFMETRIC, gifmetric, IFREQ_SIZE},
    {SIOCGIFMTU, gifmtu, IFREQ_SIZE},
    {SIOCGIFHWADDR, gifhwaddr, IFREQ_SIZE},
    {SIOCGIFDSTADDR, do_nothing, 0},
    {OSIOCGIFDSTADDR, do_nothing, 0},
    {SIOCSIFDSTADDR, do_nothing, 0},
    {SIOCSIFBRDADDR, do_nothing, 0},
    {SIOCSIFMETRIC, do_nothing, 0},
    {SIOCAIFADDR, do_nothing, 0},
    {SIOCSARP, sarp, sizeof(arpreq)},
    {SIOCDARP, darp, sizeof(arpreq)},
    {SIOCGARP, garp, sizeof(arpreq)},
    {OSIOCGARP, garp, sizeof(arpreq)},
};

const request_row* request_of(uint32_t cmd) {
  for (const request_row& row : requests)
    if (row.cmd == cmd) return &row;
  return nullptr;
}

}  // namespace

void _sock_iface_name(ifreq* ifr) {
  const char* name = "??";
  for (const class_name& row : iface_names)
    if (row.class_ == _pktdevclass) name = row.name;
  std::memset(ifr->ifr_name, 0, sizeof ifr->ifr_name);
  // Copies at most one byte less than the field, which was just cleared, so the name always ends
  // in a zero.
  std::strncpy(ifr->ifr_name, name, sizeof ifr->ifr_name - 1);
}

// Shared by FIONBIO and F_SETFL. The native timer is cleared only while the connection is opening,
// since in later states the same timer has other work, such as ending TIMEWT.
void _sock_set_nonblocking(Socket* sk, bool on) {
  if (on) {
    sk->state_bits |= SS_NONBLOCK;
    sk->wait_s = 0;
    // The layer's own deadline governs a non-blocking open from now on.
    if (sk->tcp && (sk->tcp->state == RESOLVE || sk->tcp->state == SYNSENT ||
                    sk->tcp->state == SYNREC))
      sk->tcp->timeout = 0;
  } else {
    sk->state_bits &= ~SS_NONBLOCK;
    // Going back to blocking takes the configured delay, whatever wait_s held before.
    sk->wait_s = uint32_t(cfg_sockdelay);
  }
}

int ioctlsocket(int s, uint32_t cmd, void* argp) {
  Socket* sk = _sock_lookup(s, "ioctlsocket");
  if (!sk) return -1;
  const char* group = group_text(group_of(cmd));
  const char* name = id_to_name(int(cmd), command_names, int(sizeof command_names / sizeof command_names[0]));
  bsddbug_printf(", %s%s", group ? group : "", group ? name : "??unknown");
  if (!group) return unsupported(cmd);
  const request_row* row = request_of(cmd);
  uint32_t need = size_of(cmd);
  // The larger of the two sizes is checked: a command that encodes 4 bytes for a handler that
  // touches 32 needs 32, and one that encodes 32 for a handler that touches none still needs 32.
  // Handlers therefore use their listed bytes without another check.
  if (row && row->touches > need) need = row->touches;
  if (need && !is_valid_address(argp, need)) return sock_fault(argp, long(need));
  // Comes after the memory check, so an unknown command in a known group with a bad argument
  // reports the fault first.
  if (!row) return unsupported(cmd);
  return row->fn(sk, static_cast<uint8_t*>(argp));
}

}  // namespace kiwa
