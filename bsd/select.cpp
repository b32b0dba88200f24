// The select module: passes over the descriptors of the caller's sets, the
// stack polled for each, until one is ready or the time-out passes. The
// keyboard or redirected input (0), standard output (1) and standard error
// (2) are served beside the sockets.
#include "bsd/select.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "bsd/receive.h"
#include "bsd/signal.h"
#include "bsd/socket.h"
#include "core/misc.h"
#include "core/timer.h"
#include "diag/bsddbug.h"
#include "platform/dpmi.h"
#include "transport/pctcp.h"

namespace kiwa {

namespace {

constexpr int64_t US_PER_S = 1000000;
constexpr int64_t YIELD_ABOVE_US = 500000;   // shorter waits take every pass they can

int64_t now_us() {
  stack_timeval tv{};
  stack_gettimeofday(&tv, nullptr);
  return int64_t(tv.tv_sec) * US_PER_S + tv.tv_usec;
}

// A key, a break, or input waiting on a redirected standard input; nothing
// is taken from it.
bool stdin_readable() {
  if (key_or_break_pending()) return true;
  emu::dpmi_regs r{};
  r.x.ax = 0x4406;
  r.x.bx = 0;
  emu::dpmi_int(0x21, &r);
  return !(r.x.flags & emu::flag_carry) && r.h.al == 0xFF;
}

struct readiness {
  bool read = false;
  bool write = false;
};

// A non-blocking connect whose connection is up is done: its next connect
// answers 0 instead of EALREADY.
void connect_seen_up(Socket* sk) {
  if ((sk->state_bits & SS_NONBLOCK) && sk->tcp->state == ESTAB && sk->pending_errno == E_ALREADY)
    sk->pending_errno = E_ISCONN;
}

bool blocking_error(const Socket* sk) { return !(sk->state_bits & SS_NONBLOCK) && sk->pending_errno; }

bool accept_waiting(const Socket* sk) {
  int n = sk->backlog < SOCK_BACKLOG_MAX ? sk->backlog : SOCK_BACKLOG_MAX;
  for (int i = 0; i < n; ++i) {
    const _tcp_Socket* t = sk->accept_queue[i];
    if (t && (t->state == ESTAB || sock_rx_used(t) > sk->recv_low_water)) return true;
  }
  return false;
}

readiness stream_ready(Socket* sk) {
  _tcp_Socket* t = sk->tcp;
  connect_seen_up(sk);
  readiness r;
  r.read = (sk->state_bits & SS_NO_RECV) || blocking_error(sk) || t->state > CLOSING ||
           uint32_t(t->rx_len > 0 ? t->rx_len : 0) > sk->recv_low_water ||
           ((sk->sock_opts & SO_ACCEPTCONN) && accept_waiting(sk));
  if (t->state == ESTAB && sock_tx_left(t) > sk->send_low_water)
    r.write = true;
  else if (t->state > ESTAB)
    r.write = true;
  else
    r.write = (sk->state_bits & (SS_CONNECTED | SS_NO_SEND)) || blocking_error(sk);
  return r;
}

readiness socket_ready(Socket* sk) {
  readiness r;
  switch (sk->type) {
    case SOCK_PACKET:
      r.read = _sock_packet_ready(sk) > 0;
      r.write = true;
      return r;
    case SOCK_RAW: {
      const void* chain = sk->family == AF_INET6 ? static_cast<const void*>(sk->raw6) : sk->raw4;
      r.read = chain && sock_rx_used(static_cast<const sock_header*>(chain)) != 0;
      r.write = true;
      return r;
    }
    case SOCK_DGRAM:
      r.read = int64_t((sk->state_bits & SS_USER_BUF) ? sock_recv_used(sk->udp) : sock_rx_used(sk->udp)) >
                   int64_t(sk->recv_low_water) ||
               (sk->state_bits & SS_NO_RECV) ||
               blocking_error(sk);
      r.write = true;
      return r;
    default:
      return stream_ready(sk);
  }
}

// What one descriptor is ready for; one without a socket is told once, on
// the first pass, and skipped.
readiness descriptor_ready(int fd, bool first_pass) {
  readiness r;
  switch (fd) {
    case 0: r.read = stdin_readable(); return r;
    case 1: r.write = !std::ferror(stdout); return r;
    case 2: r.write = !std::ferror(stderr); return r;
    default: break;
  }
  Socket* sk = _sock_find_fd(fd);
  if (sk) return socket_ready(sk);
  if (first_pass) {
    bsddbug_printf(_sock_is_dos_fd(fd) ? ", ENOTSOCK (%d)" : ", EBADF (%d)", fd);
    sock_fail(_sock_is_dos_fd(fd) ? E_NOTSOCK : E_BADF);
  }
  return r;
}

bool wanted(const fd_set* set, int fd) { return set && KIWA_FD_ISSET(fd, set); }

struct pass_result {
  fd_set read{}, write{};
  int readable = 0, writable = 0;
};

void one_pass(int count, const fd_set* rd, const fd_set* wr, const fd_set* ex, bool first,
              pass_result* p) {
  for (int fd = 0; fd < count; ++fd) {
    bool want_read = wanted(rd, fd), want_write = wanted(wr, fd);
    if (!want_read && !want_write && !wanted(ex, fd)) continue;
    // The daemon deletes no record while one is being looked at.
    _sock_enter_crit();
    tcp_tick(nullptr);
    readiness r = descriptor_ready(fd, first);
    if (want_read && r.read) {
      KIWA_FD_SET(fd, &p->read);
      ++p->readable;
    }
    if (want_write && r.write) {
      KIWA_FD_SET(fd, &p->write);
      ++p->writable;
    }
    _sock_leave_crit();
  }
}

// The caller's set from the result for every descriptor examined.
void copy_back(fd_set* set, const fd_set* result, int count) {
  if (!set) return;
  for (int fd = 0; fd < count; ++fd) {
    if (result && KIWA_FD_ISSET(fd, result))
      KIWA_FD_SET(fd, set);
    else
      KIWA_FD_CLR(fd, set);
  }
}

int interrupted() {
  bsddbug_printf(", EINTR");
  return sock_fail(E_INTR);
}

// The sets must hold a bit for every descriptor examined.
bool sets_in_memory(int count, const fd_set* rd, const fd_set* wr, const fd_set* ex) {
  size_t bytes = size_t(count + 7) / 8;
  for (const fd_set* set : {rd, wr, ex})
    if (set && count > 0 && !is_valid_address(set, bytes)) return false;
  return true;
}

// The end of the wait in microseconds of the time of day, in 64 bits so
// that the longest time-out (2^31 - 1 s) lies ahead; -1 without a limit.
int check_timeout(const timeval* timeout, int64_t start, int64_t* end) {
  *end = -1;
  if (!timeout) {
    bsddbug_printf(", timeout undef");
    return 0;
  }
  if (!is_valid_address(timeout, sizeof *timeout)) return sock_fault(timeout, long(sizeof *timeout));
  timeval tv;
  std::memcpy(&tv, timeout, sizeof tv);
  if (tv.tv_sec < 0 || tv.tv_usec < 0) return sock_fail_traced(", EINVAL (negative timeout)", E_INVAL);
  int64_t wait = int64_t(tv.tv_sec) * US_PER_S + tv.tv_usec;
  *end = start + wait;
  bsddbug_printf(", timeout %lu.%06lds", static_cast<unsigned long>(wait / US_PER_S),
                 static_cast<long>(wait % US_PER_S));
  return 0;
}

int select_passes(int count, fd_set* rd, fd_set* wr, fd_set* ex, timeval* timeout, int64_t start,
                  int64_t end) {
  if (_sock_sig_caught()) return interrupted();
  for (bool first = true;; first = false) {
    pass_result p;
    one_pass(count, rd, wr, ex, first, &p);
    int ready = p.readable + p.writable;
    if (ready == 0 && (end < 0 || end - start > YIELD_ABOVE_US)) {
      idle_yield();
      tcp_tick(nullptr);
    }
    int64_t now = now_us();
    if (ready) {
      bsddbug_printf(", cnt=%d (%dr/%dw/%dx)", ready, p.readable, p.writable, 0);
      copy_back(rd, &p.read, count);
      copy_back(wr, &p.write, count);
      copy_back(ex, nullptr, count);
      if (timeout) {
        int64_t left = end > now ? end - now : 0;
        timeval tv{int32_t(left / US_PER_S), int32_t(left % US_PER_S)};
        std::memcpy(timeout, &tv, sizeof tv);
      }
      return ready;
    }
    if (end >= 0 && now >= end) {
      bsddbug_printf(", timeout!: %.6fs", double(now - start) / double(US_PER_S));
      copy_back(rd, nullptr, count);
      copy_back(wr, nullptr, count);
      copy_back(ex, nullptr, count);
      return 0;
    }
    if (_sock_sig_caught()) return interrupted();
  }
}

}  // namespace

int select(int n, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, timeval* timeout) {
  bsddbug_printf("\nselect: n=0-%d, %c%c%c", n - 1, readfds ? 'r' : '-', writefds ? 'w' : '-',
                 exceptfds ? 'x' : '-');
  if (n < 0) {
    bsddbug_printf(", EINVAL (n %d)", n);
    return sock_fail(E_INVAL);
  }
  int count = n < KIWA_FD_SETSIZE ? n : KIWA_FD_SETSIZE;
  if (!sets_in_memory(count, readfds, writefds, exceptfds)) return sock_fail_traced(", EFAULT (sets)", E_FAULT);
  int64_t start = now_us(), end;
  if (check_timeout(timeout, start, &end) < 0) return -1;

  _sock_sig_enter();
  int r = select_passes(count, readfds, writefds, exceptfds, timeout, start, end);
  _sock_sig_leave();
  return r;
}

int _sock_select_ready(int s) {
  fd_set rd{}, wr{}, ex{};
  KIWA_FD_SET(s, &rd);
  KIWA_FD_SET(s, &wr);
  KIWA_FD_SET(s, &ex);
  timeval poll{0, 0};
  if (select(s + 1, &rd, &wr, &ex, &poll) < 0) return -1;
  return (KIWA_FD_ISSET(s, &rd) ? 1 : 0) | (KIWA_FD_ISSET(s, &wr) ? 2 : 0) | (KIWA_FD_ISSET(s, &ex) ? 4 : 0);
}

}  // namespace kiwa
