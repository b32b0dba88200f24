#include "transport/pctcp.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "core/bounded.h"
#include "core/hostid.h"
#include "core/misc.h"
#include "core/netaddr.h"
#include "core/pcconfig.h"
#include "core/strings.h"
#include "core/timer.h"
#include "diag/pcstat.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "net/chksum.h"
#include "net/ip4_in.h"
#include "net/ip4_out.h"
#include "net/pcarp.h"
#include "net/pcicmp.h"
#include "sys/kiwa_errno.h"
#include "transport/ports.h"

namespace kiwa {

// The layout applications and the stack agree on, byte for byte.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(sizeof(sock_header) == 176);
static_assert(offsetof(sock_header, proto_kind) == 4);
static_assert(offsetof(sock_header, ttl) == 6);
static_assert(offsetof(sock_header, err_text) == 8);
static_assert(offsetof(sock_header, err_text_buf) == 12);
static_assert(offsetof(sock_header, yield_fn) == 112);
static_assert(offsetof(sock_header, icmp_notify) == 116);
static_assert(offsetof(sock_header, icmp_err_limit) == 120);
static_assert(offsetof(sock_header, mode_bits) == 122);
static_assert(offsetof(sock_header, user_timer) == 124);
static_assert(offsetof(sock_header, data_upcall) == 128);
static_assert(offsetof(sock_header, peer_mac) == 132);
static_assert(offsetof(sock_header, own_ip) == 140);
static_assert(offsetof(sock_header, peer_ip) == 144);
static_assert(offsetof(sock_header, peer_port) == 148);
static_assert(offsetof(sock_header, own_port) == 150);
static_assert(offsetof(sock_header, local_flags) == 152);
static_assert(offsetof(sock_header, is_ip6) == 156);
static_assert(offsetof(sock_header, rx_len) == 160);
static_assert(offsetof(sock_header, max_rx_data) == 164);
static_assert(offsetof(sock_header, rx_data) == 168);
static_assert(offsetof(sock_header, reserved) == 172);

static_assert(offsetof(_udp_Socket, rx_buf) == 176);
static_assert(offsetof(_udp_Socket, own_ip6) == 1697);
static_assert(offsetof(_udp_Socket, peer_ip6) == 1713);
static_assert(offsetof(_udp_Socket, signature) == 1732);
static_assert(offsetof(_udp_Socket, app_reserve) == UDP_SOCKET_USED);
static_assert(sizeof(_udp_Socket) == 1740);

static_assert(offsetof(_tcp_Socket, rx_buf) == 176);
static_assert(offsetof(_tcp_Socket, own_ip6) == 2225);
static_assert(offsetof(_tcp_Socket, peer_ip6) == 2241);
static_assert(offsetof(_tcp_Socket, state) == 2260);
static_assert(offsetof(_tcp_Socket, rcv_nxt) == 2264);
static_assert(offsetof(_tcp_Socket, dbug_words) == 2276);
static_assert(offsetof(_tcp_Socket, timeout) == 2292);
static_assert(offsetof(_tcp_Socket, unhappy) == 2296);
static_assert(offsetof(_tcp_Socket, flags) == 2298);
static_assert(offsetof(_tcp_Socket, window) == 2300);
static_assert(offsetof(_tcp_Socket, cwindow) == 2308);
static_assert(offsetof(_tcp_Socket, vj_sa) == 2312);
static_assert(offsetof(_tcp_Socket, rto) == 2324);
static_assert(offsetof(_tcp_Socket, karn_count) == 2328);
static_assert(offsetof(_tcp_Socket, rtt_time) == 2332);
static_assert(offsetof(_tcp_Socket, max_seg) == 2352);
static_assert(offsetof(_tcp_Socket, secret) == 2364);
static_assert(offsetof(_tcp_Socket, recv_wscale) == 2376);
static_assert(offsetof(_tcp_Socket, user_tx_len) == 2380);
static_assert(offsetof(_tcp_Socket, tx_data) == 2396);
static_assert(offsetof(_tcp_Socket, tx_buf) == 2400);
static_assert(offsetof(_tcp_Socket, safetysig) == 4452);
static_assert(offsetof(_tcp_Socket, safetytcp) == 4456);
static_assert(offsetof(_tcp_Socket, app_reserve) == TCP_SOCKET_USED);
static_assert(sizeof(_tcp_Socket) == 4470);
#pragma GCC diagnostic pop

_udp_Socket* udp_socket_list;
_tcp_Socket* tcp_socket_list;
sock_yield_fn sock_yield_hook;
int tcp_tick_depth;
tcp_daemon_slot tcp_daemons[TCP_DAEMON_SLOTS];
ms_timeout tcp_daemon_timer;

int tcp_mss_default = 1460;
int cfg_datatimeout;
int cfg_inactive;
int tcp_nagle = 1;
int tcp_opt_ts;
int tcp_opt_sack;
int tcp_opt_wscale;
int tcp_open_timeout = 1000;
int tcp_close_timeout = 1000;
int tcp_rto_add = 100;
int tcp_rto_base = 10;
int tcp_rto_scale = 64;
int tcp_reset_timeout = 100;
int tcp_retran_timeout = 10;
int tcp_keepalive_time = 120;
int tcp_keepalive_intvl = 30;
int tcp_max_idle = 60;
int tcp_max_vjsa = 60000;
int tcp_max_vjsd = 20000;
int tcp_mtu_discovery;
int tcp_blackhole_detect;

namespace {

int ip4_in(const uint8_t* frame, int broadcast) {
  return _ip4_handler(reinterpret_cast<const ip4_header*>(frame), broadcast);
}
int arp_in(const uint8_t* frame, int broadcast) { return _arp_handler(frame, broadcast); }

// Network-layer handlers by EtherType (host order). Frames of types nobody
// here handles are given back unread.
struct rx_dispatch {
  uint16_t type;
  int (*handler)(const uint8_t* frame, int broadcast);
};
const rx_dispatch rx_handlers[] = {
    {0x0800, ip4_in},
    {0x0806, arp_in},
};

void handle_frame(const uint8_t* frame, uint16_t type_net, int broadcast) {
  uint16_t type = uint16_t((type_net >> 8) | (type_net << 8));
  for (const rx_dispatch& d : rx_handlers) {
    if (d.type == type) {
      d.handler(frame, broadcast);
      return;
    }
  }
}

void poll_frames() {
  for (;;) {
    uint16_t type = 0;
    int broadcast = 0;
    const uint8_t* frame = static_cast<const uint8_t*>(_eth_arrived(&type, &broadcast));
    if (!frame) return;
    handle_frame(frame, type, broadcast);
    _eth_free(frame);
  }
}

void run_daemons() {
  if (tcp_daemon_timer && !timer_expired(tcp_daemon_timer)) return;
  for (int i = 0; i < TCP_DAEMON_SLOTS; ++i) {
    tcp_daemon_slot& d = tcp_daemons[i];
    if (!d.fn || d.running) continue;
    if (debug_level > 2) {
      (*print_hook)("Running daemon %d (%p)\n", i, reinterpret_cast<void*>(d.fn));
      std::fflush(stdout);
    }
    d.running = 1;
    d.fn();
    d.running = 0;
  }
  tcp_daemon_timer = timer_set(TCP_DAEMON_PERIOD_MS);
}

int proto_kind_of(const sock_header* s) { return s ? s->proto_kind : 0; }

}  // namespace

int tcp_tick(sock_header* s) {
  if (tcp_tick_depth > 0) {
    if (debug_level > 0) {
      (*print_hook)("tcp_tick() reentered\n");
      std::fflush(stdout);
    }
    return proto_kind_of(s);
  }
  ++tcp_tick_depth;
  poll_frames();
  run_daemons();
  --tcp_tick_depth;
  return proto_kind_of(s);
}

int tcp_daemon_add(tcp_daemon_fn fn) {
  for (tcp_daemon_slot& d : tcp_daemons) {
    if (!d.fn) {
      d.fn = fn;
      d.running = 0;
      return 1;
    }
  }
  return 0;
}

int tcp_daemon_remove(tcp_daemon_fn fn) {
  for (tcp_daemon_slot& d : tcp_daemons) {
    if (d.fn == fn) {
      d.fn = nullptr;
      d.running = 0;
      return 1;
    }
  }
  return 0;
}

}  // namespace kiwa

// --- UDP sockets -------------------------------------------------------------

namespace kiwa {

namespace {

constexpr uint8_t IP_PROTO_UDP = 17;
constexpr unsigned UDP_HDR_LEN = 8;
constexpr unsigned IP4_HDR_LEN = 20;
constexpr int UDP_RX_MAX = 1520;
constexpr uint16_t DNS_PORT = 53;
constexpr uint32_t ALL_ONES = 0xFFFFFFFF;

void set_err_text(sock_header* s, const char* text) {
  str_copy_bounded(s->err_text_buf, text, sizeof s->err_text_buf);
  s->err_text = s->err_text_buf;
}

void set_err_text_ip(sock_header* s, const char* text, uint32_t ip) {
  char addr[20];
  snprintf(s->err_text_buf, sizeof s->err_text_buf, "%s%s", text, ip4_to_text(addr, ip));
  s->err_text = s->err_text_buf;
}

bool udp_is_linked(const _udp_Socket* s) {
  for (const _udp_Socket* u = udp_socket_list; u; u = static_cast<const _udp_Socket*>(u->next))
    if (u == s) return true;
  return false;
}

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
// many bytes really arrived behind the IP header.
struct udp_rx {
  const uint8_t* ip;
  const uint8_t* udp;
  unsigned payload_room;   // bytes of IP payload that are really there
  uint32_t src, dst;       // host order
  uint16_t sport, dport, ulen, sum;
  bool bcast;
};

// The IP payload ends at the smaller of the header's total length and the
// end of what the link delivered; a datagram reassembled elsewhere lies
// outside the frame and carries exactly its total length.
bool udp_rx_view(const uint8_t* ip, int link_bcast, udp_rx* rx) {
  unsigned hlen = (ip[0] & 0x0F) * 4u;
  size_t room = _eth_rx_room(ip);
  unsigned total = get_be16(ip + 2);
  if (room != 0 && room < total) total = unsigned(room);
  if (hlen < IP4_HDR_LEN || total < hlen + UDP_HDR_LEN) return false;
  rx->ip = ip;
  rx->udp = ip + hlen;
  rx->payload_room = total - hlen;
  rx->src = get_be32(ip + 12);
  rx->dst = get_be32(ip + 16);
  rx->sport = get_be16(rx->udp);
  rx->dport = get_be16(rx->udp + 2);
  rx->ulen = get_be16(rx->udp + 4);
  rx->sum = get_mem16(rx->udp + 6);
  rx->bcast = link_bcast || _ip4_is_dest_bcast(reinterpret_cast<const ip4_header*>(ip));
  return true;
}

bool subnet_matches(uint32_t a, uint32_t b) { return (a & my_netmask) == (b & my_netmask); }

// The four passes over the UDP list; the first match ends the search.
_udp_Socket* udp_demux(const udp_rx& rx, bool* damaged) {
  *damaged = false;
  if (!rx.bcast) {
    for (_udp_Socket* s = udp_socket_list; s; s = static_cast<_udp_Socket*>(s->next)) {
      if (s->signature != UDP_SIGNATURE) {
        con_putsnl("Error in udp_demux()");
        s->signature = UDP_SIGNATURE;
        *damaged = true;
        return s;
      }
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
      if (!rx.bcast) s->own_ip = rx.dst;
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

// The IPv4 pseudo header: source, destination, a zero byte, the protocol,
// the UDP length field and, as its last word, the datagram's own sum.
constexpr unsigned PSEUDO_HDR_LEN = 14;

void fill_pseudo_header(uint8_t* ph, uint32_t src, uint32_t dst, uint16_t ulen, uint16_t data_sum) {
  put_be32(ph, src);
  put_be32(ph + 4, dst);
  ph[8] = 0;
  ph[9] = IP_PROTO_UDP;
  put_be16(ph + 10, ulen);
  put_mem16(ph + 12, data_sum);
}

uint16_t udp_pseudo_sum(uint32_t src, uint32_t dst, uint16_t ulen, uint16_t data_sum) {
  uint8_t ph[PSEUDO_HDR_LEN];
  fill_pseudo_header(ph, src, dst, ulen, data_sum);
  return inet_checksum(ph, sizeof ph);
}

void udp_deliver(_udp_Socket* s, const udp_rx& rx) {
  const uint8_t* data = rx.udp + UDP_HDR_LEN;
  int len = rx.ulen - int(UDP_HDR_LEN);
  if (s->data_upcall) {
    // The upcall learns the sender from a pseudo header with only the
    // source filled in.
    uint8_t src[PSEUDO_HDR_LEN] = {};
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

}  // namespace

int udp_open(_udp_Socket* s, uint16_t lport, uint32_t ip, uint16_t port, sock_data_upcall fn) {
  if (!udp_begin_open(s)) return 0;
  if (_ip4_is_my_addr(ip)) {
    set_stack_errno(E_INVAL);
    set_err_text_ip(s, "Illegal destination ", ip);
    return 0;
  }
  if (ip == ALL_ONES || (ip | my_netmask) == ALL_ONES || ip == 0) {
    std::memset(s->peer_mac, 0xFF, sizeof s->peer_mac);
    if (ip == 0) ip = ALL_ONES;
  } else if (!_arp_resolve(ip, s->peer_mac)) {
    set_stack_errno(E_HOSTUNREACH);
    set_err_text_ip(s, "ARP failed ", ip);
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
  if (!s->err_text) set_err_text(s, "UDP Close called");
}

int udp_write(_udp_Socket* s, const uint8_t* data, int len) {
  auto* ip = static_cast<uint8_t*>(_eth_formatpacket(_pkt_is_serial ? nullptr : s->peer_mac,
                                                     byte_swap16(0x0800)));
  uint8_t* udp = ip + IP4_HDR_LEN;
  auto ulen = uint16_t(len + int(UDP_HDR_LEN));
  put_be16(udp, s->own_port);
  put_be16(udp + 2, s->peer_port);
  put_be16(udp + 4, ulen);
  put_mem16(udp + 6, 0);
  std::memcpy(udp + UDP_HDR_LEN, data, size_t(len));
  if (s->mode_bits & SOCK_MODE_UDPCHK) {
    uint16_t sum = inet_checksum(udp, ulen);
    put_mem16(udp + 6, uint16_t(~udp_pseudo_sum(s->own_ip, s->peer_ip, ulen, sum)));
  }
  int sent = _ip4_output(reinterpret_cast<ip4_header*>(ip), byte_swap32(s->own_ip), byte_swap32(s->peer_ip),
                         IP_PROTO_UDP, s->ttl, uint8_t(_ip4_def_tos), 0, ulen, s, KIWA_SOURCE,
                         __LINE__);
  return sent > 0 ? len : -1;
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

_udp_Socket* _udp_handler(const ip4_header* ip_hdr, int broadcast) {
  const auto* ip = reinterpret_cast<const uint8_t*>(ip_hdr);
  udp_rx rx;
  // A length field below the header, or one claiming more than arrived,
  // would have the copy below read past the datagram.
  if (!udp_rx_view(ip, broadcast, &rx) || rx.ulen < UDP_HDR_LEN || rx.ulen > rx.payload_room) {
    ++udp_counters.drops;
    return nullptr;
  }
  if (rx.sport == 0 || rx.dport == 0) return nullptr;

  bool damaged;
  _udp_Socket* s = udp_demux(rx, &damaged);
  if (damaged) return nullptr;
  if (s) {
    if (rx.sum != 0 && (s->mode_bits & SOCK_MODE_UDPCHK)) {
      uint16_t data_sum = inet_checksum(rx.udp, rx.ulen);
      if (udp_pseudo_sum(rx.src, rx.dst, rx.ulen, data_sum) != 0xFFFF) {
        if (debug_level > 0) {
          (*print_hook)("Bad udp checksum. ");
          fflush(stdout);
        }
        ++udp_counters.badsum;
        return s;
      }
    }
    udp_deliver(s, rx);
    return s;
  }

  if (my_ip_addr == 0) return nullptr;
  if (rx.bcast) {
    ++udp_counters.broadcast;
    return nullptr;
  }
  if (!_ip4_is_my_addr(rx.dst)) return nullptr;
  ++udp_counters.noport;
  // A late answer of a name server to an exchange that has ended draws no error.
  if (rx.sport != DNS_PORT) icmp_send_unreach(ip_hdr, 3);
  return nullptr;
}

void _udp_cancel(const ip4_header* ip_hdr, uint8_t type, uint8_t code, const char* msg,
                 const void* arg) {
  const auto* ip = reinterpret_cast<const uint8_t*>(ip_hdr);
  const uint8_t* udp = ip + (ip[0] & 0x0F) * 4u;
  uint16_t our_port = get_be16(udp);
  uint16_t their_port = get_be16(udp + 2);
  uint32_t their_ip = get_be32(ip + 16);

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

  if (!s->err_text && msg) set_err_text(s, msg);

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
    if (!s->err_text) set_err_text(s, "Port unreachable");
    s->proto_kind = 0;
    s->local_flags |= SOCK_LF_GAVE_UP;
    udp_close(s);
  }
  if (s->icmp_notify) s->icmp_notify(s, type, code);
}

}  // namespace kiwa

// --- Calls on any native socket ---------------------------------------------

namespace kiwa {

int sock_kind(const sock_header* s) {
  if (!s) return SOCK_KIND_NONE;
  switch (s->proto_kind) {
    case PROTO_KIND_UDP: return SOCK_KIND_UDP;
    case PROTO_KIND_TCP:
      return static_cast<const _tcp_Socket*>(s)->state <= CLOSED ? SOCK_KIND_TCP : SOCK_KIND_NONE;
    case PROTO_KIND_RAW_IP4: return SOCK_KIND_RAW_IP4;
    case PROTO_KIND_RAW_IP6: return SOCK_KIND_RAW_IP6;
    default: return SOCK_KIND_NONE;
  }
}

namespace {

// A UDP datagram must fit one frame with its IPv4 and UDP headers.
int udp_max_payload() { return link_mtu - int(IP4_HDR_LEN + UDP_HDR_LEN); }

}  // namespace

int sock_write(sock_header* s, const uint8_t* data, int len) {
  if (len <= 0) return 0;
  int done = 0;
  while (done < len) {
    int piece;
    switch (sock_kind(s)) {
      case SOCK_KIND_UDP: {
        int n = len - done < udp_max_payload() ? len - done : udp_max_payload();
        piece = udp_write(static_cast<_udp_Socket*>(s), data + done, n);
        break;
      }
      case SOCK_KIND_RAW_IP4:
      case SOCK_KIND_RAW_IP6:
        return 0;
      default:
        return 0;
    }
    if (piece < 0) {
      s->err_text = const_cast<char*>("Tx Error");
      return 0;
    }
    done += piece;
    if (s->yield_fn) s->yield_fn();
    if (!tcp_tick(s)) return 0;
  }
  return len;
}

int sock_fastread(sock_header* s, uint8_t* buf, int len) {
  if (sock_kind(s) == SOCK_KIND_UDP) return udp_read(static_cast<_udp_Socket*>(s), buf, len);
  return -1;
}

int sock_close(sock_header* s) {
  if (sock_kind(s) == SOCK_KIND_UDP) udp_close(static_cast<_udp_Socket*>(s));
  return 0;
}

}  // namespace kiwa
