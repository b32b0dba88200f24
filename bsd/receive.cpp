// The receive module: read_s, recv, recvfrom, readv_s and recvmsg on one
// core, and the reading of the frames a packet socket's ring holds.
#include "bsd/receive.h"

#include <cstring>

#include "bsd/signal.h"
#include "core/bounded.h"
#include "core/fortify.h"
#include "core/netaddr.h"
#include "diag/bsddbug.h"
#include "diag/pcstat.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "net/ip6_in.h"
#include "transport/pcbuf.h"
#include "transport/pctcp.h"

namespace kiwa {

namespace {

// A pass that found nothing: the call gives up (-1 with the error) on a
// non-blocking socket, at its deadline or on a caught signal; else the time
// slice goes to others and the next pass polls again (0).
int nothing_yet(const Socket* sk, ms_timeout deadline, sock_yield_fn yield) {
  if (sk->state_bits & SS_NONBLOCK) return sock_fail_traced(", EWOULDBLOCK", E_WOULDBLOCK);
  if (deadline && timer_expired(deadline)) return sock_fail_traced(", ETIMEDOUT", E_TIMEDOUT);
  if (_sock_sig_caught()) return sock_fail_traced(", EINTR", E_INTR);
  if (yield)
    yield();
  else
    idle_yield();
  return 0;
}

ms_timeout deadline_of(uint32_t seconds) { return seconds ? timer_set(seconds * 1000u) : 0; }

void trace_remote(const char* what, uint32_t ip_net, uint16_t port_net) {
  char text[20];
  bsddbug_printf(", %s: %s (%u)", what, ip4_to_text(text, ntohl(ip_net)), unsigned(ntohs(port_net)));
}

// --- STREAM ------------------------------------------------------------------------

// The bytes a connection holds for the program, also once its native
// socket has closed (a reset after the peer's FIN keeps them).
int stream_waiting(const _tcp_Socket* t) { return t->rx_len > 0 ? t->rx_len : 0; }

int stream_peek(_tcp_Socket* t, uint8_t* buf, int len) {
  if (is_tcp(t)) return sock_peek(t, buf, uint32_t(len));
  int n = stream_waiting(t) < len ? stream_waiting(t) : len;
  if (n > 0) std::memcpy(buf, t->rx_data, size_t(n));
  return n;
}

int stream_read(Socket* sk, uint8_t* buf, int len, int flags, bool ended, sockaddr* from,
                int* fromlen) {
  _tcp_Socket* t = sk->tcp;
  int n;
  if (flags & MSG_PEEK)
    n = stream_peek(t, buf, len);
  else if ((flags & MSG_WAITALL) && is_tcp(t) && !(sk->state_bits & SS_NONBLOCK))
    n = sock_read(t, buf, len);   // a non-blocking socket takes what is there
  else
    n = sock_fastread(t, buf, len);
  if (n > 0) {
    int size = sk->family == AF_INET6 ? int(sizeof(sockaddr_in6)) : int(sizeof(sockaddr_in));
    if (from && sk->remote_addr) std::memcpy(from, sk->remote_addr, size_t(size));
    if (fromlen) std::memcpy(fromlen, &size, sizeof size);
    sk->keepalive_at = 0;
    return n;
  }
  if (n == 0 || ended) return 0;
  bsddbug_printf(", EIO");
  set_stack_errno(E_IO);
  return n;
}

int stream_receive(Socket* sk, uint8_t* buf, int len, int flags, sockaddr* from, int* fromlen) {
  if (!from && !sk->local_addr) return sock_fail_traced(", no local_addr", E_NOTCONN);
  if (flags & MSG_OOB) return sock_fail_traced(", no OOB-data", E_WOULDBLOCK);
  ms_timeout deadline = cfg_inactive ? deadline_of(sk->wait_s) : 0;
  _tcp_Socket* t = sk->tcp;
  const bool listening = sk->sock_opts & SO_ACCEPTCONN;
  for (;;) {
    bool open = tcp_tick(t) != 0;
    tcp_Retransmitter(1);
    if (sk->state_bits & SS_CLOSED) return stream_read(sk, buf, len, flags, true, from, fromlen);
    int waiting = stream_waiting(t);
    if (!listening && (t->local_flags & SOCK_LF_FIN_RECEIVED) && waiting == 0) {
      sk->state_bits = (sk->state_bits | SS_CLOSED) & ~SS_CONNECTED;
      bsddbug_printf(", got FIN");
      return stream_read(sk, buf, len, flags, true, from, fromlen);
    }
    // What arrived before the connection went is read before its end is
    // told: the end can wait, the data cannot come again.
    if (waiting > int(sk->recv_low_water) || (!open && waiting > 0))
      return stream_read(sk, buf, len, flags, false, from, fromlen);
    if (!listening && !open) {
      sk->state_bits = (sk->state_bits | SS_CLOSED | SS_NO_RECV) & ~SS_CONNECTED;
      return sock_fail_traced(", EPIPE", E_PIPE);
    }
    if (sk->state_bits & SS_ERROR_RECVD) return sock_fail_traced(", ECONNREFUSED (2)", E_CONNREFUSED);
    if (nothing_yet(sk, deadline, t->yield_fn) < 0) return -1;
  }
}

// --- DGRAM -------------------------------------------------------------------------

// The sender of a datagram, in the socket's form of address; a connected
// socket's peer follows it.
void report_sender(Socket* sk, const _udp_Socket* u, sockaddr* from, int* fromlen, const char* what) {
  const uint16_t port = htons(u->peer_port);
  if (sk->family == AF_INET6) {
    _sock_fill_sin6(from, fromlen, u->peer_ip6, port);
    if (sk->remote_addr) {
      auto* r = reinterpret_cast<sockaddr_in6*>(sk->remote_addr);
      std::memcpy(r->sin6_addr.s6_addr, u->peer_ip6, sizeof r->sin6_addr.s6_addr);
      r->sin6_port = port;
    }
    bsddbug_printf(", %s: %s (%u)", what, ip6_to_text(u->peer_ip6), unsigned(u->peer_port));
    return;
  }
  const uint32_t ip = htonl(u->peer_ip);
  _sock_fill_sin(from, fromlen, ip, port);
  if (sk->remote_addr) {
    auto* r = reinterpret_cast<sockaddr_in*>(sk->remote_addr);
    r->sin_addr.s_addr = ip;
    r->sin_port = port;
  }
  trace_remote(what, ip, port);
}

// One datagram a receive: what did not fit the caller's buffer is dropped
// and counted, never taken for the next datagram.
int dgram_read(Socket* sk, uint8_t* buf, int len, int flags, sockaddr* from, int* fromlen) {
  _udp_Socket* u = sk->udp;
  bool peek = flags & MSG_PEEK;
  int n = peek ? sock_peek(u, buf, uint32_t(len)) : sock_fastread(u, buf, len);
  if (!peek && u->rx_len > 0) {
    u->rx_len = 0;
    ++udp_counters.fullsock;
  }
  if (n <= 0) return n;
  report_sender(sk, u, from, fromlen, "2: remote");
  return n;
}

// The oldest datagram of the program's own area, with its sender; nothing
// there (or a record not in the mode) goes on to the checks for no data.
constexpr int NOTHING_IN_AREA = -2;

int user_area_read(Socket* sk, uint8_t* buf, int len, int flags, sockaddr* from, int* fromlen) {
  stack_errno = 0;
  uint8_t src[16] = {};
  uint16_t port = 0;
  int n = sock_recv_from(sk->udp, src, &port, buf, uint32_t(len), (flags & MSG_PEEK) ? 1 : 0);
  const bool six = sk->family == AF_INET6;
  const bool no_source = six ? ip6_is_unspecified(src) : get_mem32(src) == 0;
  if (n == 0 || (n < 0 && stack_errno == E_BADF) || no_source) return NOTHING_IN_AREA;
  if (six) {
    _sock_fill_sin6(from, fromlen, src, port);
    bsddbug_printf(", 1: remote: %s (%u)", ip6_to_text(src), unsigned(ntohs(port)));
  } else {
    _sock_fill_sin(from, fromlen, get_mem32(src), port);
    trace_remote("1: remote", get_mem32(src), port);
  }
  return n < 0 ? 0 : n;
}

int dgram_receive(Socket* sk, uint8_t* buf, int len, int flags, sockaddr* from, int* fromlen) {
  ms_timeout deadline = deadline_of(sk->wait_s);
  _udp_Socket* u = sk->udp;
  for (;;) {
    bool open = tcp_tick(u) != 0;
    if (sk->pending_errno == E_CONNREFUSED || (u->local_flags & SOCK_LF_GAVE_UP)) {
      sk->state_bits |= SS_NO_SEND | SS_NO_RECV;
      return sock_fail_traced(", ECONNREFUSED", E_CONNREFUSED);
    }
    if (!open) {
      // A socket never aimed anywhere has not ended: it may still send.
      if (sk->local_addr) sk->state_bits |= SS_NO_SEND | SS_NO_RECV;
      return sock_fail_traced(", EPIPE", E_PIPE);
    }
    tcp_Retransmitter(1);
    if (sk->state_bits & SS_USER_BUF) {
      int n = user_area_read(sk, buf, len, flags, from, fromlen);
      if (n != NOTHING_IN_AREA) return n;
    } else if (u->rx_len > int(sk->recv_low_water)) {
      return dgram_read(sk, buf, len, flags, from, fromlen);
    }
    if (sk->state_bits & SS_ERROR_RECVD) return sock_fail_traced(", ECONNREFUSED (2)", E_CONNREFUSED);
    if (nothing_yet(sk, deadline, nullptr) < 0) return -1;
  }
}

// --- RAW ---------------------------------------------------------------------------

// What differs between the raw families: the fixed header, the length
// field that tells how much follows it, and the sender's address form.
struct raw4_family {
  using record = raw_ip4_record;
  static constexpr unsigned header = 20;
  static constexpr unsigned room = RAW_IP4_RECORD_ROOM;
  static record* chain(const Socket* sk) { return sk->raw4; }
  static record* oldest(record* chain) { return raw_ip4_oldest(chain); }
  static unsigned total(const record* r) { return get_be16(r->ip + 2); }
  static void sender(const record* r, sockaddr* from, int* fromlen) {
    const uint32_t src = get_mem32(r->ip + 12);
    _sock_fill_sin(from, fromlen, src, 0);
    char text[20];
    bsddbug_printf(", remote: %s", ip4_to_text(text, ntohl(src)));
  }
};

struct raw6_family {
  using record = raw_ip6_record;
  static constexpr unsigned header = 40;
  static constexpr unsigned room = RAW_IP6_RECORD_ROOM;
  static record* chain(const Socket* sk) { return sk->raw6; }
  static record* oldest(record* chain) { return raw_ip6_oldest(chain); }
  static unsigned total(const record* r) { return header + get_be16(r->ip + 4); }
  static void sender(const record* r, sockaddr* from, int* fromlen) {
    _sock_fill_sin6(from, fromlen, r->ip + 8, 0);
    bsddbug_printf(", remote: %s", ip6_to_text(r->ip + 8));
  }
};

template <class F>
int raw_copy(typename F::record* r, unsigned total, uint8_t* buf, int len, int flags,
             sockaddr* from, int* fromlen) {
  // Never more than the record holds, whatever its header says.
  if (total > F::room) total = F::room;
  unsigned n = total < unsigned(len) ? total : unsigned(len);
  std::memcpy(buf, r->ip, F::header);
  if (n > F::header) std::memcpy(buf + F::header, r->data, n - F::header);
  if (!(flags & MSG_PEEK)) r->in_use = 0;
  F::sender(r, from, fromlen);
  return int(n);
}

template <class F>
int raw_wait(Socket* sk, uint8_t* buf, int len, int flags, sockaddr* from, int* fromlen) {
  if (len < int(F::header)) return sock_fail_traced("EINVAL", E_INVAL);
  ms_timeout deadline = deadline_of(sk->wait_s);
  for (bool first = true;; first = false) {
    if (!first) {
      tcp_tick(nullptr);
      tcp_Retransmitter(1);
    }
    typename F::record* r = F::oldest(F::chain(sk));
    unsigned total = r ? F::total(r) : 0;
    if (r && total < F::header) {
      r->in_use = 0;   // no datagram is shorter than its header: nothing to give
      continue;
    }
    if (r && total >= F::header + sk->recv_low_water)
      return raw_copy<F>(r, total, buf, len, flags, from, fromlen);
    if (nothing_yet(sk, deadline, nullptr) < 0) return -1;
  }
}

int raw_receive(Socket* sk, uint8_t* buf, int len, int flags, sockaddr* from, int* fromlen) {
  if (sk->family == AF_INET6) return raw_wait<raw6_family>(sk, buf, len, flags, from, fromlen);
  return raw_wait<raw4_family>(sk, buf, len, flags, from, fromlen);
}

// --- The core ------------------------------------------------------------------------

int by_type(Socket* sk, uint8_t* buf, int len, int flags, sockaddr* from, int* fromlen) {
  switch (sk->type) {
    case SOCK_STREAM: return stream_receive(sk, buf, len, flags, from, fromlen);
    case SOCK_DGRAM: return dgram_receive(sk, buf, len, flags, from, fromlen);
    case SOCK_RAW: return raw_receive(sk, buf, len, flags, from, fromlen);
    default: return _sock_packet_recv(sk, buf, len, from, fromlen, flags & MSG_PEEK);
  }
}

// The caller's address buffer and its length: both must lie in memory and
// hold the socket's form of address.
int check_from(const Socket* sk, const sockaddr* from, const int* fromlen) {
  if (!fromlen) return 0;
  if (!is_valid_address(fromlen, sizeof *fromlen)) return sock_fault(fromlen, long(sizeof *fromlen));
  if (!from) return 0;
  int have;
  std::memcpy(&have, fromlen, sizeof have);
  int need = _sock_addr_len(sk);
  if (have < need) {
    bsddbug_printf(", EADDRNOTAVAIL (fromlen = %d, sa_len = %d)", have, need);
    return sock_fail(E_ADDRNOTAVAIL);
  }
  if (!is_valid_address(from, size_t(need))) return sock_fault(from, need);
  return 0;
}

// What makes a receive fail before it looks for data.
int refused(const Socket* sk, int flags) {
  if (sk->state_bits & SS_ERROR_RECVD)
    return sk->pending_errno == E_CONNRESET ? sock_fail_traced(", ECONNRESET", E_CONNRESET)
                                            : sock_fail_traced(", ECONNREFUSED (1)", E_CONNREFUSED);
  if (sk->state_bits & SS_NO_RECV) return sock_fail_traced(", EPIPE (can't recv more)", E_PIPE);
  if ((flags & MSG_PEEK) && (flags & MSG_WAITALL))
    return sock_fail_traced(", invalid PEEK+WAITALL flags", E_INVAL);
  if (sk->type != SOCK_STREAM && sk->type != SOCK_DGRAM && sk->type != SOCK_RAW &&
      sk->type != SOCK_PACKET)
    return sock_fail_traced(", EPROTONOSUPPORT", E_PROTONOSUPPORT);
  return 0;
}

}  // namespace

void _sock_fill_sin(sockaddr* addr, int* len, uint32_t ip, uint16_t port) {
  constexpr int size = sizeof(sockaddr_in);
  if (addr && len) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = port;
    a.sin_addr.s_addr = ip;
    std::memcpy(addr, &a, size);
  }
  if (len) std::memcpy(len, &size, sizeof size);
}

void _sock_fill_sin6(sockaddr* addr, int* len, const uint8_t ip6[16], uint16_t port) {
  constexpr int size = sizeof(sockaddr_in6);
  if (addr && len) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = port;
    std::memcpy(a.sin6_addr.s6_addr, ip6, sizeof a.sin6_addr.s6_addr);
    std::memcpy(addr, &a, size);
  }
  if (len) std::memcpy(len, &size, sizeof size);
}

int _sock_receive(const char* label, int s, void* buf, int len, int flags, sockaddr* from,
                  int* fromlen) {
  Socket* sk = _sock_find_fd(s);
  if (label) bsddbug_printf("\n%s:%d", label, s);
  if (!sk) return _sock_not_socket(s);
  if (len < 0) {
    bsddbug_printf(", EINVAL (len %d)", len);
    return sock_fail(E_INVAL);
  }
  if (!is_valid_address(buf, size_t(len))) return sock_fault(buf, len);
  if (check_from(sk, from, fromlen) < 0 || refused(sk, flags) < 0) return -1;

  _sock_sig_enter();
  int n = by_type(sk, static_cast<uint8_t*>(buf), len, flags, from, fromlen);
  bsddbug_printf(", len=%d", n);
  _sock_sig_leave();
  return n;
}

int read_s(int s, void* buf, int len) { return _sock_receive("read_s", s, buf, len, 0, nullptr, nullptr); }

int recv(int s, void* buf, int len, int flags) {
  return _sock_receive("recv", s, buf, len, flags, nullptr, nullptr);
}

int recvfrom(int s, void* buf, int len, int flags, sockaddr* from, int* fromlen) {
  return _sock_receive("recvfrom", s, buf, len, flags, from, fromlen);
}

// --- Vector calls ------------------------------------------------------------------

namespace {

// The most one receive gives: a raw datagram with its header. A stream
// gives what it has, up to that.
constexpr uint32_t VECTOR_ROOM = RAW_IP4_RECORD_ROOM;

void scatter(const iovec* v, int count, const uint8_t* from, int n) {
  for (int i = 0; i < count && n > 0; ++i) {
    int piece = v[i].iov_len < uint32_t(n) ? int(v[i].iov_len) : n;
    if (piece > 0) std::memcpy(v[i].iov_base, from, size_t(piece));
    from += piece;
    n -= piece;
  }
}

// One receive, its bytes spread over the elements in order: a datagram
// stays one datagram, and a stream read gives what is there at once.
int vector_receive(int s, const iovec* v, int count, int flags, sockaddr* name, int* namelen) {
  int64_t total = sock_vector_total(v, count, ", EFAULT (iovec[%d] = %p/%u)");
  if (total < 0) return -1;
  if (!_sock_find_fd(s)) return _sock_not_socket(s);
  if (total == 0) return 0;
  if (count == 1) {
    int n = _sock_receive(nullptr, s, v[0].iov_base, int(total < VECTOR_ROOM ? total : VECTOR_ROOM),
                          flags, name, namelen);
    bsddbug_printf(", total %d", n);
    return n;
  }
  int want = int(total < VECTOR_ROOM ? total : VECTOR_ROOM);
  auto* gather = static_cast<uint8_t*>(KIWA_MALLOC(size_t(want)));
  if (!gather) return sock_fail_traced(", ENOMEM", E_NOMEM);
  int n = _sock_receive(nullptr, s, gather, want, flags, name, namelen);
  if (n > 0) scatter(v, count, gather, n);
  KIWA_FREE(gather);
  bsddbug_printf(", total %d", n);
  return n;
}

}  // namespace

int readv_s(int s, const iovec* vector, int count) {
  bsddbug_printf("\nreadv_s:%d, iovecs=%lu", s, static_cast<unsigned long>(count));
  return vector_receive(s, vector, count, 0, nullptr, nullptr);
}

int recvmsg(int s, msghdr* msg, int flags) {
  if (!is_valid_address(msg, sizeof *msg)) {
    bsddbug_printf("\nrecvmsg:%d", s);
    return sock_fault(msg, long(sizeof *msg));
  }
  bsddbug_printf("\nrecvmsg:%d, iovecs=%d", s, msg->msg_iovlen);
  if (!msg->msg_iov) return sock_fail_traced(", EFAULT", E_FAULT);
  auto* name = static_cast<sockaddr*>(msg->msg_name);
  return vector_receive(s, msg->msg_iov, msg->msg_iovlen, flags, name, name ? &msg->msg_namelen : nullptr);
}

// --- Packet sockets ------------------------------------------------------------------

namespace {

// Where the destination address starts in a frame, by class; -1 where the
// frame has none to compare.
int destination_at() {
  if (_pkt_is_serial) return -1;
  switch (_pktdevclass) {
    case PDCLASS_ETHER: return 0;
    case PDCLASS_TOKEN:
    case PDCLASS_TOKEN_ALT: return 2;
    case PDCLASS_FDDI: return 1;
    default: return -1;
  }
}

uint8_t packet_type(bounded_reader frame) {
  int at = destination_at();
  if (at < 0 || !frame.has(size_t(at), 6)) return 0;
  const uint8_t* dst = frame.data() + at;
  if (std::memcmp(dst, _eth_own_mac, 6) == 0) return 0;
  if (std::memcmp(dst, _eth_broadcast_mac, 6) == 0) return 1;
  return (dst[0] & 1) ? 2 : 3;
}

void fill_link_address(sockaddr* from, int* fromlen, bounded_reader frame) {
  sockaddr_ll a{};
  a.sll_family = AF_PACKET;
  a.sll_ifindex = 1;
  // A link without a type field (serial) tells no protocol.
  unsigned hdr = _pkt_link_hdr_len;
  if (!_pkt_is_serial && hdr >= 2 && frame.has(hdr - 2, 2)) a.sll_protocol = frame.mem16(hdr - 2);
  uint8_t hwtype = 0, hwlen = 0;
  if (_eth_get_hwtype(&hwtype, &hwlen)) {
    a.sll_hatype = hwtype;
    a.sll_halen = hwlen;
  }
  a.sll_pkttype = packet_type(frame);
  std::memcpy(from, &a, sizeof a);
  constexpr int size = sizeof a;
  std::memcpy(fromlen, &size, sizeof size);
}

}  // namespace

int _sock_packet_ready(const Socket* sk) { return sk->pkt_queue ? pktq_queued(sk->pkt_queue) : 0; }

int _sock_packet_recv(Socket* sk, void* buf, int len, sockaddr* from, int* fromlen, bool peek) {
  pkt_ringbuf* q = sk->pkt_queue;
  if (!q || pktq_queued(q) == 0) return 0;
  const uint8_t* slot = pktq_out_buf(q);
  // A slot holds a 16-bit length, the frame and the ring's end marker.
  unsigned room = q->slot_size > 6 ? q->slot_size - 6u : 0;
  unsigned stored = get_mem16(slot);
  if (stored > room) stored = room;
  unsigned n = len > 0 && unsigned(len) < stored ? unsigned(len) : stored;
  if (len <= 0) n = 0;
  std::memcpy(buf, slot + 2, n);
  if (from && fromlen) fill_link_address(from, fromlen, bounded_reader(slot + 2, stored));
  if (!peek) pktq_inc_out(q);
  return int(n);
}

}  // namespace kiwa
