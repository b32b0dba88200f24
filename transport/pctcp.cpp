#include "transport/pctcp.h"

#include <cstddef>
#include <cstdio>

#include "core/pcconfig.h"
#include "core/timer.h"
#include "link/pcsed.h"
#include "net/ip4_in.h"
#include "net/pcarp.h"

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
