// The native sockets behind BSD sockets: their opens, each with a receive
// buffer of the layer's own and the layer's ICMP notification.
#define KIWA_MODULE_NAME "socket"
#include "bsd/socket.h"

#include "bsd/raw_input.h"
#include "core/bounded.h"
#include "core/fortify.h"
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

}  // namespace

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

int _sock_tcp_open(Socket* sk, uint32_t ip, uint16_t lport, uint16_t rport) {
  _tcp_Socket* t = sk->tcp;
  if (!tcp_open(t, ntohs(lport), ntohl(ip), ntohs(rport), nullptr)) return 0;
  // A non-blocking connect outlives the open's own wait.
  if (sk->state_bits & SS_NONBLOCK) t->local_flags |= SOCK_LF_KEEP_ON_TIMEOUT;
  _sock_set_rcvbuf(t, uint32_t(tcp_recv_win));
  t->icmp_notify = icmp_callback;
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
