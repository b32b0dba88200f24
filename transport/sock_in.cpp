/*
 * Blocks the caller until a socket opens, has data or closes, by driving tcp_tick in a loop. Each
 * pass tests the goal, runs the stack, then checks the deadline in user_timer, the hook and
 * whether waiting can help, and yields last. The three waits share that one timer per socket, so
 * starting a wait replaces an earlier deadline.
 */
#include "transport/sock_in.h"

#include "core/language.h"
#include "core/misc.h"
#include "core/timer.h"
#include "transport/pcbuf.h"
#include "transport/pctcp.h"
#include "transport/sock_io.h"

namespace kiwa {

namespace {

void yield(sock_header* s) {
  if (s->yield_fn)
    s->yield_fn();
  else
    idle_yield();
}

int finish(int result, int* status) {
  if (status) *status = result;
  return result;
}

_tcp_Socket* as_tcp(sock_header* s) {
  return sock_kind(s) == SOCK_KIND_TCP ? static_cast<_tcp_Socket*>(s) : nullptr;
}

// Called from inside tcp_tick (a daemon, an upcall) a wait cannot make the
// stack go on: it looks once and gives up without closing anything.
bool waiting_is_futile() { return tcp_tick_depth > 0; }

// sock_wait_for_open returns the same -1 for a refusal, so there only the socket's error text
// tells the two apart.
constexpr int WAIT_TIMED_OUT = -1;

}  // namespace

// Zero seconds leaves user_timer at 0, which never expires: the wait then has no deadline.
int sock_wait_for_open(sock_header* s, int seconds, sock_wait_hook hook, int* status) {
  sock_set_timer(s, seconds);
  for (;;) {
    if (_tcp_Socket* t = as_tcp(s); t && tcp_handshake_done(t)) return finish(0, status);
    if (!tcp_tick(s)) {
      sock_set_error_once(s, "Host refused connection");
      return finish(-1, status);
    }
    if (sock_timer_expired(s)) {
      sock_set_error_once(s, "Open timed out");
      if (!(s->local_flags & SOCK_LF_KEEP_ON_TIMEOUT)) sock_close(s);
      return finish(WAIT_TIMED_OUT, status);
    }
    if (hook) {
      // A nonzero hook result ends the wait and is passed on unchanged, with the socket left open.
      if (int h = hook(s)) return finish(h, status);
    }
    if (waiting_is_futile()) return finish(WAIT_TIMED_OUT, status);
    yield(s);
    // UDP has no handshake to wait for, so one full pass is enough.
    if (sock_kind(s) == SOCK_KIND_UDP) return finish(0, status);
  }
}

int sock_wait_for_data(sock_header* s, int seconds, sock_wait_hook hook, int* status) {
  sock_set_timer(s, seconds);
  sock_flush(s);
  for (;;) {
    // Tested before the FIN flag so that data which came ahead of the peer's FIN is still
    // reported.
    if (sock_bytes_ready(s)) return finish(0, status);
    if (s->local_flags & SOCK_LF_FIN_RECEIVED) return finish(1, status);
    if (!tcp_tick(s)) return finish(1, status);
    if (sock_timer_expired(s)) {
      sock_set_error_once(s, "Connection timed out");
      if (!(s->local_flags & SOCK_LF_KEEP_ON_TIMEOUT)) sock_close(s);
      return finish(WAIT_TIMED_OUT, status);
    }
    if (hook) {
      if (int h = hook(s)) return finish(h, status);
    }
    if (waiting_is_futile()) return finish(WAIT_TIMED_OUT, status);
    if (s->yield_fn) {
      s->yield_fn();
      if (sock_bytes_ready(s)) return finish(0, status);
    } else {
      idle_yield();
    }
  }
}

int sock_wait_for_close(sock_header* s, int seconds, sock_wait_hook hook, int* status) {
  if (!as_tcp(s)) return finish(1, status);
  sock_set_timer(s, seconds);
  for (;;) {
    // Unread data is discarded on each pass; a full buffer would make tcp_process_data refuse
    // further bytes, and the FIN behind them would not count.
    s->rx_len = 0;
    if (!tcp_tick(s)) return finish(1, status);
    if (sock_timer_expired(s)) {
      sock_set_error_once(s, "Connection timed out");
      TCP_ABORT(static_cast<_tcp_Socket*>(s));
      return finish(WAIT_TIMED_OUT, status);
    }
    if (hook) {
      if (int h = hook(s)) return finish(h, status);
    }
    if (waiting_is_futile()) return finish(WAIT_TIMED_OUT, status);
    yield(s);
  }
}

int sock_set_idle_timeout(sock_header* s, int seconds) {
  _tcp_Socket* t = as_tcp(s);
  if (!t) return 1;
  if (t->state != ESTAB) return 2;
  t->timeout = timer_set(uint32_t(seconds) * 1000u);
  return 0;
}

int sock_is_established(const sock_header* s) {
  switch (sock_kind(s)) {
    case SOCK_KIND_UDP: return 1;
    case SOCK_KIND_TCP: {
      tcp_state st = static_cast<const _tcp_Socket*>(s)->state;
      // ESTCLOSE and CLOSWT still run through tcp_estab_state; taking the peer's FIN moves the
      // socket to LASTACK, which gives 0.
      return st == ESTAB || st == ESTCLOSE || st == CLOSWT ? 1 : 0;
    }
    default: return 0;
  }
}

}  // namespace kiwa
