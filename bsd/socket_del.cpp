// The socket module's second half: deleting records, the critical section,
// the daemon that deletes closed sockets once their connections are over,
// and the report at exit.
#define KIWA_MODULE_NAME "socket"
#include "bsd/socket.h"

#include <climits>

#include "bsd/raw_input.h"
#include "core/fortify.h"
#include "diag/bsddbug.h"
#include "link/pcpkt.h"
#include "net/ip4_in.h"
#include "net/pcmulti.h"
#include "transport/pctcp.h"
#include "transport/ports.h"

namespace kiwa {

namespace {

bool other_record(const Socket* except, bool (*matches)(const Socket*)) {
  for (const Socket* sk = sk_list; sk; sk = sk->next)
    if (sk != except && matches(sk)) return true;
  return false;
}

bool is_listening_stream(const Socket* sk) {
  return sk->type == SOCK_STREAM && (sk->sock_opts & SO_ACCEPTCONN);
}
bool is_raw4(const Socket* sk) { return sk->type == SOCK_RAW && sk->family != AF_INET6; }
bool is_raw6(const Socket* sk) { return sk->type == SOCK_RAW && sk->family == AF_INET6; }
bool is_ip6_or_packet(const Socket* sk) { return sk->family == AF_INET6 || sk->type == SOCK_PACKET; }

uint16_t addr_port(const sockaddr* a) { return ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port); }

// The port the record took when it was bound; a native socket that never
// opened has none of its own.
void release_port(const Socket* sk, uint16_t native_port) {
  uint16_t port = sk->local_addr ? addr_port(sk->local_addr) : native_port;
  if (port) release_localport(port);
}

// Each packet socket put the capture hook back that it found. When an
// older one goes first, the one made right after it (the nearest newer in
// the list) found the layer's own hook and takes over what the older found,
// so that the last deletion leaves the hook from before the first socket.
void restore_capture_hook(Socket* sk) {
  Socket* newer = nullptr;
  for (Socket* s = sk_list; s && s != sk; s = s->next)
    if (s->type == SOCK_PACKET) newer = s;
  if (newer && newer->prev_capture_hook == _sock_packet_capture)
    newer->prev_capture_hook = sk->prev_capture_hook;
  _eth_capture_hook = sk->prev_capture_hook;
}

template <class R>
void free_chain(R* chain) {
  while (chain) {
    R* next = chain->next;
    chain->kind = 0;
    KIWA_FREE(chain);
    chain = next;
  }
}

void release_natives(Socket* sk, const char* file, unsigned line) {
  switch (sk->type) {
    case SOCK_DGRAM:
      release_port(sk, sk->udp->own_port);
      sock_abort(sk->udp);
      _sock_free_rcvbuf(sk->udp);
      KIWA_FREE(sk->udp);
      sk->udp = nullptr;
      break;
    case SOCK_STREAM:
      release_port(sk, sk->tcp->own_port);
      _tcp_abort(sk->tcp, file, line);
      _sock_free_rcvbuf(sk->tcp);
      KIWA_FREE(sk->tcp);
      sk->tcp = nullptr;
      if (!other_record(sk, is_listening_stream)) sock_listen_hook = nullptr;
      break;
    case SOCK_RAW:
      if (sk->family == AF_INET6) {
        free_chain(sk->raw6);
        sk->raw6 = nullptr;
        if (!other_record(sk, is_raw6)) sock_raw6_hook = nullptr;
      } else {
        free_chain(sk->raw4);
        sk->raw4 = nullptr;
        if (!other_record(sk, is_raw4)) sock_raw4_hook = nullptr;
      }
      break;
    case SOCK_PACKET:
      KIWA_FREE(sk->pkt_queue);
      sk->pkt_queue = nullptr;
      restore_capture_hook(sk);
      break;
    default:
      bsddbug_printf("\n  _sock_del_fd:%d: unknown type %d", sk->fd, sk->type);
      break;
  }
}

template <class T>
void free_owned(T*& p) {
  if (p) KIWA_FREE(p);
  p = nullptr;
}

// The last IPv6 or packet socket gone, a driver put into another receive
// mode for them goes back to normal, unless the configuration chose one or
// a joined group needs its multicast frames.
void restore_rx_mode(const Socket* sk) {
  if (!is_ip6_or_packet(sk) || other_record(sk, is_ip6_or_packet)) return;
  _sock_rx_mode_normal();
}

void unlink_record(Socket* sk) {
  for (Socket** link = &sk_list; *link; link = &(*link)->next) {
    if (*link == sk) {
      *link = sk->next;
      return;
    }
  }
}

}  // namespace

bool _sock_rx_mode_normal() {
  if (_pkt_current_rx_mode <= RXMODE_BROADCAST || _pkt_rxmode_cfg != -1) return true;
  if (_mcast_num_groups() > 0) return true;
  bool ok = pkt_set_rcv_mode(RXMODE_BROADCAST) != 0;
  if (!ok) bsddbug_printf("\n  setting normal rx-mode failed; %s", pkt_strerror(_pkt_last_error));
  _pkt_rxmode_cfg = RXMODE_BROADCAST;
  sock_ip6_enabled = 0;
  return ok;
}

Socket* _sock_del_fd(int s, const char* file, unsigned line) {
  bsddbug_printf("\n  _sock_del_fd:%d", s);
  if (s < SOCK_FD_FIRST || s >= sock_fd_limit || !sock_fd_in_use(s))
    sock_fatal("%s (%u) Fatal: socket %d not inuse\n", file, line, s);
  Socket* sk = sk_list;
  while (sk && sk->fd != s) sk = sk->next;
  if (!sk) sock_fatal("%s (%u) Fatal: socket %d not in list\n", file, line, s);
  if (sk->magic != SOCK_MAGIC)
    sock_fatal("%s (%u) fatal: socket %d (%p) overwritten\n", file, line, s, static_cast<void*>(sk));

  release_natives(sk, file, line);
  free_owned(sk->local_addr);
  free_owned(sk->remote_addr);
  free_owned(sk->ip_opts);
  free_owned(sk->user_pool);
  restore_rx_mode(sk);

  Socket* next = sk->next;
  unlink_record(sk);
  sk->magic = 0;
  KIWA_FREE(sk);
  if (!sk_list) {
    sock_hook = nullptr;
    sock_hook_unreachable = nullptr;
  }
  _sock_free_fd(s);
  return next;
}

// --- Critical section -------------------------------------------------------------

void _sock_enter_crit() {
  if (sock_crit_level < INT_MAX) ++sock_crit_level;
}

void _sock_leave_crit() {
  if (sock_crit_level > 0 && --sock_crit_level == 0) _sock_daemon();
}

// --- The daemon ---------------------------------------------------------------------

void _sock_stream_state(Socket* sk) {
  _tcp_Socket* t = sk->tcp;
  switch (t->state) {
    case RESOLVE:
    case SYNSENT:
      sk->state_bits |= SS_CONNECTING;
      break;
    case ESTAB:
      sk->state_bits |= SS_CONNECTED;
      sk->state_bits &= ~(SS_CONNECTING | SS_CLOSED);
      break;
    case TIMEWT:
    case CLOSED:
      sk->state_bits &= ~(SS_CONNECTED | SS_CONNECTING);
      free_owned(sk->ip_opts);
      if (sk->close_time && (sk->state_bits & SS_NO_RECV)) sock_fastread(t, nullptr, -1);
      break;
    default:
      break;
  }
}

namespace {

void keepalive_step(Socket* sk) {
  _tcp_Socket* t = sk->tcp;
  if (!sk->keepalive_at) {
    if (tcp_keepalive_time) sk->keepalive_at = timer_set(uint32_t(tcp_keepalive_time) * 1000u);
  } else if (t->local_flags & SOCK_LF_KEEPALIVE_SEEN) {
    sk->keepalive_at = 0;
  } else if (timer_expired(sk->keepalive_at)) {
    _tcp_keepalive(t);
    bsddbug_printf("\n  sock_keepalive:%d", sk->fd);
    sk->keepalive_at = 0;
  }
}

// A closed socket whose connection is over goes once its linger time
// since the close has passed.
Socket* stream_step(Socket* sk, Socket* next) {
  _tcp_Socket* t = sk->tcp;
  if (sk->sock_opts & SO_KEEPALIVE) keepalive_step(sk);
  _sock_stream_state(sk);
  if (!(sk->state_bits & (SS_CLOSED | SS_NO_SEND)) || t->proto_kind != 0) return next;
  if (t->rx_len <= 0) _sock_free_rcvbuf(t);
  if (sk->close_time && sock_seconds_now() - sk->close_time >= sk->linger_s && t->state == CLOSED) {
    bsddbug_printf("\n  tcp_sock_daemon del:%d, lport %d", sk->fd, t->own_port);
    return SOCK_DEL_FD(sk->fd);
  }
  return next;
}

// A datagram socket goes once the program has closed it and nothing is
// left to read. Sockets a refusal or a send only marked are still the
// program's: their numbers must not be handed out again under it.
Socket* dgram_step(Socket* sk, Socket* next) {
  if (!(sk->state_bits & SS_CLOSED)) return next;
  if (sk->udp->rx_len > 0 && sk->udp->proto_kind != 0) return next;
  bsddbug_printf("\n  udp_sock_daemon del:%d", sk->fd);
  return SOCK_DEL_FD(sk->fd);
}

}  // namespace

void _sock_daemon() {
  if (sock_crit_level) return;
  Socket* next;
  for (Socket* sk = sk_list; sk; sk = next) {
    next = sk->next;
    if (!sock_fd_in_use(sk->fd) || !sk->local_addr) continue;
    if (sk->type == SOCK_STREAM && sk->tcp)
      next = stream_step(sk, next);
    else if (sk->type == SOCK_DGRAM && sk->udp)
      next = dgram_step(sk, next);
  }
}

// --- The report at exit -------------------------------------------------------------

namespace {

const char* report_type(const Socket* sk) {
  switch (sk->type) {
    case SOCK_STREAM: return "TCP";
    case SOCK_DGRAM: return "UDP";
    case SOCK_RAW: return sk->family == AF_INET6 ? "Raw6" : "Raw";
    case SOCK_PACKET: return "Packet";
    default: return "<?>";
  }
}

const void* native_object(const Socket* sk) {
  switch (sk->type) {
    case SOCK_STREAM: return sk->tcp;
    case SOCK_DGRAM: return sk->udp;
    case SOCK_RAW: return sk->family == AF_INET6 ? static_cast<const void*>(sk->raw6) : sk->raw4;
    case SOCK_PACKET: return sk->pkt_queue;
    default: return nullptr;
  }
}

}  // namespace

void sock_fortify_exit() {
  if (!bsddbug_active()) return;
  for (const Socket* sk = sk_list; sk; sk = sk->next) {
    if (sk->magic != SOCK_MAGIC || sk->fd < SOCK_FD_FIRST || sk->fd >= sock_fd_limit) {
      bsddbug_printf("\nsk_list munged; sock->fd = %d", sk->fd);
      return;
    }
    bsddbug_printf("\n%2d: inuse %d, type %s, kiwa-sock %08lX", sk->fd, sock_fd_in_use(sk->fd) ? 1 : 0,
                   report_type(sk), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(native_object(sk))));
    if (!sk->tcp) continue;
    const char* how = (sk->state_bits & SS_CLOSED) ? " (closed" : (sk->state_bits & SS_LISTENING) ? " (listening" : " (aborted?";
    bsddbug_printf("%s, %s)", how, tcp_state_name(sk->tcp->state));
  }
  bsddbug_printf(" \n");
  fortify_output_statistics(KIWA_SOURCE, __LINE__);
  fortify_leave_scope(KIWA_SOURCE, __LINE__);
}

}  // namespace kiwa
