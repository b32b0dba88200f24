// The TCP timer engine: retransmission, the connection timers and the
// deferred sends.
#define KIWA_MODULE_NAME "pctcp"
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
#include "core/trace2com.h"
#include "diag/pcdbug.h"
#include "diag/pcstat.h"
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

// --- The timer engine ---------------------------------------------------------------

namespace kiwa {

namespace {

// The next hop's hardware address came (or not) for a socket waiting to
// send its SYN. Returns the socket to go on with.
_tcp_Socket* tcp_resolve_step(_tcp_Socket* s, _tcp_Socket* next) {
  // The state moves to SYNSENT before the send, so the pass that follows treats the socket as an
  // opening connection and no longer comes back here.
  if (arp_lookup(s->peer_ip, s->peer_mac)) {
    s->state = SYNSENT;
    s->timeout = tcp_timer_set(uint32_t(cfg_sockdelay) * 1000u);
    TCP_SEND(s);
    uint32_t rto = 0;
    // The wait before the first SYN is repeated comes from a stored round-trip estimate when
    // tcp_rtt_get has one, else from tcp_open_timeout.
    s->rtt_time = tcp_timer_set(tcp_rtt_get(s, &rto, nullptr) ? rto : uint32_t(tcp_open_timeout));
    return next;
  }
  // While the lookup is still under way nothing changes, and the next pass asks again.
  if (arp_lookup_pending(s->peer_ip)) return next;
  __trace2com("tcp_no_arp");
  sock_set_error(s, "No ARP reply");
  ++ip4_counters.noroute;
  // A BSD socket's connect reports why the connection never started.
  if (sock_hook) {
    void* record = reinterpret_cast<void*>(intptr_t(sock_hook(SOCK_HOOK_FIND_TCP, s)));
    if (record && sock_hook_unreachable) sock_hook_unreachable(record);
  }
  // The walk continues from what the abort returns, not from the saved next.
  return TCP_ABORT(s);
}

void tcp_retransmit(_tcp_Socket* s) {
  s->rtt_time = 0;
  if (debug_level > 2)
    (*print_hook)("Regular retran TO set unacked back to 0 from %ld\n", long(s->unacked));
  // A first time-out with karn_count 0 takes the branch below, which sets it to 2; only a later
  // one that finds the window still 0 gets here.
  if (s->window == 0 && s->karn_count == 2) {
    // The peer's window is closed: one byte probes it.
    s->window = 1;
    s->local_flags |= SOCK_LF_WIN_PROBING;
  } else if (s->karn_count == 0) {
    // Three quarters, rounded up and at least 1: 8 gives 27 / 4 = 6, and 0 gives 1. With data
    // queued, the decrement further down then turns that 6 into 5.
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
  // Assigned rather than or-ed, so no earlier flag such as SYN goes out with the reset. It is sent
  // before the record returns to listening.
  s->flags = tcp_FlagRST | tcp_FlagACK;
  s->tx_len = 0;
  s->karn_count = 0;
  tcp_rtt_clear(s);
  TCP_SEND(s);
  tcp_reset_to_listen(s);
}

}  // namespace

void tcp_Retransmitter(int force) {
  tcp_clock_hold clock;
  // A timer of 0 has never been armed, so the first call runs at once; force skips the interval
  // but still re-arms it.
  if (!force && tcp_retran_timer && !tcp_timer_expired(tcp_retran_timer)) return;
  tcp_retran_timer = tcp_timer_set(uint32_t(tcp_retran_timeout));

  _tcp_Socket* next;
  for (_tcp_Socket* s = tcp_socket_list; s; s = next) {
    // Read before any work on s, since the steps below can take s off the list.
    next = static_cast<_tcp_Socket*>(s->next);
    if (s->state == RESOLVE) {
      next = tcp_resolve_step(s, next);
      continue;
    }
    if (s->state == CLOSED) {
      // A closed socket stays listed while received bytes remain unread.
      if (s->rx_len == 0) next = _tcp_unthread(s, 1);
      continue;
    }
    if ((s->local_flags & SOCK_LF_WIN_UPDATE) && sock_rx_left(s) > 0) {
      ++tcp_counters.sndwinup;
      s->local_flags &= ~SOCK_LF_WIN_UPDATE;
      s->flags |= tcp_FlagACK;
      TCP_SEND(s);
    } else if (s->tx_len > 0 || s->unhappy || s->karn_count == 1) {
      // The data timer is looked at only in a pass where no retransmission is due.
      if (tcp_timer_expired(s->rtt_time)) {
        tcp_retransmit(s);
        if (s->state == SYNSENT && dbug_text_file())
          dbug_printf("SYN (re)sent in tcp_Retransmitter(),  rtt_time %ld\n",
                      timer_diff(s->rtt_time, tcp_now()));
      } else if (tcp_timer_expired(s->data_timer)) {
        s->data_timer = 0;
        sock_set_error(s, "Connection timed out - no data sent");
        next = TCP_ABORT(s);
        continue;
      }
    }
    if (tcp_timer_expired(s->inactive_timer)) {
      s->inactive_timer = 0;
      sock_set_error(s, "Timeout, nothing received");
      sock_close(s);
      continue;
    }
    if (tcp_timer_expired(s->timeout)) {
      switch (s->state) {
        case TIMEWT:
          // Only marked here; a later pass unthreads it once its received data is gone.
          s->state = CLOSED;
          break;
        case ESTAB:
        case ESTCLOSE:
          // Only the application's idle time-out arms this in these states.
          s->timeout = 0;
          sock_set_error(s, "Timeout, nothing received");
          sock_close(s);
          break;
        case SYNREC:
          if (s->local_flags & SOCK_LF_LISTENING) {
            tcp_synrec_timeout(s);
            break;
          }
          [[fallthrough]];
        default:
          sock_set_error(s, "Timeout, aborting");
          TCP_ABORT(s);
          break;
      }
      // One expired time-out ends the pass, so next is not followed after an abort; the sockets
      // behind this one wait for a later pass.
      return;
    }
  }
}

}  // namespace kiwa
