/*
 * Keeps a fixed table of background functions, where a null function marks a free slot, and runs
 * them in slot order whenever the shared timer is due.
 */
#include "core/daemon.h"

#include <cstdio>

#include "core/misc.h"
#include "core/pcconfig.h"

namespace kiwa {

tcp_daemon_slot tcp_daemons[TCP_DAEMON_SLOTS];
ms_timeout tcp_daemon_timer;
tcp_tick_fn tcp_tick_hook;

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

// Clears the first match only; a function added twice keeps its second slot.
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

void tcp_daemons_run() {
  if (tcp_daemon_timer && !timer_expired(tcp_daemon_timer)) return;
  for (int i = 0; i < TCP_DAEMON_SLOTS; ++i) {
    tcp_daemon_slot& d = tcp_daemons[i];
    if (!d.fn || d.running) continue;
    if (debug_level > 2) {
      (*print_hook)("Running daemon %d (%p)\n", i, reinterpret_cast<void*>(d.fn));
      std::fflush(stdout);
    }
    // Set around the call so that a daemon which polls the stack is not entered again from the
    // nested pass.
    d.running = 1;
    d.fn();
    d.running = 0;
  }
  // The period counts from the end of the pass, not its start.
  tcp_daemon_timer = timer_set(TCP_DAEMON_PERIOD_MS);
}

void daemon_reset() {
  reset_record(tcp_daemons);
  tcp_daemon_timer = 0;
  tcp_tick_hook = nullptr;
}

}  // namespace kiwa
