// The native sockets behind BSD sockets: their opens, each with a receive
// buffer of the layer's own and the layer's ICMP notification.
#define KIWA_MODULE_NAME "socket"
#include "bsd/socket.h"

#include <cstdio>
#include <cstring>

#include "bsd/raw_input.h"
#include "core/bounded.h"
#include "core/daemon.h"
#include "core/fortify.h"
#include "core/hostid.h"
#include "core/language.h"
#include "core/misc.h"
#include "core/netaddr.h"
#include "core/pcbreak.h"
#include "core/timer.h"
#include "core/trace2com.h"
#include "diag/pcstat.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "net/ip6_in.h"
#include "net/pcarp.h"
#include "net/pcicmp6.h"
#include "transport/pctcp.h"

namespace kiwa {

namespace {

constexpr uint32_t UDP_RCVBUF = 8192;
constexpr uint32_t RCVBUF_MAX = 65535;
constexpr uint32_t USER_POOL_SIZE = 7740;   // five datagrams with their senders

template <class S>
void free_rcvbuf(S* s, int builtin_size) {
  if (!s->rx_data || s->rx_data == s->rx_buf) return;
  uint8_t* area = s->rx_data - 4;
  put_mem32(area, 0);
  KIWA_FREE(area);
  s->rx_data = s->rx_buf;
  s->max_rx_data = builtin_size;
  s->rx_len = 0;
}

// The native socket's error text: the translated text and the address.
void error_ip6(sock_header* s, const char* text, const uint8_t ip6[16]) {
  std::snprintf(s->err_text_buf, sizeof s->err_text_buf, "%s%s", lang_translate(text), ip6_to_text(ip6));
  s->err_text = s->err_text_buf;
}

bool neighbour_of(sock_header* s, const uint8_t ip6[16], uint8_t mac[6]) {
  if (_sock_nd_resolve(ip6, mac)) return true;
  set_stack_errno(E_HOSTUNREACH);
  error_ip6(s, "Neighbor Solic failed ", ip6);
  ++ip6_counters.noroute;
  return false;
}

}  // namespace

int _sock_nd_resolve(const uint8_t addr[16], uint8_t mac[6]) {
  if (_pkt_is_serial) {
    std::memset(mac, 0, 6);
    return 1;
  }
  // A group's frames go to 33:33 and the group's last four bytes.
  if (ip6_is_multicast(addr)) {
    const uint8_t group[6] = {0x33, 0x33, addr[12], addr[13], addr[14], addr[15]};
    std::memcpy(mac, group, 6);
    return 1;
  }
  if (icmp6_nd_resolve(addr, mac)) return 1;
  const uint16_t saved = ctrl_break_count_only;
  ctrl_break_count_only = 1;
  ctrl_break_count = 0;
  const ms_timeout end = timer_set(uint32_t(arp_timeout) * 1000u);
  ms_timeout again = timer_set(1000);
  int found = 0;
  while (!found && !ctrl_break_count && !timer_expired(end)) {
    stack_poll();
    if (nd_cache_entry* e = icmp6_nd_lookup(addr)) {
      std::memcpy(mac, e->mac, 6);
      found = 1;
    } else if (timer_expired(again)) {
      // A lost solicitation is sent again, as ARP asks again.
      found = icmp6_nd_resolve(addr, mac);
      again = timer_set(1000);
    } else {
      idle_yield();
    }
  }
  ctrl_break_count_only = saved;
  return found;
}

int _sock_set_rcvbuf(sock_header* s, uint32_t size) {
  uint32_t n = size > RCVBUF_MAX - 8 ? RCVBUF_MAX : size + 8;
  auto* area = static_cast<uint8_t*>(SOCK_CALLOC(n));
  int capacity = sock_set_rx_buffer(s, area, n);
  if (s->rx_data != area + 4) {
    KIWA_FREE(area);
    return 0;
  }
  return capacity;
}

void _sock_free_rcvbuf(_tcp_Socket* s) { free_rcvbuf(s, TCP_RX_BUF_MAX); }
void _sock_free_rcvbuf(_udp_Socket* s) { free_rcvbuf(s, UDP_RX_BUF_MAX); }

// An open starts the native record afresh: whoever opens a record again
// gives back its receive buffer first.
int _sock_udp_open(Socket* sk, uint32_t ip, uint16_t lport, uint16_t rport) {
  _udp_Socket* u = sk->udp;
  // A socket aimed again after a failed association still holds one.
  _sock_free_rcvbuf(u);
  if (!udp_open(u, ntohs(lport), ntohl(ip), ntohs(rport), nullptr)) return 0;
  _sock_set_rcvbuf(u, UDP_RCVBUF);
  u->icmp_notify = icmp_callback;
  return 1;
}

// Datagram sockets over IPv6 cannot be opened: the record gets its buffer
// and notification as any datagram socket, and connect reports no route.
int _sock_udp6_open(Socket* sk) {
  _udp_Socket* u = sk->udp;
  _sock_free_rcvbuf(u);
  _sock_set_rcvbuf(u, UDP_RCVBUF);
  u->icmp_notify = icmp_callback;
  return 0;
}

int _sock_tcp_open(Socket* sk, uint32_t ip, uint16_t lport, uint16_t rport) {
  _tcp_Socket* t = sk->tcp;
  if (!tcp_open(t, ntohs(lport), ntohl(ip), ntohs(rport), nullptr)) return 0;
  // A non-blocking connect outlives the open's own wait.
  if (sk->state_bits & SS_NONBLOCK) t->local_flags |= SOCK_LF_KEEP_ON_TIMEOUT;
  _sock_set_rcvbuf(t, uint32_t(tcp_recv_win));
  t->icmp_notify = icmp_callback;
  return 1;
}

// TCP over IPv6 starts its connection here: the peer's hardware address
// first (the native open resolves only IPv4 next hops), then the SYN.
int _TCP6_open(Socket* sk, const uint8_t ip6[16], uint16_t lport, uint16_t rport) {
  __trace2com("_TCP6_open");
  _tcp_Socket* t = sk->tcp;
  if (sock_in_list(tcp_socket_list, t)) _tcp_unthread(t, 1);
  std::memset(static_cast<void*>(t), 0, TCP_SOCKET_USED);
  t->state = CLOSED;
  if (!_eth_opened) {
    set_stack_errno(E_NETDOWN);
    sock_set_error(t, "Packet driver not initialised");
    return 0;
  }
  if (ip6_is_unspecified(ip6) || ip6_is_multicast(ip6)) {
    set_stack_errno(E_INVAL);
    std::snprintf(t->err_text_buf, sizeof t->err_text_buf, lang_translate("Illegal destination (%s)"),
                  ip6_to_text(ip6));
    t->err_text = t->err_text_buf;
    return 0;
  }
  uint8_t mac[6];
  if (!neighbour_of(t, ip6, mac)) return 0;
  if (!tcp6_open(t, ntohs(lport), ip6, ntohs(rport), mac, nullptr)) return 0;
  if (sk->state_bits & SS_NONBLOCK) t->local_flags |= SOCK_LF_KEEP_ON_TIMEOUT;
  _sock_set_rcvbuf(t, uint32_t(tcp_recv_win));
  t->icmp_notify = icmp_callback;
  tcp_start_syn(t);
  return 1;
}

int _sock_tcp_listen(Socket* sk, uint32_t ip, uint16_t port) {
  _tcp_Socket* t = sk->tcp;
  if (!tcp_listen(t, ntohs(port), ntohl(ip), 0, nullptr, 0)) return 0;
  t->icmp_notify = icmp_callback;
  return 1;
}

int _sock_udp_listen(Socket* sk, uint32_t ip, uint16_t port) {
  _udp_Socket* u = sk->udp;
  if (sk->state_bits & SS_USER_BUF) {
    // Datagrams from anyone, each kept with its sender until it is read.
    if (!sk->user_pool) sk->user_pool = static_cast<uint8_t*>(SOCK_CALLOC(USER_POOL_SIZE));
    sk->user_pool_len = USER_POOL_SIZE;
    if (!udp_listen(u, ntohs(port), ip ? ntohl(ip) : 0xFFFFFFFF, 0, nullptr)) return 0;
    sock_recv_init(u, sk->user_pool, USER_POOL_SIZE);
  } else if (!udp_listen(u, ntohs(port), ntohl(ip), 0, nullptr)) {
    return 0;
  }
  u->icmp_notify = icmp_callback;
  return 1;
}

}  // namespace kiwa
