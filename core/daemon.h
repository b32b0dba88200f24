// The stack's heartbeat as every layer sees it: the table of background
// daemons that tcp_tick runs every 500 ms, and the poll function through
// which a blocking wait of a lower layer (ARP resolution, a fragmented send)
// drives the whole stack. The transport layer, which owns tcp_tick, binds
// the poll function at start-up.
#pragma once
#include <cstdint>

#include "core/timer.h"

namespace kiwa {

struct sock_header;

using tcp_daemon_fn = void (*)();
constexpr int TCP_DAEMON_SLOTS = 20;
constexpr uint32_t TCP_DAEMON_PERIOD_MS = 500;

struct tcp_daemon_slot {
  tcp_daemon_fn fn;
  uint32_t running;
};
extern tcp_daemon_slot tcp_daemons[TCP_DAEMON_SLOTS];
extern ms_timeout tcp_daemon_timer;   // next daemon run, 0 = at the next tick

int tcp_daemon_add(tcp_daemon_fn fn);      // 1, or 0 when all 20 slots are taken
int tcp_daemon_remove(tcp_daemon_fn fn);   // 1 when found
// Runs every registered daemon that is not running already, when the
// period is up (tcp_tick's last step).
void tcp_daemons_run();

// tcp_tick, for the layers below the transport; null until it is bound.
using tcp_tick_fn = int (*)(sock_header* s);
extern tcp_tick_fn tcp_tick_hook;
// One pass of the stack from below, when there is one to make.
inline void stack_poll() {
  if (tcp_tick_hook) tcp_tick_hook(nullptr);
}

void daemon_reset();

}  // namespace kiwa
