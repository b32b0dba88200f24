// The connect module: a socket gets its peer. A STREAM socket opens its TCP
// connection and waits for it, or (non-blocking) answers at once and tells
// the progress at the next calls; a DGRAM socket opens its native UDP
// socket towards the peer; a RAW socket only notes it.
#include "bsd/connect.h"

#include <cstring>

#include "bsd/signal.h"
#include "core/errtext.h"
#include "core/fortify.h"
#include "core/hostid.h"
#include "diag/bsddbug.h"
#include "diag/pcstat.h"
#include "transport/pctcp.h"
#include "transport/ports.h"

namespace kiwa {

namespace {

constexpr int SIN_LEN = sizeof(sockaddr_in);
constexpr int SIN6_LEN = sizeof(sockaddr_in6);

// The caller's address may sit anywhere in its memory: read, not cast.
uint16_t family_of(const sockaddr* a) {
  uint16_t f;
  std::memcpy(&f, a, sizeof f);
  return f;
}

// The association ends; the native socket's receive buffer goes back with
// the data in it, and the next connect gives a fresh one. A socket the
// program closed stays closed, so that the daemon still deletes it.
void dissolve(Socket* sk) {
  sk->state_bits &= ~SS_NO_SEND;
  sk->udp->rx_len = 0;
  _sock_free_rcvbuf(sk->udp);
  if (sk->remote_addr) KIWA_FREE(sk->remote_addr);
  sk->remote_addr = nullptr;
}

int check_fail(const char* trace, int err) {
  bsddbug_printf("%s", trace);
  return sock_fail(err);
}

}  // namespace

int _sock_check_addr(Socket* sk, const sockaddr* addr, int len) {
  int needed = sk->family == AF_INET6 ? SIN6_LEN : SIN_LEN;
  if (!addr || len < needed) return check_fail(", EINVAL", E_INVAL);
  if (sk->type == SOCK_PACKET) return check_fail(", SOCK_PACKET, EAFNOSUPPORT", E_AFNOSUPPORT);
  // Nothing is read from an address that does not lie wholly in memory.
  if (!is_valid_address(addr, size_t(len))) {
    bsddbug_printf(", EFAULT (buf %08lXh, len %d)",
                   static_cast<unsigned long>(reinterpret_cast<uintptr_t>(addr)), len);
    return sock_fail(E_FAULT);
  }
  int family = family_of(addr);
  if (family == AF_UNSPEC && sk->type == SOCK_DGRAM) {
    dissolve(sk);
    return check_fail(", AF_UNSPEC, EAFNOSUPPORT", E_AFNOSUPPORT);
  }
  if (family != sk->family) return check_fail(", different families", E_AFNOSUPPORT);
  return 0;
}

namespace {

sockaddr_in in4_of(const sockaddr* a) {
  sockaddr_in in;
  std::memcpy(&in, a, sizeof in);
  return in;
}

sockaddr_in6 in6_of(const sockaddr* a) {
  sockaddr_in6 in;
  std::memcpy(&in, a, sizeof in);
  return in;
}

bool multicast_peer(const Socket* sk, const sockaddr* addr) {
  if (sk->family == AF_INET6) return in6_of(addr).sin6_addr.s6_addr[0] == 0xFF;
  return (ntohl(in4_of(addr).sin_addr.s_addr) >> 28) == 0xE;
}

// The socket's own copy of an address: family, port and address only.
sockaddr* copy_address(int family, uint16_t port_net, const void* address) {
  if (family == AF_INET6) {
    auto* a = static_cast<sockaddr_in6*>(SOCK_CALLOC(sizeof(sockaddr_in6)));
    a->sin6_family = uint16_t(family);
    a->sin6_port = port_net;
    std::memcpy(&a->sin6_addr, address, sizeof a->sin6_addr);
    return reinterpret_cast<sockaddr*>(a);
  }
  auto* a = static_cast<sockaddr_in*>(SOCK_CALLOC(sizeof(sockaddr_in)));
  a->sin_family = uint16_t(family);
  a->sin_port = port_net;
  std::memcpy(&a->sin_addr, address, sizeof a->sin_addr);
  return reinterpret_cast<sockaddr*>(a);
}

sockaddr* peer_copy(const Socket* sk, const sockaddr* addr) {
  if (sk->family == AF_INET6) {
    sockaddr_in6 in = in6_of(addr);
    return copy_address(AF_INET6, in.sin6_port, &in.sin6_addr);
  }
  sockaddr_in in = in4_of(addr);
  return copy_address(sk->family, in.sin_port, &in.sin_addr);
}

void auto_bind(Socket* sk) {
  bsddbug_printf(", auto-binding");
  uint16_t port = htons(find_free_localport(0, 1));
  if (sk->family == AF_INET6) {
    sk->local_addr = copy_address(AF_INET6, port, my_ip6_addr);
  } else {
    uint32_t own = htonl(my_ip_addr);
    sk->local_addr = copy_address(sk->family, port, &own);
  }
}

uint16_t port_of(const sockaddr* a) { return reinterpret_cast<const sockaddr_in*>(a)->sin_port; }
uint32_t ip4_of(const sockaddr* a) { return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr; }
const uint8_t* ip6_of(const sockaddr* a) { return reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr.s6_addr; }

bool deadline_passed(ms_timeout t) { return t && timer_expired(t); }

bool opening(const _tcp_Socket* t) {
  return t->state == RESOLVE || t->state == SYNSENT || t->state == SYNREC;
}

struct outcome {
  int result;
  int err;
};
outcome ok() { return {0, 0}; }
outcome failed(int err) { return {-1, err}; }
outcome traced(const char* text, int err) {
  bsddbug_printf("%s", text);
  return failed(err);
}

// A non-blocking STREAM socket asks again how its connect is getting on.
outcome connect_progress(Socket* sk) {
  // select may have seen the connection up before the daemon's next pass.
  _sock_stream_state(sk);
  if (sk->state_bits & SS_CONNECTED) {
    bsddbug_printf(", connected!");
    sk->pending_errno = 0;
    return ok();
  }
  _tcp_Socket* t = sk->tcp;
  // The layer's deadline governs the open from now on. Only the open's
  // time-out goes: in TIMEWT the same timer ends the connection.
  if (opening(t)) t->timeout = 0;
  if ((sk->state_bits & (SS_ERROR_RECVD | SS_CLOSED)) || t->state == CLOSED) {
    int pending = sk->pending_errno;
    if (pending != 0 && pending != E_ALREADY) {
      bsddbug_printf(", %s", stack_errno_name(pending));
      return failed(pending);
    }
    if (deadline_passed(sk->connect_deadline)) {
      sk->state_bits &= ~SS_CONNECTING;
      const char* why = sock_error_text(t);
      bsddbug_printf(", ETIMEDOUT (%s)", why ? why : "");
      sk->pending_errno = E_TIMEDOUT;
      return failed(E_TIMEDOUT);
    }
    bsddbug_printf(", ECONNREFUSED");
    sk->pending_errno = E_CONNREFUSED;
    return failed(E_CONNREFUSED);
  }
  if (sk->state_bits & SS_CONNECTING) {
    bsddbug_printf(", EALREADY");
    sk->pending_errno = E_ALREADY;
    return failed(E_ALREADY);
  }
  sock_fatal("%s (%d) Fatal: Unhandled non-block event\n", KIWA_SOURCE, __LINE__);
}

int eintr_hook(sock_header*) { return _sock_eintr_check(); }

outcome open_failed(const sock_header* native) {
  const char* why = sock_error_text(native);
  bsddbug_printf(", %s", why ? why : "");
  return failed(stack_errno);
}

outcome wait_for_stream(Socket* sk, ms_timeout deadline) {
  _tcp_Socket* t = sk->tcp;
  int r = sock_wait_for_open(t, int(sk->wait_s), eintr_hook, nullptr);
  if (sk->pending_errno == E_HOSTUNREACH) {
    const char* why = sock_error_text(t);
    bsddbug_printf(", %s", why ? why : "no route");
    return failed(E_HOSTUNREACH);
  }
  if (sk->state_bits & SS_ERROR_RECVD) {
    sk->state_bits &= ~SS_CONNECTING;
    return traced(", ECONNREFUSED", E_CONNREFUSED);
  }
  if (r == 0) {
    sk->state_bits &= ~(SS_CREATED | SS_CONNECTING);
    sk->state_bits |= SS_CONNECTED;
    return ok();
  }
  sk->state_bits &= ~SS_CONNECTING;
  if (_sock_sig_caught()) return failed(E_INTR);
  if (deadline_passed(deadline)) return traced(", ETIMEDOUT", E_TIMEDOUT);
  return traced(", ECONNRESET", E_CONNRESET);
}

bool open_stream(Socket* sk) {
  if (sk->family == AF_INET6)
    return _TCP6_open(sk, ip6_of(sk->remote_addr), port_of(sk->local_addr), port_of(sk->remote_addr));
  return _sock_tcp_open(sk, ip4_of(sk->remote_addr), port_of(sk->local_addr), port_of(sk->remote_addr));
}

outcome connect_stream(Socket* sk) {
  if (!open_stream(sk)) return open_failed(sk->tcp);
  sk->tcp->local_flags |= SOCK_LF_NO_INACTIVITY;
  sk->state_bits |= SS_CONNECTING;
  ms_timeout deadline = sk->wait_s ? timer_set(sk->wait_s * 1000u) : 0;
  if (sk->state_bits & SS_NONBLOCK) {
    sk->pending_errno = E_ALREADY;
    sk->connect_deadline = deadline;
    return traced(", EINPROGRESS", E_INPROGRESS);
  }
  return wait_for_stream(sk, deadline);
}

bool open_dgram(Socket* sk) {
  if (sk->family == AF_INET6)
    return _sock_udp6_open(sk);
  return _sock_udp_open(sk, ip4_of(sk->remote_addr), port_of(sk->local_addr), port_of(sk->remote_addr));
}

outcome connect_dgram(Socket* sk) {
  if (!open_dgram(sk)) {
    if (sk->family == AF_INET6) {
      ++ip6_counters.noroute;
      return traced(", no route (udp6)", E_HOSTUNREACH);
    }
    return open_failed(sk->udp);
  }
  // The open starts the native socket afresh: one that received into its
  // own pool goes on doing so.
  if ((sk->state_bits & SS_USER_BUF) && sk->user_pool)
    sock_recv_init(sk->udp, sk->user_pool, sk->user_pool_len);
  sk->state_bits &= ~SS_CREATED;
  sk->state_bits |= SS_CONNECTED;
  return ok();
}

outcome connect_by_type(Socket* sk) {
  switch (sk->type) {
    case SOCK_STREAM: return connect_stream(sk);
    case SOCK_DGRAM: return connect_dgram(sk);
    case SOCK_RAW:
      sk->state_bits |= SS_CONNECTED;
      return ok();
    default: return failed(E_PROTONOSUPPORT);
  }
}

// A non-blocking connect not yet reported done: EALREADY was its last
// answer (select turns it into EISCONN once the connection is up).
bool progress_unreported(const Socket* sk) {
  return (sk->state_bits & SS_NONBLOCK) && sk->remote_addr &&
         (sk->pending_errno == E_ALREADY || sk->pending_errno == E_ISCONN);
}

// A STREAM socket may connect only once, to a unicast peer. The connect
// that finds a non-blocking connection up answers 0 once, so the program
// learns of it; only connects after that are refused.
int stream_refuses(const Socket* sk, const sockaddr* name) {
  if ((sk->state_bits & SS_CONNECTED) && !progress_unreported(sk)) return check_fail(", EISCONN", E_ISCONN);
  if (sk->sock_opts & SO_ACCEPTCONN) return check_fail(", EOPNOTSUPP (listen sock)", E_OPNOTSUPP);
  if (multicast_peer(sk, name)) return check_fail(", EINVAL (mcast)", E_INVAL);
  return 0;
}

}  // namespace

int connect(int s, const sockaddr* name, int namelen) {
  Socket* sk = _sock_lookup(s, "connect");
  if (!sk) return -1;
  if (_sock_check_addr(sk, name, namelen) < 0) return -1;
  if (sk->type == SOCK_STREAM && stream_refuses(sk, name) < 0) return -1;
  if (sk->remote_addr) {
    if (sk->type == SOCK_STREAM && (sk->state_bits & SS_NONBLOCK)) {
      outcome o = connect_progress(sk);
      return o.result < 0 ? sock_fail(o.err) : o.result;
    }
    return check_fail(", connect already done!", E_ISCONN);
  }

  sk->remote_addr = peer_copy(sk, name);
  if (!sk->local_addr) auto_bind(sk);
  bsddbug_printf(", src/dest ports: %u/%u", unsigned(ntohs(port_of(sk->local_addr))),
                 unsigned(ntohs(port_of(sk->remote_addr))));

  _sock_enter_crit();
  _sock_sig_enter();
  outcome o = connect_by_type(sk);
  // Leaving may run the daemon: the record is not touched after it.
  _sock_sig_leave();
  _sock_leave_crit();
  return o.result < 0 ? sock_fail(o.err) : o.result;
}

}  // namespace kiwa
