// UDP sockets: opens, input with its demultiplexer, output, ICMP errors.
#define KIWA_MODULE_NAME "pctcp"
#include "transport/pctcp.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "core/bounded.h"
#include "core/fortify.h"
#include "core/hostid.h"
#include "core/language.h"
#include "core/misc.h"
#include "core/netaddr.h"
#include "core/pcconfig.h"
#include "core/strings.h"
#include "core/timer.h"
#include "diag/pcdbug.h"
#include "diag/pcstat.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "net/chksum.h"
#include "net/ip4_in.h"
#include "net/ip4_out.h"
#include "net/ip6_in.h"
#include "net/pcarp.h"
#include "net/pcicmp.h"
#include "net/pcicmp6.h"
#include "net/pcmulti.h"
#include "sys/kiwa_errno.h"
#include "transport/pcbuf.h"
#include "transport/ports.h"
#include "transport/sock_io.h"
#include "transport/tcp_fsm.h"

// --- UDP sockets -------------------------------------------------------------

namespace kiwa {

namespace {

constexpr int UDP_RX_MAX = 1520;
constexpr uint16_t DNS_PORT = 53;
constexpr uint32_t ALL_ONES = 0xFFFFFFFF;

bool udp_is_linked(const _udp_Socket* s) { return sock_in_list(udp_socket_list, s); }

void udp_unlink(_udp_Socket* s) {
  sock_header** link = reinterpret_cast<sock_header**>(&udp_socket_list);
  while (*link && *link != s) link = &(*link)->next;
  if (*link) *link = s->next;
  s->next = nullptr;
}

// Steps common to the active and passive opens: the record starts afresh, so
// an open record can be opened again and a datagram left in it is dropped.
bool udp_begin_open(_udp_Socket* s) {
  udp_close(s);
  std::memset(static_cast<void*>(s), 0, UDP_SOCKET_USED);
  if (!_eth_opened) {
    set_stack_errno(E_NETDOWN);
    s->err_text = const_cast<char*>("Packet driver not initialised");
    return false;
  }
  s->ttl = uint8_t(_ip4_def_ttl);
  return true;
}

void udp_finish_open(_udp_Socket* s, uint16_t lport, uint32_t ip, uint16_t port,
                     sock_data_upcall fn) {
  s->rx_data = s->rx_buf;
  s->max_rx_data = UDP_RX_MAX;
  s->proto_kind = PROTO_KIND_UDP;
  s->mode_bits = SOCK_MODE_BINARY | SOCK_MODE_UDPCHK;
  s->own_port = find_free_localport(lport, 0);
  s->peer_port = port;
  s->peer_ip = ip;
  s->data_upcall = fn;
  s->yield_fn = sock_yield_hook;
  s->signature = UDP_SIGNATURE;
  s->next = udp_socket_list;
  udp_socket_list = s;
}

// The received datagram as the UDP input sees it: header fields, and how
// many bytes of IP payload really arrived.
struct udp_rx {
  const void* ip;          // the IPv4 or IPv6 header
  const uint8_t* udp;
  unsigned payload_room;   // bytes of IP payload that are really there
  uint32_t src, dst;       // host order (IPv4)
  const uint8_t* src6;     // IPv6: the header's addresses, else null
  const uint8_t* dst6;
  uint16_t sport, dport, ulen, sum;
  bool bcast;
};

// The header fields every family shares; false when the header is not there.
bool udp_rx_fields(const void* ip, bounded_reader payload, udp_rx* rx) {
  if (!payload.has(UDP_HDR_LEN)) return false;
  rx->ip = ip;
  rx->udp = payload.data();
  rx->payload_room = unsigned(payload.size());
  rx->sport = payload.be16(0);
  rx->dport = payload.be16(2);
  rx->ulen = payload.be16(4);
  rx->sum = payload.mem16(6);
  return true;
}

bool udp_rx_view(const ip4_header* ip, bounded_reader payload, int link_bcast, udp_rx* rx) {
  if (!udp_rx_fields(ip, payload, rx)) return false;
  rx->src = ip4_src(ip);
  rx->dst = ip4_dst(ip);
  rx->src6 = rx->dst6 = nullptr;
  rx->bcast = link_bcast || _ip4_is_dest_bcast(ip);
  return true;
}

// A record without its signature ends the search, mended.
bool damaged_record(_udp_Socket* s) {
  if (s->signature == UDP_SIGNATURE) return false;
  con_putsnl("Error in udp_demux()");
  s->signature = UDP_SIGNATURE;
  return true;
}

bool udp6_rx_view(const ip6_header* ip, bounded_reader upper, int link_bcast, udp_rx* rx) {
  if (!udp_rx_fields(ip, upper, rx)) return false;
  rx->src = rx->dst = 0;
  rx->src6 = ip->source;
  rx->dst6 = ip->destination;
  rx->bcast = link_bcast || ip6_is_multicast(ip->destination);
  return true;
}

// The IPv6 passes: connected, then passive (binding to the sender), then
// any IPv6 socket on the port; IPv4 sockets never take IPv6 datagrams.
_udp_Socket* udp6_demux(const udp_rx& rx, bool* damaged) {
  *damaged = false;
  if (!rx.bcast) {
    for (_udp_Socket* s = udp_socket_list; s; s = static_cast<_udp_Socket*>(s->next)) {
      if ((*damaged = damaged_record(s))) return s;
      if (!s->is_ip6 || s->peer_port == 0) continue;
      if (s->own_port == rx.dport && s->peer_port == rx.sport && ip6_same(s->peer_ip6, rx.src6))
        return s;
    }
  }
  for (_udp_Socket* s = udp_socket_list; s; s = static_cast<_udp_Socket*>(s->next)) {
    if (!s->is_ip6 || s->own_port != rx.dport || !ip6_is_unspecified(s->peer_ip6)) continue;
    std::memcpy(s->peer_ip6, rx.src6, 16);
    s->peer_port = rx.sport;
    if (!_pkt_is_serial) std::memcpy(s->peer_mac, _eth_mac_src(rx.ip), sizeof s->peer_mac);
    if (!rx.bcast) std::memcpy(s->own_ip6, rx.dst6, 16);
    return s;
  }
  return nullptr;
}

bool subnet_matches(uint32_t a, uint32_t b) { return (a & my_netmask) == (b & my_netmask); }

// The four passes over the UDP list; the first match ends the search.
_udp_Socket* udp_demux(const udp_rx& rx, bool* damaged) {
  *damaged = false;
  if (!rx.bcast) {
    for (_udp_Socket* s = udp_socket_list; s; s = static_cast<_udp_Socket*>(s->next)) {
      if ((*damaged = damaged_record(s))) return s;
      if (s->is_ip6 || s->peer_port == 0) continue;
      if (s->own_port == rx.dport && s->peer_port == rx.sport && subnet_matches(rx.dst, s->own_ip) &&
          rx.src == s->peer_ip)
        return s;
    }
  }
  for (_udp_Socket* s = udp_socket_list; s; s = static_cast<_udp_Socket*>(s->next)) {
    if (s->is_ip6 || s->own_port != rx.dport) continue;
    if (s->peer_ip != 0 && s->peer_ip != ALL_ONES) continue;
    if (s->peer_ip == 0) {
      // Bound to the first sender from now on.
      s->peer_ip = rx.src;
      s->peer_port = rx.sport;
      if (!_pkt_is_serial) std::memcpy(s->peer_mac, _eth_mac_src(rx.ip), sizeof s->peer_mac);
      // Answers leave from the host's own address: a group is never a
      // source (RFC 1112).
      if (!rx.bcast) s->own_ip = _ip4_is_multicast(rx.dst) ? my_ip_addr : rx.dst;
    }
    return s;
  }
  if (_ip4_is_multicast(rx.dst)) {
    for (_udp_Socket* s = udp_socket_list; s; s = static_cast<_udp_Socket*>(s->next))
      if (!s->is_ip6 && s->peer_port != 0 && s->peer_ip == rx.dst && s->own_port == rx.dport)
        return s;
  }
  for (_udp_Socket* s = udp_socket_list; s; s = static_cast<_udp_Socket*>(s->next))
    if (!s->is_ip6 && s->peer_ip == ALL_ONES && s->own_port == rx.dport) return s;
  return nullptr;
}

// What the data upcall learns the sender from: a pseudo header of 14 bytes
// (IPv4) or 38 (IPv6) with only the source filled in.
constexpr unsigned PSEUDO6_HDR_LEN = 38;

void udp_deliver(_udp_Socket* s, const udp_rx& rx) {
  const uint8_t* data = rx.udp + UDP_HDR_LEN;
  int len = rx.ulen - int(UDP_HDR_LEN);
  if (s->data_upcall) {
    uint8_t src[PSEUDO6_HDR_LEN] = {};
    if (rx.src6)
      std::memcpy(src, rx.src6, 16);
    else
      put_be32(src, rx.src);
    s->data_upcall(s, data, len, src, rx.udp);
    return;
  }
  if (len == 0) return;
  if (len > s->max_rx_data) {
    len = s->max_rx_data;
    ++udp_counters.fullsock;
  }
  std::memcpy(s->rx_data, data, size_t(len));
  s->rx_len = len;
}

// The checksum is not optional over IPv6.
int udp6_send(_udp_Socket* s, ip6_header* ip, uint8_t* udp, uint16_t ulen) {
  std::memcpy(ip->source, my_ip6_addr, 16);
  std::memcpy(ip->destination, s->peer_ip6, 16);
  put_mem16(udp + 6, _ip6_pseudo_checksum(ip, IP6_NEXT_UDP, udp, ulen));
  return _ip6_output(ip, ip->source, ip->destination, IP6_NEXT_UDP, ulen, 0, s, KIWA_SOURCE,
                     __LINE__);
}

}  // namespace

int udp_open(_udp_Socket* s, uint16_t lport, uint32_t ip, uint16_t port, sock_data_upcall fn) {
  if (!udp_begin_open(s)) return 0;
  if (_ip4_is_my_addr(ip)) {
    set_stack_errno(E_INVAL);
    sock_copy_error_ip(s, "Illegal destination ", ip);
    return 0;
  }
  if (ip == ALL_ONES || (ip | my_netmask) == ALL_ONES || ip == 0) {
    std::memset(s->peer_mac, 0xFF, sizeof s->peer_mac);
    if (ip == 0) ip = ALL_ONES;
  } else if (_ip4_is_multicast(ip)) {
    _mcast_ip_to_eth(ip, s->peer_mac);
    s->ttl = 1;   // group datagrams stay on the link
  } else if (!_arp_resolve(ip, s->peer_mac)) {
    set_stack_errno(E_HOSTUNREACH);
    sock_copy_error_ip(s, "ARP failed ", ip);
    ++ip4_counters.noroute;
    return 0;
  }
  udp_finish_open(s, lport, ip, port, fn);
  s->own_ip = my_ip_addr;
  return 1;
}

int udp_listen(_udp_Socket* s, uint16_t lport, uint32_t ip, uint16_t port, sock_data_upcall fn) {
  if (!udp_begin_open(s)) return 0;
  udp_finish_open(s, lport, ip, port, fn);
  return 1;
}

void udp_close(_udp_Socket* s) {
  if (!udp_is_linked(s)) return;
  udp_unlink(s);
  release_localport(s->own_port);
  if (!s->err_text) sock_copy_error(s, "UDP Close called");
}

int udp_write(_udp_Socket* s, const uint8_t* data, int len) {
  auto* ip = static_cast<uint8_t*>(_eth_formatpacket(_pkt_is_serial ? nullptr : s->peer_mac,
                                                     net16(s->is_ip6 ? ETYPE_IP6 : ETYPE_IP4)));
  uint8_t* udp = ip + (s->is_ip6 ? IP6_HDR_LEN : IP4_HDR_LEN);
  auto ulen = uint16_t(len + int(UDP_HDR_LEN));
  put_be16(udp, s->own_port);
  put_be16(udp + 2, s->peer_port);
  put_be16(udp + 4, ulen);
  put_mem16(udp + 6, 0);
  std::memcpy(udp + UDP_HDR_LEN, data, size_t(len));
  if (s->is_ip6) return udp6_send(s, reinterpret_cast<ip6_header*>(ip), udp, ulen) > 0 ? len : -1;
  // A socket without an address of its own sends from the host's, which
  // IPv4 output puts in: the checksum must cover that one.
  uint32_t src = s->own_ip ? s->own_ip : my_ip_addr;
  if (s->mode_bits & SOCK_MODE_UDPCHK) {
    uint16_t sum = inet_checksum(udp, ulen);
    put_mem16(udp + 6, uint16_t(~ip4_pseudo_sum(src, s->peer_ip, IP4_PROTO_UDP, ulen, sum)));
  }
  int sent = _ip4_output(reinterpret_cast<ip4_header*>(ip), net32(src), net32(s->peer_ip),
                         IP4_PROTO_UDP, s->ttl, uint8_t(_ip4_def_tos), 0, ulen, s, KIWA_SOURCE,
                         __LINE__);
  return sent > 0 ? len : -1;
}

int udp_payload_room(const _udp_Socket* s) {
  int room = link_mtu - int((s->is_ip6 ? IP6_HDR_LEN : IP4_HDR_LEN) + UDP_HDR_LEN);
  return room > 0 ? room : 0;
}

int udp_read(_udp_Socket* s, uint8_t* buf, int maxlen) {
  int n = s->rx_len;
  if (maxlen >= 0 && maxlen < n) n = maxlen;
  if (n <= 0) return 0;
  if (buf) std::memcpy(buf, s->rx_data, size_t(n));
  s->rx_len -= n;
  if (s->rx_len > 0) std::memmove(s->rx_data, s->rx_data + n, size_t(s->rx_len));
  return n;
}

namespace {

// What differs between the families once the header is read.
struct udp_family {
  _udp_Socket* (*demux)(const udp_rx& rx, bool* damaged);
  bool (*sum_ok)(const _udp_Socket* s, const udp_rx& rx);
  bool (*host_has_address)();
  bool (*to_us)(const udp_rx& rx);
  void (*unreachable)(const udp_rx& rx);
};

bool udp4_sum_ok(const _udp_Socket* s, const udp_rx& rx) {
  if (rx.sum == 0 || !(s->mode_bits & SOCK_MODE_UDPCHK)) return true;
  uint16_t data_sum = inet_checksum(rx.udp, rx.ulen);
  if (ip4_pseudo_sum(rx.src, rx.dst, IP4_PROTO_UDP, rx.ulen, data_sum) == 0xFFFF) return true;
  if (debug_level > 0) {
    (*print_hook)("%s", lang_translate("Bad udp checksum. "));
    fflush(stdout);
  }
  if (dbug_text_file()) dbug_write("Bad udp checksum\n");
  ++udp_counters.badsum;
  return false;
}
bool udp6_sum_ok(const _udp_Socket*, const udp_rx& rx) {
  return _udp6_checksum_ok(rx.ip, rx.udp, rx.ulen) != 0;
}
bool have_ip4() { return my_ip_addr != 0; }
bool have_ip6() { return !ip6_is_unspecified(my_ip6_addr); }
bool udp4_to_us(const udp_rx& rx) { return _ip4_is_my_addr(rx.dst) != 0; }
bool udp6_to_us(const udp_rx& rx) { return ip6_same(rx.dst6, my_ip6_addr); }
void udp4_unreachable(const udp_rx& rx) { icmp_send_unreach(static_cast<const ip4_header*>(rx.ip), 3); }
void udp6_unreachable(const udp_rx& rx) { icmp6_unreach(static_cast<const ip6_header*>(rx.ip), 3); }

const udp_family udp4_family = {udp_demux, udp4_sum_ok, have_ip4, udp4_to_us, udp4_unreachable};
const udp_family udp6_family = {udp6_demux, udp6_sum_ok, have_ip6, udp6_to_us, udp6_unreachable};

// The input both families share; viewed is false when the header is not there.
_udp_Socket* udp_input(bool viewed, const udp_rx& rx, const void* ip, const udp_family& f) {
  // A length field below the header, or one claiming more than arrived,
  // would have the copy below read past the datagram.
  if (!viewed || rx.ulen < UDP_HDR_LEN || rx.ulen > rx.payload_room) {
    DBUG_RECV(nullptr, ip);
    ++udp_counters.drops;
    return nullptr;
  }
  if (rx.sport == 0 || rx.dport == 0) {
    DBUG_RECV(nullptr, ip);
    return nullptr;
  }
  bool damaged;
  _udp_Socket* s = f.demux(rx, &damaged);
  if (damaged) {
    DBUG_RECV(nullptr, ip);
    return nullptr;
  }
  if (s) {
    DBUG_RECV(s, ip);
    if (f.sum_ok(s, rx)) udp_deliver(s, rx);
    return s;
  }
  DBUG_RECV(nullptr, ip);
  if (!f.host_has_address()) return nullptr;
  if (rx.bcast) {
    ++udp_counters.broadcast;
    return nullptr;
  }
  if (!f.to_us(rx)) return nullptr;
  ++udp_counters.noport;
  // A late answer of a name server to an exchange that has ended draws no error.
  if (rx.sport != DNS_PORT) f.unreachable(rx);
  return nullptr;
}

}  // namespace

_udp_Socket* _udp_handler(const ip4_header* ip, bounded_reader payload, int broadcast) {
  udp_rx rx{};
  bool viewed = udp_rx_view(ip, payload, broadcast, &rx);
  return udp_input(viewed, rx, ip, udp4_family);
}

_udp_Socket* _udp6_handler(const ip6_header* ip, bounded_reader upper, int broadcast) {
  udp_rx rx{};
  bool viewed = udp6_rx_view(ip, upper, broadcast, &rx);
  return udp_input(viewed, rx, ip, udp6_family);
}

void _udp_cancel(bounded_reader quote, uint8_t type, uint8_t code, const char* msg,
                 const void* arg) {
  // Our datagram's header and its two ports must have arrived with the quote.
  const unsigned ihl = (quote.u8(0) & 0x0F) * 4u;
  if (ihl < IP4_HDR_LEN || !quote.has(ihl, 4)) return;
  uint16_t our_port = quote.be16(ihl);
  uint16_t their_port = quote.be16(ihl + 2);
  uint32_t their_ip = quote.be32(16);

  _udp_Socket* s = nullptr;
  for (_udp_Socket* u = udp_socket_list; u && !s; u = static_cast<_udp_Socket*>(u->next))
    if (u->peer_port != 0 && u->peer_port == their_port && u->own_port == our_port &&
        u->peer_ip == their_ip)
      s = u;
  bool passive = false;
  for (_udp_Socket* u = udp_socket_list; u && !s; u = static_cast<_udp_Socket*>(u->next))
    if (u->peer_port == 0 && u->own_port == our_port) {
      s = u;
      passive = true;
    }
  // An error about a datagram no socket of ours sent concerns nobody here.
  if (!s) return;

  if (!s->err_text && msg) sock_copy_error(s, msg);

  if (type == 5 && !passive) {
    STACK_ASSERT(arg != NULL);
    uint32_t gateway = get_mem32(arg);
    _ip_recursion = 1;
    _arp_resolve(gateway, s->peer_mac);
    _ip_recursion = 0;
  } else if (type == 3 && code == 4) {
    STACK_ASSERT(arg != NULL);
  } else if (type == 11) {
    // The datagram's TTL ran out on the way; the peer may still be there.
  } else if (!passive) {
    // A socket waiting for anyone stays open: one sender's error does not
    // concern the others.
    if (!s->err_text) sock_copy_error(s, "Port unreachable");
    s->proto_kind = 0;
    s->local_flags |= SOCK_LF_GAVE_UP;
    udp_close(s);
  }
  if (s->icmp_notify) s->icmp_notify(s, type, code);
}

}  // namespace kiwa
