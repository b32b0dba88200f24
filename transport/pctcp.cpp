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
#include "core/pcbreak.h"
#include "core/pcconfig.h"
#include "core/strings.h"
#include "core/timer.h"
#include "core/trace2com.h"
#include "diag/pcdbug.h"
#include "diag/pcstat.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "link/pppoe.h"
#include "net/chksum.h"
#include "net/ip4_in.h"
#include "net/ip4_out.h"
#include "net/ip6_in.h"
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
static_assert(offsetof(_tcp_Socket, tx_start) == 2378);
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
int tcp_recv_win = 16384;

namespace {

// Network-layer handlers by EtherType (host order); each gets the view of
// the frame's payload as the link delivered it. Frames of types nobody here
// handles are only noted in the debug file.
struct rx_dispatch {
  uint16_t type;
  int (*handler)(bounded_reader payload, int broadcast);
};
const rx_dispatch rx_handlers[] = {
    {ETYPE_IP4, _ip4_handler},
    {ETYPE_ARP, _arp_handler},
    {ETYPE_IP6, _ip6_handler},
    {ETYPE_PPPOE_DISC, pppoe_handler},
    {ETYPE_PPPOE_SESS, pppoe_handler},
};

void handle_frame(bounded_reader payload, uint16_t type_net, int broadcast) {
  uint16_t type = host16(type_net);
  for (const rx_dispatch& d : rx_handlers) {
    if (d.type == type) {
      d.handler(payload, broadcast);
      return;
    }
  }
  dbug_printf("\n%s (%d): Unhandled Rx packet, type %04X, broadcast %d\n", KIWA_SOURCE, __LINE__,
              type, broadcast);
}

// Frames handled on one reading of the clock: a reading costs more than a
// segment's handling, and a handful of frames take well under its millisecond.
constexpr unsigned FRAMES_PER_READING = 8;

void poll_frames(tcp_clock_hold& clock) {
  for (unsigned handled = 0;; ++handled) {
    uint16_t type = 0;
    int broadcast = 0;
    const void* frame = _eth_arrived(&type, &broadcast);
    if (!frame) return;
    if (handled > 0 && handled % FRAMES_PER_READING == 0) clock.renew();
    handle_frame(_eth_rx_payload(), type, broadcast);
    _eth_free(frame);
    // Each look checks the whole receive ring; with the ring empty, the
    // next look is the next pass's.
    if (!_eth_rx_waiting()) return;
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

// A fragment carries no TCP options: a keyed connection's segment would
// go unsigned, and its peer drops it.
bool tcp_frag_ready(const sock_header* sh) {
  const auto* s = static_cast<const _tcp_Socket*>(sh);
  return s->state == ESTAB && !s->secret;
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
  put_be16(p.hdr + 14, uint16_t(tcp_rx_window(s)));
  put_mem16(p.hdr + 16, p.checksum(s->own_ip, s->peer_ip, IP4_PROTO_TCP));
  std::memcpy(next_hop, s->peer_mac, 6);
}

const ip4_frag_transport udp_fragments = {8, nullptr, udp_frag_header};
const ip4_frag_transport tcp_fragments = {20, tcp_frag_ready, tcp_frag_header};

void udp_input(ip4_header* ip, bounded_reader payload, int broadcast) {
  _udp_handler(ip, payload, broadcast);
}
void udp6_input(const ip6_header* ip, bounded_reader upper, int broadcast) {
  _udp6_handler(ip, upper, broadcast);
}
void tcp_input(ip4_header* ip, bounded_reader payload, int broadcast) {
  _tcp_handler(ip, payload, broadcast);
}
void tcp6_input(const ip6_header* ip, bounded_reader upper, int broadcast) {
  _tcp6_handler(ip, upper, broadcast);
}

}  // namespace

void pctcp_bind() {
  tcp_tick_hook = tcp_tick;
  _ip4_set_protocol(IP4_PROTO_UDP, udp_input);
  _ip4_set_protocol(IP4_PROTO_TCP, tcp_input);
  _ip6_set_protocol(IP6_NEXT_UDP, udp6_input);
  _ip6_set_protocol(IP6_NEXT_TCP, tcp6_input);
  _icmp_set_error_route(IP4_PROTO_UDP, _udp_cancel);
  _icmp_set_error_route(IP4_PROTO_TCP, _tcp_cancel);
  _ip4_set_frag_transport(IP4_PROTO_UDP, &udp_fragments);
  _ip4_set_frag_transport(IP4_PROTO_TCP, &tcp_fragments);
}

bool sock_in_list(const sock_header* head, const sock_header* s) {
  for (const sock_header* h = head; h; h = h->next)
    if (h == s) return true;
  return false;
}

namespace {

// While a tcp_clock_hold lives, the reading its scope shares (0 until the
// first timer of the scope asks for it).
bool tcp_clock_scope;
ms_timeout tcp_clock_held;

// The scope's reading, taken at the first use. timer_set(0) gives 1 for a
// clock at 0 as well: that reading is not held, so that a held value is
// always the clock itself. 0 when nothing is held.
ms_timeout tcp_clock_reading() {
  if (!tcp_clock_scope) return 0;
  if (!tcp_clock_held) {
    ms_timeout now = timer_set(0);
    if (now != 1) tcp_clock_held = now;
  }
  return tcp_clock_held;
}

}  // namespace

tcp_clock_hold::tcp_clock_hold() {
  if (tcp_clock_scope) return;
  tcp_clock_scope = true;
  took_ = true;
}

tcp_clock_hold::~tcp_clock_hold() {
  if (!took_) return;
  tcp_clock_scope = false;
  tcp_clock_held = 0;
}

void tcp_clock_hold::renew() { tcp_clock_held = 0; }

namespace {

// tcp_timer_set's body, in line in the pass's own reading.
inline ms_timeout held_timer_set(uint32_t ms) {
  const ms_timeout now = tcp_clock_reading();
  if (!now) return timer_set(ms);
  uint32_t t = now + ms;
  return t ? t : 1;
}

}  // namespace

ms_timeout tcp_timer_set(uint32_t ms) { return held_timer_set(ms); }

int tcp_timer_expired(ms_timeout t) {
  const ms_timeout now = tcp_clock_reading();
  if (!now) return timer_expired(t);
  return t != 0 && int32_t(now - t) >= 0 ? 1 : 0;
}

int tcp_tick(sock_header* s) {
  if (tcp_tick_depth > 0) {
    if (debug_level > 0) {
      (*print_hook)("tcp_tick() reentered\n");
      std::fflush(stdout);
    }
    return proto_kind_of(s);
  }
  break_deferral hold;
  ++tcp_tick_depth;
  __trace2com("tcp_tick");
  // A closed connection whose data the application has read is done with.
  if (s && s->proto_kind == PROTO_KIND_TCP) {
    auto* t = static_cast<_tcp_Socket*>(s);
    if (t->state == CLOSED && t->rx_len == 0) {
      _tcp_unthread(t, 1);
      t->proto_kind = 0;
    }
  }
  // The frames of the pass, both timers of the pass and the timer engine's
  // work are judged by one reading of the clock (renewed while many frames
  // wait); the daemons read their own.
  bool daemons_due;
  {
    tcp_clock_hold clock;
    poll_frames(clock);
    const ms_timeout now = held_timer_set(0);
    auto due = [now](ms_timeout t) { return t == 0 || timer_compare(now, t) >= 0; };
    daemons_due = due(tcp_daemon_timer);
    if (due(tcp_retran_timer)) tcp_Retransmitter(1);
  }
  if (daemons_due) tcp_daemons_run();
  --tcp_tick_depth;
  return proto_kind_of(s);
}

}  // namespace kiwa

namespace kiwa {

void pctcp_reset() {
  udp_socket_list = nullptr;
  tcp_socket_list = nullptr;
  sock_yield_hook = nullptr;
  tcp_tick_depth = 0;
  tcp_mss_default = 1460;
  cfg_datatimeout = 0;
  cfg_inactive = 0;
  tcp_nagle = 1;
  tcp_opt_ts = 0;
  tcp_opt_sack = 0;
  tcp_opt_wscale = 0;
  tcp_open_timeout = 1000;
  tcp_close_timeout = 1000;
  tcp_rto_add = 100;
  tcp_rto_base = 10;
  tcp_rto_scale = 64;
  tcp_reset_timeout = 100;
  tcp_retran_timeout = 10;
  tcp_keepalive_time = 120;
  tcp_keepalive_intvl = 30;
  tcp_max_idle = 60;
  tcp_max_vjsa = 60000;
  tcp_max_vjsd = 20000;
  tcp_mtu_discovery = 0;
  tcp_blackhole_detect = 0;
  tcp_recv_win = 16384;
  reset_record(tcp_rtt_cache);
  tcp_retran_timer = 0;
  tcp_reset_timer = 0;
  tcp_md5_pending = nullptr;
  tcp_clock_scope = false;
  tcp_clock_held = 0;
}

}  // namespace kiwa
