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
#include "diag/pcstat.h"
#include "link/asmpkt.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "net/chksum.h"
#include "net/ip4_in.h"
#include "net/ip4_out.h"
#include "net/pcarp.h"
#include "net/pcicmp.h"
#include "sys/kiwa_errno.h"
#include "transport/pcbuf.h"
#include "transport/ports.h"
#include "transport/sock_io.h"
#include "transport/tcp_fsm.h"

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
  uint8_t wire[2];
  put_mem16(wire, type_net);
  uint16_t type = get_be16(wire);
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

int proto_kind_of(const sock_header* s) { return s ? s->proto_kind : 0; }


// UDP and TCP datagrams too large for one frame go out as fragments; the
// network layer asks these rows for their headers.
void udp_frag_header(const sock_header* s, ip4_frag_payload& p, uint8_t next_hop[6]) {
  p.hdr_len = 8;
  put_be16(p.hdr, s->own_port);
  put_be16(p.hdr + 2, s->peer_port);
  put_be16(p.hdr + 4, uint16_t(p.size()));
  put_mem16(p.hdr + 6, 0);
  if (s->mode_bits & SOCK_MODE_UDPCHK) {
    uint16_t c = p.checksum(s->own_ip, s->peer_ip, IP4_PROTO_UDP);
    // A computed zero goes out as all ones: zero means "no checksum" (RFC 768).
    put_mem16(p.hdr + 6, c ? c : 0xFFFF);
  }
  std::memcpy(next_hop, s->peer_mac, 6);
}

bool tcp_frag_ready(const sock_header* s) {
  return static_cast<const _tcp_Socket*>(s)->state == ESTAB;
}

// The window we announce. A peer may send a whole window at once, and the
// card puts every frame of it into the receive ring before the stack can take
// one out: more segments than the ring has slots would lose the last of them,
// and without selective acknowledgements the peer resends them only after a
// time-out. So no more is announced than the ring holds, one slot left for
// the rest of the traffic.
uint32_t rx_window(const _tcp_Socket* s) {
  const uint32_t room = uint32_t(s->max_rx_data - s->rx_len);
  const uint32_t ring = (RX_SLOTS - 2) * s->max_seg;
  return room < ring ? room : ring;
}

void tcp_frag_header(const sock_header* sh, ip4_frag_payload& p, uint8_t next_hop[6]) {
  const auto* s = static_cast<const _tcp_Socket*>(sh);
  p.hdr_len = 20;
  std::memset(p.hdr, 0, sizeof p.hdr);
  put_be16(p.hdr, s->own_port);
  put_be16(p.hdr + 2, s->peer_port);
  put_be32(p.hdr + 4, s->snd_una + uint32_t(s->unacked));
  put_be32(p.hdr + 8, s->rcv_nxt);
  p.hdr[12] = 0x50;
  p.hdr[13] = uint8_t(s->flags);
  put_be16(p.hdr + 14, uint16_t(rx_window(s)));
  put_mem16(p.hdr + 16, p.checksum(s->own_ip, s->peer_ip, IP4_PROTO_TCP));
  std::memcpy(next_hop, s->peer_mac, 6);
}

const ip4_frag_transport udp_fragments = {8, nullptr, udp_frag_header};
const ip4_frag_transport tcp_fragments = {20, tcp_frag_ready, tcp_frag_header};

void udp_input(ip4_header* ip, int broadcast) { _udp_handler(ip, broadcast); }
void tcp_input(ip4_header* ip, int broadcast) { _tcp_handler(ip, broadcast); }

}  // namespace

void pctcp_bind() {
  tcp_tick_hook = tcp_tick;
  _ip4_set_protocol(IP4_PROTO_UDP, udp_input);
  _ip4_set_protocol(IP4_PROTO_TCP, tcp_input);
  _icmp_set_error_route(IP4_PROTO_UDP, _udp_cancel);
  _icmp_set_error_route(IP4_PROTO_TCP, _tcp_cancel);
  _ip4_set_frag_transport(IP4_PROTO_UDP, &udp_fragments);
  _ip4_set_frag_transport(IP4_PROTO_TCP, &tcp_fragments);
}

int tcp_tick(sock_header* s) {
  if (tcp_tick_depth > 0) {
    if (debug_level > 0) {
      (*print_hook)("tcp_tick() reentered\n");
      std::fflush(stdout);
    }
    return proto_kind_of(s);
  }
  ++tcp_tick_depth;
  // A closed connection whose data the application has read is done with.
  if (s && s->proto_kind == PROTO_KIND_TCP) {
    auto* t = static_cast<_tcp_Socket*>(s);
    if (t->state == CLOSED && t->rx_len == 0) {
      _tcp_unthread(t, 1);
      t->proto_kind = 0;
    }
  }
  poll_frames();
  // Both timers of the pass are judged by one reading of the clock: each
  // reading goes through the BIOS tick and the 8254, the dearest part of a
  // pass that finds nothing.
  const ms_timeout now = timer_set(0);
  auto due = [now](ms_timeout t) { return t == 0 || timer_compare(now, t) >= 0; };
  if (due(tcp_retran_timer)) tcp_Retransmitter(1);
  if (due(tcp_daemon_timer)) tcp_daemons_run();
  --tcp_tick_depth;
  return proto_kind_of(s);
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
  str_copy_bounded(s->err_text_buf, lang_translate(text), sizeof s->err_text_buf);
  s->err_text = s->err_text_buf;
}

void set_err_text_ip(sock_header* s, const char* text, uint32_t ip) {
  char addr[20];
  snprintf(s->err_text_buf, sizeof s->err_text_buf, "%s%s", lang_translate(text), ip4_to_text(addr, ip));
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
  const unsigned ihl = (ip[0] & 0x0F) * 4u;
  // Some errors quote no more than our datagram's IP header. When the quote
  // lies in the received frame, the two ports must have arrived with it;
  // the bytes after the frame belong to nobody.
  const size_t room = _eth_rx_room(ip);
  if (room != 0 && room < ihl + 4) return;
  const uint8_t* udp = ip + ihl;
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

// --- TCP connections --------------------------------------------------------

namespace kiwa {

tcp_rtt_entry tcp_rtt_cache[TCP_RTT_CACHE_SIZE];
ms_timeout tcp_retran_timer;
ms_timeout tcp_reset_timer;

const char* const tcp_state_names[CLOSED + 1] = {
    "LISTEN", "RESOLVE", "SYNSENT", "SYNREC",  "ESTAB",  "ESTCLOSE", "FINWT1",
    "FINWT2", "CLOSWT",  "CLOSING", "LASTACK", "TIMEWT", "CLOSED",
};

const char* tcp_state_name(uint32_t state) { return state <= CLOSED ? tcp_state_names[state] : "??"; }

namespace {

constexpr uint32_t TCP_ISN_MIN = 1;
constexpr uint32_t TCP_ISN_MAX = 0xFFFFFFFF;
constexpr unsigned FINWT1_TIMEOUT = 13000;
constexpr unsigned LASTACK_CLOSE_TIMEOUT = 10000;
constexpr uint32_t TCP_VJSA_INITIAL = 220;
constexpr uint8_t TCP_PROTO = 6;

uint32_t tcp_now() { return timer_set(0); }

void tcp_text(sock_header* s, const char* text) { s->err_text = const_cast<char*>(lang_translate(text)); }
void tcp_text_unless_set(sock_header* s, const char* text) {
  if (!s->err_text) tcp_text(s, text);
}

bool tcp_is_linked(const _tcp_Socket* s) {
  for (const _tcp_Socket* t = tcp_socket_list; t; t = static_cast<const _tcp_Socket*>(t->next))
    if (t == s) return true;
  return false;
}

bool tcp_synchronized(const _tcp_Socket* s) { return s->state >= ESTAB && s->state < CLOSED; }

bool is_tcp(const sock_header* s) { return sock_kind(s) == SOCK_KIND_TCP; }

// The first sequence number after everything we may have sent: the data,
// our SYN before it and our FIN behind it.
uint32_t tcp_send_edge(const _tcp_Socket* s) {
  uint32_t span = uint32_t(s->karn_count == 2 ? s->tx_len : s->unacked);
  if (s->state == SYNSENT || s->state == SYNREC) ++span;
  if (tcp_fin_outstanding(s)) ++span;
  return s->snd_una + span;
}

}  // namespace

bool tcp_fin_outstanding(const _tcp_Socket* s) {
  return (s->flags & tcp_FlagFIN) &&
         (s->state == FINWT1 || s->state == CLOSING || s->state == LASTACK);
}

int tcp_handshake_done(const _tcp_Socket* s) { return s->state > SYNREC ? 1 : 0; }

_tcp_Socket* _tcp_unthread(_tcp_Socket* s, int free_tx) {
  if (!s) return nullptr;
  _tcp_Socket* follower = nullptr;
  bool was_linked = false;
  for (_tcp_Socket** link = &tcp_socket_list; *link; link = reinterpret_cast<_tcp_Socket**>(&(*link)->next)) {
    if (*link == s) {
      follower = static_cast<_tcp_Socket*>(s->next);
      *link = follower;
      was_linked = true;
      break;
    }
  }
  // Every path that ends a connection comes here: its port is free again.
  if (was_linked) sock_release_localport(s);
  if (!(s->rx_len > 0 && s->state <= ESTCLOSE)) s->proto_kind = 0;
  s->state = CLOSED;
  if (free_tx && s->tx_data && s->tx_data != s->tx_buf && get_mem32(s->tx_data - 4) == SAFETY_TCP) {
    KIWA_FREE(s->tx_data - 4);
    s->tx_data = nullptr;
    s->tx_len = 0;
  }
  return follower;
}

namespace {

// The fields every open starts from.
void tcp_fill_common(_tcp_Socket* s, uint32_t ip, uint16_t port, sock_data_upcall fn) {
  s->rx_data = s->rx_buf;
  s->tx_data = s->tx_buf;
  s->max_rx_data = TCP_RX_BUF_MAX;
  s->max_tx_data = TCP_RX_BUF_MAX;
  s->cwindow = 1;
  s->wwindow = 0;
  s->max_seg = uint32_t(tcp_mss_default);
  s->proto_kind = PROTO_KIND_TCP;
  s->vj_sa = TCP_VJSA_INITIAL;
  s->ttl = uint8_t(_ip4_def_ttl);
  s->peer_ip = ip;
  s->peer_port = port;
  s->snd_una = random_range(TCP_ISN_MIN, TCP_ISN_MAX);
  s->data_upcall = fn;
  s->yield_fn = sock_yield_hook;
  s->safetysig = SAFETY_TCP;
  s->safetytcp = SAFETY_TCP;
  s->mode_bits = SOCK_MODE_BINARY;
  if (tcp_nagle) s->mode_bits |= SOCK_MODE_NAGLE;
}

// Steps shared by both opens: a record still in use ends first, then the
// record starts from zero. A record never opened holds no pointers to trust.
bool tcp_begin_open(_tcp_Socket* s, bool count) {
  if (tcp_is_linked(s)) _tcp_unthread(s, 1);
  std::memset(static_cast<void*>(s), 0, TCP_SOCKET_USED);
  if (count) ++tcp_counters.connattempt;
  s->state = CLOSED;
  if (!_eth_opened) {
    set_stack_errno(E_NETDOWN);
    tcp_text(s, "Packet driver not initialised");
    return false;
  }
  return true;
}

// A local port for the open. An automatic choice that finds every port in
// use fails rather than share one with another socket.
bool tcp_take_port(_tcp_Socket* s, uint16_t lport, int check_bitmap) {
  bool automatic = lport == 0 || lport == 0xFFFF;
  bool last_taken = automatic && localport_in_use(0xFFFF, check_bitmap);
  uint16_t port = find_free_localport(lport, check_bitmap);
  if (automatic && port == 0xFFFF && last_taken) return false;
  s->own_port = port;
  return true;
}

// The open found no port: the record is left as a failed open leaves it.
int tcp_no_port(_tcp_Socket* s) {
  std::memset(static_cast<void*>(s), 0, TCP_SOCKET_USED);
  s->state = CLOSED;
  set_stack_errno(E_ADDRINUSE);
  tcp_text(s, "No free local port");
  return 0;
}

void tcp_link(_tcp_Socket* s) {
  s->next = tcp_socket_list;
  tcp_socket_list = s;
}

}  // namespace

int tcp_open(_tcp_Socket* s, uint16_t lport, uint32_t ip, uint16_t port, sock_data_upcall fn) {
  if (!tcp_begin_open(s, true)) return 0;
  if (ip == 0 || _ip4_is_my_addr(ip) || _ip4_is_multicast(ip)) {
    set_stack_errno(E_INVAL);
    set_err_text_ip(s, "Illegal destination ", ip);
    return 0;
  }
  if (!arp_start_lookup(ip)) {
    set_stack_errno(E_HOSTUNREACH);
    set_err_text_ip(s, "Failed to start ARP lookup ", ip);
    return 0;
  }
  tcp_fill_common(s, ip, port, fn);
  if (!tcp_take_port(s, lport, 1)) return tcp_no_port(s);
  tcp_set_rto(s, uint32_t(tcp_open_timeout));
  s->own_ip = my_ip_addr;
  s->state = RESOLVE;
  s->local_flags = SOCK_LF_WAIT_FINWT2;
  s->unhappy = 1;
  s->flags = tcp_FlagSYN;
  tcp_link(s);
  return 1;
}

int tcp_listen(_tcp_Socket* s, uint16_t lport, uint32_t ip, uint16_t port, sock_data_upcall fn,
               uint16_t timeout) {
  if (!tcp_begin_open(s, false)) return 0;
  if (_ip4_is_multicast(ip)) {
    set_stack_errno(E_INVAL);
    set_err_text_ip(s, "Illegal destination ", ip);
    return 0;
  }
  tcp_fill_common(s, ip, port, fn);
  if (!tcp_take_port(s, lport, 0)) return tcp_no_port(s);
  s->state = LISTEN;
  s->local_flags = SOCK_LF_LISTENING | SOCK_LF_WAIT_FINWT2;
  // The peer given here restricts whom the listener takes, also after a reset.
  if (ip) s->local_flags |= SOCK_LF_PEER_IP_SET;
  if (port) s->local_flags |= SOCK_LF_PEER_PORT_SET;
  if (timeout) s->timeout = timer_set(uint32_t(timeout) * 1000u);
  tcp_link(s);
  return 1;
}

void _tcp_close(_tcp_Socket* s) {
  if (!is_tcp(s)) return;
  switch (s->state) {
    case SYNREC:
      // Our SYN is not acknowledged yet: the FIN can only follow it once
      // the handshake has completed.
      s->local_flags |= SOCK_LF_CLOSE_PENDING;
      s->unhappy = 1;
      break;
    case ESTAB:
    case ESTCLOSE:
      if (s->tx_len > 0) {
        s->flags |= tcp_FlagPUSH | tcp_FlagACK;
        if (s->state == ESTAB) {
          s->state = ESTCLOSE;
          TCP_SENDSOON(s);
        }
        s->unhappy = 1;
      } else {
        tcp_text_unless_set(s, "Connection closed normally");
        s->flags = tcp_FlagACK | tcp_FlagFIN;
        s->state = FINWT1;
        s->timeout = timer_set(FINWT1_TIMEOUT);
        s->rtt_time = 0;
        TCP_SEND(s);
        s->unhappy = 1;
      }
      break;
    case CLOSWT:
      s->timeout = timer_set(LASTACK_CLOSE_TIMEOUT);
      s->state = LASTACK;
      s->flags |= tcp_FlagFIN;
      TCP_SEND(s);
      s->unhappy = 1;
      break;
    case RESOLVE:
    case SYNSENT:
      s->state = CLOSED;
      _tcp_unthread(s, 0);
      break;
    default:
      break;
  }
}

_tcp_Socket* _tcp_abort(_tcp_Socket* s, const char* file, unsigned line) {
  (void)file;
  (void)line;
  if (!s->err_text) set_err_text(s, "TCP Abort");
  if (s->state >= SYNSENT && s->state <= LASTACK) {
    // After our FIN the peer expects the number behind it.
    if (tcp_fin_outstanding(s)) ++s->snd_una;
    s->flags = tcp_FlagRST | tcp_FlagACK;
    s->unhappy = 1;
    s->tx_len = 0;
    s->user_tx_len = 0;
    if (s->karn_count == 2) s->karn_count = 0;
    if (s->state == SYNSENT || s->state == SYNREC) {
      s->rtt_time = 0;
      tcp_rtt_clear(s);
    }
    TCP_SEND(s);
  }
  s->unhappy = 0;
  s->proto_kind = 0;
  s->tx_len = 0;
  return _tcp_unthread(s, 1);
}

void tcp_reset_to_listen(_tcp_Socket* s) {
  if (!_pkt_is_serial) std::memset(s->peer_mac, 0, sizeof s->peer_mac);
  s->local_flags &= ~(SOCK_LF_WIN_UPDATE | SOCK_LF_KEEPALIVE_SEEN | SOCK_LF_FIN_RECEIVED |
                      SOCK_LF_GAVE_UP | SOCK_LF_CLOSE_PENDING | SOCK_LF_WIN_PROBING |
                      SOCK_LF_TS_ECHO_DUE | SOCK_LF_WSCALE_SEEN | SOCK_LF_SACK_OK_SEEN |
                      SOCK_LF_PSH_RECEIVED);
  s->cwindow = 1;
  s->wwindow = 0;
  s->rtt_time = 0;
  s->unhappy = 0;
  if (!(s->local_flags & SOCK_LF_PEER_PORT_SET)) s->peer_port = 0;
  if (!(s->local_flags & SOCK_LF_PEER_IP_SET)) s->peer_ip = 0;
  s->own_ip = 0;
  s->data_timer = 0;
  s->inactive_timer = 0;
  s->timeout = 0;
  s->karn_count = 0;
  // Nothing of the connection that ended may leak into the next one.
  s->rx_len = 0;
  s->tx_len = 0;
  s->user_tx_len = 0;
  s->unacked = 0;
  s->ooo_start = s->ooo_end = 0;
  s->rcv_nxt = 0;
  s->window = 0;
  s->adv_window = 0;
  s->flags = 0;
  s->max_seg = uint32_t(tcp_mss_default);
  s->rto = 0;
  s->vj_sa = TCP_VJSA_INITIAL;
  s->vj_sd = 0;
  s->vj_last = 0;
  s->icmp_err_count = 0;
  s->send_wscale = 0;
  s->state = LISTEN;
}

void tcp_sockreset(_tcp_Socket* s, int proxy) {
  const char* msg = proxy ? "Proxy reset connection" : "Remote reset connection";
  if (debug_level != 0) con_putsnl(lang_translate(msg));
  if (s->state == SYNREC)
    ++tcp_counters.conndrops;
  else
    ++tcp_counters.drops;
  if (s->state != CLOSED && s->state != LASTACK) s->rx_len = 0;
  s->ooo_start = s->ooo_end = 0;
  s->tx_len = 0;
  s->user_tx_len = 0;
  if (s->local_flags & SOCK_LF_LISTENING) {
    tcp_reset_to_listen(s);
    return;
  }
  tcp_text(s, msg);
  s->state = CLOSED;
  s->proto_kind = 0;
  if (sock_hook) sock_hook(SOCK_HOOK_TCP_RESET, s);
  _tcp_unthread(s, 1);
}

namespace {

void tcp_slow_down(_tcp_Socket* s) {
  s->cwindow = 1;
  s->wwindow = 1;
  uint64_t sa = uint64_t(s->vj_sa) * 4, sd = uint64_t(s->vj_sd) * 4;
  s->vj_sa = uint32_t(sa < uint64_t(uint32_t(tcp_max_vjsa)) ? sa : uint32_t(tcp_max_vjsa));
  s->vj_sd = uint32_t(sd < uint64_t(uint32_t(tcp_max_vjsd)) ? sd : uint32_t(tcp_max_vjsd));
  tcp_set_rto(s, uint32_t(uint64_t(s->rto) * 4 < TCP_RTO_MAX ? s->rto * 4 : TCP_RTO_MAX));
  tcp_rtt_add(s, s->rto, uint32_t(link_mtu));
}

// Unreachable codes that tell of a path problem that may pass (RFC 1122):
// network and host unreachable, unknown or unreachable for the service type.
bool soft_unreach(uint8_t code) {
  switch (code) {
    case 0: case 1: case 5: case 6: case 7: case 11: case 12: return true;
    default: return false;
  }
}

void tcp_icmp_trouble(_tcp_Socket* s, const char* msg, bool soft) {
  // An established connection outlives a path that is down for a while.
  if (soft && tcp_synchronized(s)) {
    tcp_slow_down(s);
    return;
  }
  if (tcp_icmp_retry_check(s, msg))
    tcp_slow_down(s);
  else
    TCP_ABORT(s);
}

}  // namespace

void _tcp_cancel(const ip4_header* ip, uint8_t type, uint8_t code, const char* msg, const void* arg) {
  const auto* b = reinterpret_cast<const uint8_t*>(ip);
  unsigned ihl = ip4_hlen(ip);
  const uint8_t* tcp = b + ihl;
  // Every ICMP error quotes at least 8 bytes of our segment: ports and
  // sequence number. Where the frame holds fewer, nothing can be matched.
  size_t room = _eth_rx_room(tcp);
  if (ihl < sizeof(ip4_header) || (room != 0 && room < 8)) return;
  uint16_t our_port = get_be16(tcp), their_port = get_be16(tcp + 2);
  uint32_t their_ip = ip4_dst(ip);
  uint32_t quoted_seq = get_be32(tcp + 4);

  _tcp_Socket* s = tcp_socket_list;
  while (s && !(s->own_port == our_port && s->peer_port == their_port && s->peer_ip == their_ip))
    s = static_cast<_tcp_Socket*>(s->next);
  if (!s) return;
  // Source quench is deprecated (RFC 6633); and an error about a segment
  // that is not in flight is not about this connection (RFC 5927).
  if (type == ICMP_SOURCEQUENCH) return;
  if (int32_t(quoted_seq - s->snd_una) < 0 || int32_t(quoted_seq - tcp_send_edge(s)) >= 0) return;

  switch (type) {
    case ICMP_UNREACH:
      if (code == 4) {
        STACK_ASSERT(arg != NULL);
        tcp_mss_reduce(s, get_mem16(arg));
      } else {
        tcp_icmp_trouble(s, msg, soft_unreach(code));
      }
      break;
    case ICMP_REDIRECT:
      if (s->state <= ESTCLOSE) {
        STACK_ASSERT(arg != NULL);
        if (!s->err_text && msg) set_err_text(s, msg);
        _ip_recursion = 1;
        _arp_resolve(get_mem32(arg), s->peer_mac);
        _ip_recursion = 0;
      }
      break;
    case ICMP_TIMXCEED:
      if (s->ttl < 255) ++s->ttl;
      tcp_icmp_trouble(s, msg, true);
      break;
    case ICMP_PARAMPROB:
      if (!s->err_text && msg) set_err_text(s, msg);
      TCP_ABORT(s);
      break;
    default:
      break;
  }
  if (s->icmp_notify) s->icmp_notify(s, type, code);
}

void tcp_mss_reduce(_tcp_Socket* s, uint16_t mtu) {
  if (!is_tcp(s)) return;
  constexpr uint32_t floor = 536;
  uint32_t mss = s->max_seg;
  if (mtu != 0)
    mss = mtu > 40 ? uint32_t(mtu) - 40 : 0;
  else if (mss > floor)
    mss -= 20;
  if (mss < floor) mss = floor;
  if (mss > uint32_t(tcp_mss_default)) mss = uint32_t(tcp_mss_default);
  s->max_seg = mss;
}

int tcp_icmp_retry_check(_tcp_Socket* s, const char* msg) {
  uint8_t before = s->icmp_err_count;
  if (s->icmp_err_count < 255) ++s->icmp_err_count;
  if (before <= s->icmp_err_limit || s->icmp_err_limit >= 100) return 1;
  if (!s->err_text && msg) set_err_text(s, msg);
  s->rx_len = 0;
  s->tx_len = 0;
  s->user_tx_len = 0;
  s->unhappy = 0;
  s->local_flags |= SOCK_LF_GAVE_UP;
  return 0;
}

void tcp_rtt_clear(_tcp_Socket* s) {
  if (s->peer_ip == 0) return;
  tcp_rtt_entry& e = tcp_rtt_cache[s->peer_ip & (TCP_RTT_CACHE_SIZE - 1)];
  if (e.ip == s->peer_ip) e = {};
}

// --- TCP output ---------------------------------------------------------------

uint16_t tcp_pseudo_sum(uint32_t src, uint32_t dst, uint8_t proto, uint16_t len, uint16_t data_sum) {
  uint8_t ph[14];
  put_be32(ph, src);
  put_be32(ph + 4, dst);
  ph[8] = 0;
  ph[9] = proto;
  put_be16(ph + 10, len);
  put_mem16(ph + 12, data_sum);
  return inet_checksum(ph, sizeof ph);
}

void tcp_set_rto(_tcp_Socket* s, uint32_t rto) { s->rto = rto < TCP_RTO_MAX ? rto : TCP_RTO_MAX; }

uint32_t tcp_rto_estimate(const _tcp_Socket* s) {
  return (((s->vj_sa >> 2) + s->vj_sd) >> 1) + uint32_t(tcp_rto_base);
}

int tcp_opt_timestamp(_tcp_Socket* s, uint8_t* opt, uint32_t echo) {
  uint32_t tsval = tcp_now() - stack_start_time;
  opt[0] = 1;
  opt[1] = 1;
  opt[2] = 8;
  opt[3] = 10;
  put_be32(opt + 4, tsval);
  put_be32(opt + 8, echo);
  s->ts_sent = tsval;
  return 12;
}

int tcp_build_options(_tcp_Socket* s, uint8_t* opt, int is_syn) {
  if (s->local_flags & SOCK_LF_NO_OPTIONS) return 0;
  int len = 0;
  if (is_syn) {
    // Our own segment size: what this end can take, whatever the peer asked.
    uint32_t mss = s->state == SYNREC ? uint32_t(tcp_mss_default) : s->max_seg;
    opt[0] = 2;
    opt[1] = 4;
    put_be16(opt + 2, uint16_t(mss));
    len = 4;
    if (tcp_opt_ts) {
      uint32_t echo = (s->local_flags & SOCK_LF_TS_ECHO_DUE) ? s->ts_recent : 0;
      len += tcp_opt_timestamp(s, opt + len, echo);
      s->local_flags &= ~SOCK_LF_TS_ECHO_DUE;
    }
  } else if (tcp_opt_ts && !(s->flags & (tcp_FlagFIN | tcp_FlagRST)) &&
             (s->local_flags & SOCK_LF_TS_ECHO_DUE)) {
    len += tcp_opt_timestamp(s, opt + len, s->ts_recent);
    s->local_flags &= ~SOCK_LF_TS_ECHO_DUE;
  }
  STACK_ASSERT(len == 0 || (len % 4) == 0);
  return len;
}

namespace {

// A send that must wait a little: the timer engine does it when rtt_time
// passes. The delay of an acknowledgement is bounded whatever the rto.
void tcp_schedule_send(_tcp_Socket* s) {
  uint32_t delay;
  if (s->state == SYNSENT) {
    delay = uint32_t(tcp_open_timeout);
  } else {
    uint32_t scale = tcp_rto_scale > 0 ? uint32_t(tcp_rto_scale) : 1;
    delay = s->rto / scale;
    if (delay > TCP_DELACK_MAX) delay = TCP_DELACK_MAX;
  }
  s->rtt_time = timer_set(delay);
  s->karn_count = 1;
}

// Room for data in one segment: the segment size and the link's MTU both
// bound it.
int tcp_segment_room(const _tcp_Socket* s, int optlen) {
  int room = int(s->max_seg) - optlen;
  int link_room = link_mtu - int(sizeof(ip4_header) + TCP_HDR_LEN) - optlen;
  if (link_room < room) room = link_room;
  return room > 0 ? room : 0;
}

}  // namespace

int _tcp_send(_tcp_Socket* s, const char* file, unsigned line) {
  s->recent = 0;
  const void* dest = _pkt_is_serial ? nullptr : s->peer_mac;
  int32_t start, remaining;
  uint32_t wanted = s->window < uint32_t(s->tx_len) ? s->window : uint32_t(s->tx_len);
  if (s->karn_count == 2) {
    start = 0;
    remaining = int32_t(wanted);
  } else {
    start = s->unacked;
    remaining = int32_t(wanted) - s->unacked;
    if (remaining < 0) remaining = 0;
  }

  int total = 0;
  unsigned segments = 0;
  do {
    if (s->safetysig != SAFETY_TCP || s->safetytcp != SAFETY_TCP) {
      con_putsnl(lang_translate("Error in _tcp_send()"));
      s->safetysig = s->safetytcp = SAFETY_TCP;
      return 0;
    }
    auto* ip = static_cast<ip4_header*>(_eth_formatpacket(dest, byte_swap16(0x0800)));
    auto* tcp = reinterpret_cast<uint8_t*>(ip) + sizeof(ip4_header);
    uint8_t flags = uint8_t(s->flags);
    bool syn = segments == 0 && (flags & tcp_FlagSYN);
    s->adv_window = rx_window(s);
    put_be16(tcp, s->own_port);
    put_be16(tcp + 2, s->peer_port);
    put_be32(tcp + 4, s->snd_una + uint32_t(start));
    put_be32(tcp + 8, s->rcv_nxt);
    put_be16(tcp + 14, uint16_t(s->adv_window));
    put_mem16(tcp + 16, 0);
    put_mem16(tcp + 18, 0);
    int optlen = tcp_build_options(s, tcp + TCP_HDR_LEN, syn);
    int bytes = 0;
    if (!syn) {
      bytes = tcp_segment_room(s, optlen);
      if (remaining < bytes) bytes = remaining;
    }
    // Our FIN takes the number after the last queued byte: it rides only on
    // the segment that carries that byte.
    if ((flags & tcp_FlagFIN) && start + bytes < s->tx_len) flags &= uint8_t(~tcp_FlagFIN);
    if (s->local_flags & SOCK_LF_NO_PSH) flags &= uint8_t(~tcp_FlagPUSH);
    tcp[12] = uint8_t(((TCP_HDR_LEN + unsigned(optlen)) / 4) << 4);
    tcp[13] = flags;
    const uint8_t* src = s->user_tx_len > 0 ? s->user_tx_buf : s->tx_data;
    if (bytes > 0) std::memcpy(tcp + TCP_HDR_LEN + optlen, src + start, size_t(bytes));

    auto seg_len = uint16_t(TCP_HDR_LEN + unsigned(optlen) + unsigned(bytes));
    uint16_t sum = inet_checksum(tcp, seg_len);
    put_mem16(tcp + 16, uint16_t(~tcp_pseudo_sum(s->own_ip, s->peer_ip, TCP_PROTO, seg_len, sum)));
    if (_ip4_output(ip, byte_swap32(s->own_ip), byte_swap32(s->peer_ip), TCP_PROTO, s->ttl, s->tos,
                    0, seg_len, s, file, line) <= 0) {
      // Try again shortly from the timer engine; never from here.
      tcp_schedule_send(s);
      return -1;
    }
    start += bytes;
    remaining -= bytes;
    total += bytes;
    ++segments;
    if (syn || bytes == 0) break;
  } while (remaining > 0 && segments < s->cwindow);

  s->unacked = start;
  // A closed window we announced must be reopened once there is room again.
  if (s->adv_window == 0) s->local_flags |= SOCK_LF_WIN_UPDATE;
  if (debug_level > 1) {
    (*print_hook)("tcp_send (called from %s/%u): sent %u bytes in %u packets with (%ld) unacked. "
                  "SND.NXT %lu\n",
                  file, line, unsigned(total), segments, long(s->unacked), (unsigned long)s->snd_una);
    std::fflush(stdout);
  }

  s->vj_last = 0;
  if (s->karn_count == 2) {
    // Karn: a retransmission gives no round-trip sample; the timer backs off.
    uint64_t rto = s->rto ? uint64_t(s->rto) * 3 / 2 : uint64_t(2 * tcp_rto_add);
    tcp_set_rto(s, uint32_t(rto < TCP_RTO_MAX ? rto : TCP_RTO_MAX));
  } else {
    if (s->unhappy || s->tx_len > 0) s->vj_last = tcp_now();
    s->karn_count = 0;
  }
  s->rtt_time = timer_set(s->rto + uint32_t(tcp_rto_add));
  if (total > 0) s->rtt_last_tx = s->rtt_time;
  return total;
}

int _tcp_sendsoon(_tcp_Socket* s, const char* file, unsigned line) {
  if (!is_tcp(s)) return 0;
  ms_timeout horizon = timer_set(uint32_t(s->state > FINWT2 ? tcp_close_timeout : tcp_rto_base));
  if (s->rto <= uint32_t(tcp_rto_base) && !s->recent &&
      (s->rtt_time == 0 || timer_compare(s->rtt_time, horizon) <= 0)) {
    s->karn_count = 0;
    int r = _tcp_send(s, file, line);
    s->recent = 1;
    return r;
  }
  if ((s->unhappy || s->tx_len > 0 || s->karn_count == 1) && s->rtt_time &&
      timer_compare(s->rtt_time, horizon) < 0)
    return 0;
  tcp_schedule_send(s);
  return 0;
}

int tcp_write(_tcp_Socket* s, const uint8_t* data, int len) {
  if (s->state != ESTAB) return 0;
  // A zero-copy send owns the queue until the peer has taken all of it.
  if (s->user_tx_len > 0) return 0;
  uint32_t room = uint32_t(s->max_tx_data - s->tx_len - 1);
  if (uint32_t(len) > room) len = int(room);
  if (len <= 0) return 0;
  tcp_check_buffers(s);
  std::memcpy(s->tx_data + s->tx_len, data, size_t(len));
  s->unhappy = 1;
  s->tx_len += len;
  s->data_timer = cfg_datatimeout ? timer_set(uint32_t(cfg_datatimeout) * 1000u) : 0;
  if (s->mode_bits & SOCK_MODE_NOFLUSH) {
    s->mode_bits &= uint16_t(~SOCK_MODE_NOFLUSH);
    return len;
  }
  int r;
  if (s->mode_bits & SOCK_MODE_NAGLE) {
    int32_t full = int32_t(s->max_seg) < tcp_mss_default ? int32_t(s->max_seg) : tcp_mss_default;
    if (s->tx_len == len || s->tx_len >= full)
      r = TCP_SEND(s);
    else
      r = TCP_SENDSOON(s);
  } else {
    r = TCP_SEND(s);
  }
  return r < 0 ? -1 : len;
}

int _tcp_send_reset(_tcp_Socket* s, const ip4_header* ip, const tcp_header* tcp_in,
                    const char* file, unsigned line) {
  if (tcp_reset_timeout > 0) {
    if (tcp_reset_timer && !timer_expired(tcp_reset_timer)) return -1;
    tcp_reset_timer = timer_set(uint32_t(tcp_reset_timeout));
  }
  const auto* in = reinterpret_cast<const uint8_t*>(tcp_in);
  uint8_t in_flags = in[13] & tcp_FlagMASK;
  if (in_flags == 0 || (in_flags & tcp_FlagRST)) return -1;

  uint32_t in_seq = get_be32(in + 4), in_ack = get_be32(in + 8);
  uint8_t flags;
  uint32_t seq = 0, ack = 0;
  if ((in_flags & tcp_FlagSYN) && !(in_flags & tcp_FlagACK)) {
    flags = tcp_FlagRST | tcp_FlagACK;
    ack = in_seq + 1;
  } else if (in_flags & tcp_FlagACK) {
    flags = tcp_FlagRST;
    seq = in_ack;
  } else {
    flags = tcp_FlagRST | tcp_FlagACK;
    unsigned data = ip4_total_len(ip) - ip4_hlen(ip) - unsigned(in[12] >> 4) * 4u;
    ack = in_seq + data;
  }
  uint32_t src = ip4_src(ip), dst = ip4_dst(ip);
  uint16_t sport = get_be16(in), dport = get_be16(in + 2);
  uint8_t tos = ip->tos;
  const void* dest = _pkt_is_serial ? nullptr : _eth_mac_src(ip);

  auto* out = static_cast<ip4_header*>(_eth_formatpacket(dest, byte_swap16(0x0800)));
  auto* tcp = reinterpret_cast<uint8_t*>(out) + sizeof(ip4_header);
  put_be16(tcp, dport);
  put_be16(tcp + 2, sport);
  put_be32(tcp + 4, seq);
  put_be32(tcp + 8, ack);
  tcp[12] = uint8_t((TCP_HDR_LEN / 4) << 4);
  tcp[13] = flags;
  put_mem16(tcp + 14, 0);
  put_mem16(tcp + 16, 0);
  put_mem16(tcp + 18, 0);
  uint16_t sum = inet_checksum(tcp, TCP_HDR_LEN);
  put_mem16(tcp + 16, uint16_t(~tcp_pseudo_sum(dst, src, TCP_PROTO, TCP_HDR_LEN, sum)));
  uint8_t ttl = s ? s->ttl : uint8_t(_ip4_def_ttl);
  return _ip4_output(out, byte_swap32(dst), byte_swap32(src), TCP_PROTO, ttl, tos, 0, TCP_HDR_LEN,
                     s, file, line);
}

// --- Round-trip estimation and its cache -------------------------------------------

void tcp_rtt_add(_tcp_Socket* s, uint32_t rto, uint32_t mtu) {
  if ((s->peer_ip | my_netmask) == 0xFFFFFFFF) return;
  tcp_rtt_entry& e = tcp_rtt_cache[s->peer_ip & (TCP_RTT_CACHE_SIZE - 1)];
  if (e.ip != 0 && e.ip != s->peer_ip) return;
  e.ip = s->peer_ip;
  e.rto = rto;
  e.mtu = mtu;
  ++tcp_counters.cachedrtt;
}

int tcp_rtt_get(_tcp_Socket* s, uint32_t* rto, uint32_t* mtu) {
  ++tcp_counters.segstimed;
  if (s->peer_ip == 0) return 0;
  const tcp_rtt_entry& e = tcp_rtt_cache[s->peer_ip & (TCP_RTT_CACHE_SIZE - 1)];
  if (e.ip != s->peer_ip || e.rto == 0) return 0;
  ++tcp_counters.cachehit;
  if (rto) *rto = e.rto;
  if (mtu) *mtu = e.mtu;
  return 1;
}

void tcp_rtt_win(_tcp_Socket* s) {
  if (s->karn_count == 2) {
    if (debug_level > 1)
      (*print_hook)("Finally got it safely zapped from %ld to ???\n", long(s->unacked));
  } else if (s->vj_last) {
    int64_t m = int32_t(tcp_now() - s->vj_last);
    if (m >= 0) {
      int64_t err = m - int64_t(s->vj_sa >> 3);
      int64_t sa = int64_t(s->vj_sa) + err;
      int64_t sd = int64_t(s->vj_sd) + (err < 0 ? -err : err) - int64_t(s->vj_sd >> 2);
      s->vj_sa = uint32_t(sa < int64_t(uint32_t(tcp_max_vjsa)) ? sa : int64_t(uint32_t(tcp_max_vjsa)));
      s->vj_sd = uint32_t(sd < int64_t(uint32_t(tcp_max_vjsd)) ? sd : int64_t(uint32_t(tcp_max_vjsd)));
    }
    tcp_set_rto(s, tcp_rto_estimate(s));
    tcp_rtt_add(s, s->rto, uint32_t(link_mtu));
    if (debug_level > 1)
      (*print_hook)("RTO %u  sa %lu  sd %lu  cwindow %u  wwindow %u  unacked %ld\n", unsigned(s->rto),
                    (unsigned long)s->vj_sa, (unsigned long)s->vj_sd, unsigned(s->cwindow),
                    unsigned(s->wwindow), long(s->unacked));
  }
  s->karn_count = 0;
  if (s->wwindow != 255) {
    if (s->wwindow + 1 < s->cwindow) {
      ++s->wwindow;
    } else {
      if (s->cwindow < 255) ++s->cwindow;
      s->wwindow = 0;
    }
  }
  ms_timeout due = timer_set(s->rto + uint32_t(tcp_rto_add));
  if (s->rtt_time == 0 || timer_compare(s->rtt_time, due) < 0) s->rtt_time = due;
}

// --- Keep-alive ---------------------------------------------------------------------

int _tcp_keepalive(_tcp_Socket* s) {
  if (!is_tcp(s) || s->state < ESTAB || s->state > LASTACK || s->tx_len > 0) return 0;
  uint32_t snd_una = s->snd_una, rto = s->rto;
  uint8_t karn = s->karn_count;
  int32_t unacked = s->unacked;
  // One byte below the send edge: the peer must answer with an ACK.
  s->flags = tcp_FlagACK;
  s->tx_data[0] = '0';
  s->tx_len = 1;
  s->snd_una = snd_una + uint32_t(unacked) - 1;
  s->unacked = 0;
  s->karn_count = 2;
  int r = TCP_SEND(s);
  s->snd_una = snd_una;
  s->karn_count = karn;
  s->unacked = unacked;
  s->tx_len = 0;
  // A probe is no retransmission of data: the timer keeps its estimate.
  s->rto = rto;
  s->local_flags &= ~SOCK_LF_KEEPALIVE_SEEN;
  ++tcp_counters.keepprobe;
  ++tcp_counters.keeptimeo;
  return r;
}

int sock_keepalive(sock_header* s) {
  return is_tcp(s) ? _tcp_keepalive(static_cast<_tcp_Socket*>(s)) : 0;
}

// --- The timer engine ---------------------------------------------------------------

namespace {

// The next hop's hardware address came (or not) for a socket waiting to
// send its SYN. Returns the socket to go on with.
_tcp_Socket* tcp_resolve_step(_tcp_Socket* s, _tcp_Socket* next) {
  if (arp_lookup(s->peer_ip, s->peer_mac)) {
    s->state = SYNSENT;
    s->timeout = timer_set(uint32_t(cfg_sockdelay) * 1000u);
    TCP_SEND(s);
    uint32_t rto = 0;
    s->rtt_time = timer_set(tcp_rtt_get(s, &rto, nullptr) ? rto : uint32_t(tcp_open_timeout));
    return next;
  }
  if (arp_lookup_pending(s->peer_ip)) return next;
  tcp_text(s, "No ARP reply");
  ++ip4_counters.noroute;
  return TCP_ABORT(s);
}

void tcp_retransmit(_tcp_Socket* s) {
  s->rtt_time = 0;
  if (debug_level > 2)
    (*print_hook)("Regular retran TO set unacked back to 0 from %ld\n", long(s->unacked));
  if (s->window == 0 && s->karn_count == 2) {
    // The peer's window is closed: one byte probes it.
    s->window = 1;
    s->local_flags |= SOCK_LF_WIN_PROBING;
  } else if (s->karn_count == 0) {
    unsigned cw = (3u * s->cwindow + 3u) / 4u;
    s->cwindow = uint8_t(cw ? cw : 1);
    s->wwindow = 0;
    s->karn_count = 2;
    s->unacked = 0;
  }
  if (s->tx_len > 0) {
    s->flags |= tcp_FlagPUSH | tcp_FlagACK;
    if (s->cwindow > 1) --s->cwindow;
  }
  if (s->unhappy)
    ++tcp_counters.rexmttimeo;
  else if (s->flags & tcp_FlagACK)
    ++tcp_counters.delack;
  TCP_SEND(s);
}

// A listener whose half-open connection timed out takes the next peer.
void tcp_synrec_timeout(_tcp_Socket* s) {
  s->flags = tcp_FlagRST | tcp_FlagACK;
  s->tx_len = 0;
  s->karn_count = 0;
  tcp_rtt_clear(s);
  TCP_SEND(s);
  tcp_reset_to_listen(s);
}

}  // namespace

void tcp_Retransmitter(int force) {
  if (!force && tcp_retran_timer && !timer_expired(tcp_retran_timer)) return;
  tcp_retran_timer = timer_set(uint32_t(tcp_retran_timeout));

  _tcp_Socket* next;
  for (_tcp_Socket* s = tcp_socket_list; s; s = next) {
    next = static_cast<_tcp_Socket*>(s->next);
    if (s->state == RESOLVE) {
      next = tcp_resolve_step(s, next);
      continue;
    }
    if (s->state == CLOSED) {
      if (s->rx_len == 0) next = _tcp_unthread(s, 1);
      continue;
    }
    if ((s->local_flags & SOCK_LF_WIN_UPDATE) && sock_rx_left(s) > 0) {
      ++tcp_counters.sndwinup;
      s->local_flags &= ~SOCK_LF_WIN_UPDATE;
      s->flags |= tcp_FlagACK;
      TCP_SEND(s);
    } else if (s->tx_len > 0 || s->unhappy || s->karn_count == 1) {
      if (timer_expired(s->rtt_time)) {
        tcp_retransmit(s);
        if (s->state == SYNSENT && debug_level > 2)
          (*print_hook)("SYN (re)sent in tcp_Retransmitter(),  rtt_time %ld\n",
                        timer_diff(s->rtt_time, tcp_now()));
      } else if (timer_expired(s->data_timer)) {
        s->data_timer = 0;
        tcp_text(s, "Connection timed out - no data sent");
        next = TCP_ABORT(s);
        continue;
      }
    }
    if (timer_expired(s->inactive_timer)) {
      s->inactive_timer = 0;
      tcp_text(s, "Timeout, nothing received");
      sock_close(s);
      continue;
    }
    if (timer_expired(s->timeout)) {
      switch (s->state) {
        case TIMEWT:
          s->state = CLOSED;
          break;
        case ESTAB:
        case ESTCLOSE:
          // Only the application's idle time-out arms this in these states.
          s->timeout = 0;
          tcp_text(s, "Timeout, nothing received");
          sock_close(s);
          break;
        case SYNREC:
          if (s->local_flags & SOCK_LF_LISTENING) {
            tcp_synrec_timeout(s);
            break;
          }
          [[fallthrough]];
        default:
          tcp_text(s, "Timeout, aborting");
          TCP_ABORT(s);
          break;
      }
      return;
    }
  }
}

// --- Socket calls, TCP side ------------------------------------------------------------

int tcp_read(_tcp_Socket* s, uint8_t* buf, int maxlen) {
  int n = s->rx_len;
  if (maxlen >= 0 && maxlen < n) n = maxlen;
  if (n > 0) {
    if (buf) std::memcpy(buf, s->rx_data, size_t(n));
    uint32_t behind = s->ooo_end != s->ooo_start ? s->ooo_end - s->rcv_nxt : 0;
    std::memmove(s->rx_data, s->rx_data + n, size_t(s->rx_len - n) + behind);
    s->rx_len -= n;
    // The window reopens: tell the peer, as long as there is one to tell.
    if (s->state >= ESTAB && s->state <= FINWT2) {
      if (s->rx_len > 0) {
        TCP_SENDSOON(s);
      } else if (uint32_t(s->max_rx_data - s->rx_len) < s->max_seg / 2) {
        if (debug_level > 1)
          (*print_hook)("tcp_upd_win(%d): win-free %u\n", __LINE__, unsigned(s->max_rx_data - s->rx_len));
        TCP_SEND(s);
      }
    }
    return n;
  }
  return (s->local_flags & SOCK_LF_FIN_RECEIVED) ? -1 : 0;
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

namespace {

// A blocking call made from inside tcp_tick (a daemon, a handler) cannot
// make the stack go on: it takes what is there instead of waiting for ever.
bool inside_tick() { return tcp_tick_depth > 0; }

// Reads what an unlinked record of no known kind still holds: only the
// common head of the record is touched.
int read_leftover(sock_header* s, uint8_t* buf, int len) {
  int n = s->rx_len;
  if (len >= 0 && len < n) n = len;
  if (n <= 0) return 0;
  if (buf) std::memcpy(buf, s->rx_data, size_t(n));
  std::memmove(s->rx_data, s->rx_data + n, size_t(s->rx_len - n));
  s->rx_len -= n;
  return n;
}

int read_by_kind(sock_header* s, int kind, uint8_t* buf, int len) {
  switch (kind) {
    case SOCK_KIND_UDP: return udp_read(static_cast<_udp_Socket*>(s), buf, len);
    case SOCK_KIND_TCP: return tcp_read(static_cast<_tcp_Socket*>(s), buf, len);
    case SOCK_KIND_RAW_IP4: return raw_read(reinterpret_cast<raw_ip4_record*>(s), buf, len);
    default: return 0;
  }
}

// One UDP datagram of at most what fits a frame.
int udp_piece(sock_header* s, const uint8_t* data, int len) {
  int n = len < udp_max_payload() ? len : udp_max_payload();
  return udp_write(static_cast<_udp_Socket*>(s), data, n);
}

}  // namespace

int raw_read(raw_ip4_record* r, uint8_t* buf, int len) {
  if (!r->in_use) return 0;
  int payload = int(get_be16(r->ip + 2)) - int((r->ip[0] & 0x0F) * 4u);
  if (payload > int(RAW_IP4_DATA)) payload = int(RAW_IP4_DATA);
  int n = payload < len ? payload : len;
  if (n < 0) n = 0;
  if (buf && n) std::memcpy(buf, r->data, size_t(n));
  r->in_use = 0;
  return n;
}

int sock_read(sock_header* s, uint8_t* buf, int len) {
  int total = 0;
  while (total < len) {
    int kind = sock_kind(s);
    int n = read_by_kind(s, kind, buf + total, len - total);
    if (n < 0) return total;
    if (n > 0) {
      total += n;
    } else if (inside_tick() || !tcp_tick(s)) {
      return total;
    }
    if (total < len && kind != SOCK_KIND_RAW_IP4 && kind != SOCK_KIND_RAW_IP6) {
      if (s->yield_fn)
        s->yield_fn();
      else if (n == 0)
        idle_yield();   // nothing came: the time slice goes to others
    }
  }
  return total;
}

int sock_fastread(sock_header* s, uint8_t* buf, int len) {
  int kind = sock_kind(s);
  switch (kind) {
    case SOCK_KIND_UDP:
    case SOCK_KIND_TCP:
    case SOCK_KIND_RAW_IP4: return read_by_kind(s, kind, buf, len);
    default: return s && s->rx_len > 0 ? read_leftover(s, buf, len) : -1;
  }
}

int sock_write(sock_header* s, const uint8_t* data, int len) {
  if (len <= 0) return 0;
  int done = 0;
  while (done < len) {
    int piece;
    switch (sock_kind(s)) {
      case SOCK_KIND_UDP:
        piece = udp_piece(s, data + done, len - done);
        break;
      case SOCK_KIND_TCP: {
        auto* t = static_cast<_tcp_Socket*>(s);
        t->flags |= tcp_FlagPUSH;
        piece = tcp_write(t, data + done, len - done);
        break;
      }
      case SOCK_KIND_RAW_IP4:
      case SOCK_KIND_RAW_IP6:
        return 0;
      default:
        return 0;
    }
    if (piece < 0) {
      s->err_text = const_cast<char*>(lang_translate("Tx Error"));
      return 0;
    }
    done += piece;
    if (piece == 0 && inside_tick()) return done;
    if (s->yield_fn)
      s->yield_fn();
    else if (piece == 0)
      idle_yield();   // the queue is full: the time slice goes to others
    if (!tcp_tick(s)) return 0;
  }
  return len;
}

int sock_fastwrite(sock_header* s, const uint8_t* data, int len) {
  int r;
  switch (sock_kind(s)) {
    case SOCK_KIND_TCP: r = tcp_write(static_cast<_tcp_Socket*>(s), data, len); break;
    case SOCK_KIND_UDP: r = len > 0 ? udp_piece(s, data, len) : 0; break;
    default: return 0;
  }
  return r < 0 ? 0 : r;
}

int sock_enqueue(sock_header* s, const uint8_t* data, int len) {
  if (len <= 0) return 0;
  switch (sock_kind(s)) {
    case SOCK_KIND_UDP: {
      int done = 0;
      while (done < len) {
        int piece = udp_piece(s, data + done, len - done);
        if (piece < 0) {
          s->err_text = const_cast<char*>(lang_translate("Tx Error"));
          return done;
        }
        done += piece;
      }
      return done;
    }
    case SOCK_KIND_TCP: {
      auto* t = static_cast<_tcp_Socket*>(s);
      // The caller's buffer becomes the whole queue: only on an open
      // connection with nothing else queued.
      if (t->state != ESTAB || t->tx_len > 0 || t->user_tx_len > 0) return 0;
      t->user_tx_buf = const_cast<uint8_t*>(data);
      t->user_tx_len = uint32_t(len);
      t->tx_len = len;
      t->unhappy = 1;
      return TCP_SEND(t);
    }
    default:
      return 0;
  }
}

int sock_close(sock_header* s) {
  switch (sock_kind(s)) {
    case SOCK_KIND_UDP: udp_close(static_cast<_udp_Socket*>(s)); break;
    case SOCK_KIND_TCP:
      _tcp_close(static_cast<_tcp_Socket*>(s));
      tcp_tick(s);
      break;
    default: break;
  }
  return 0;
}

void sock_abort(sock_header* s) {
  switch (sock_kind(s)) {
    case SOCK_KIND_TCP: TCP_ABORT(static_cast<_tcp_Socket*>(s)); break;
    case SOCK_KIND_UDP: udp_close(static_cast<_udp_Socket*>(s)); break;
    case SOCK_KIND_RAW_IP4: {
      auto* r = reinterpret_cast<raw_ip4_record*>(s);
      r->kind = 0;
      r->in_use = 0;
      break;
    }
    default: break;
  }
}

void sock_noflush(sock_header* s) {
  if (!is_tcp(s)) return;
  auto* t = static_cast<_tcp_Socket*>(s);
  t->flags &= uint16_t(~tcp_FlagPUSH);
  t->mode_bits |= SOCK_MODE_NOFLUSH;
}

void sock_flush(sock_header* s) {
  if (!is_tcp(s)) return;
  auto* t = static_cast<_tcp_Socket*>(s);
  t->mode_bits &= uint16_t(~SOCK_MODE_NOFLUSH);
  if (t->tx_len > 0) {
    t->flags |= tcp_FlagPUSH;
    if (t->unacked == 0) TCP_SEND(t);
  }
}

void sock_flushnext(sock_header* s) {
  if (!is_tcp(s)) return;
  auto* t = static_cast<_tcp_Socket*>(s);
  t->flags |= tcp_FlagPUSH;
  t->mode_bits &= uint16_t(~SOCK_MODE_NOFLUSH);
}

uint16_t sock_set_mode(sock_header* s, uint16_t mode) {
  int kind = sock_kind(s);
  if (kind != SOCK_KIND_UDP && kind != SOCK_KIND_TCP) return 0;
  mode &= 0x3F;
  uint16_t cur = s->mode_bits;
  if (mode == 0) {
    s->mode_bits = cur & SOCK_MODE_UDPCHK;
    return s->mode_bits;
  }
  // Each pair of request bits sets, clears or keeps one mode bit.
  auto pick = [&](uint16_t set, uint16_t clear, uint16_t bit) -> uint16_t {
    if (mode & set) return bit;
    if (mode & clear) return 0;
    return cur & bit;
  };
  uint16_t next = pick(TCP_MODE_BINARY, TCP_MODE_ASCII, SOCK_MODE_BINARY);
  if (kind == SOCK_KIND_UDP)
    next |= pick(UDP_MODE_CHK, UDP_MODE_NOCHK, SOCK_MODE_UDPCHK);
  else
    next |= pick(TCP_MODE_NAGLE, TCP_MODE_NONAGLE, SOCK_MODE_NAGLE);
  s->mode_bits = next;
  return next;
}

sock_yield_fn sock_set_yield(sock_header* s, sock_yield_fn fn) {
  sock_yield_fn old;
  if (s) {
    old = s->yield_fn;
    s->yield_fn = fn;
  } else {
    old = sock_yield_hook;
    sock_yield_hook = fn;
  }
  return old;
}

void sock_set_ttl(sock_header* s, uint8_t ttl) { s->ttl = ttl; }

}  // namespace kiwa
