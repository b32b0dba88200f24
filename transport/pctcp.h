// The lists of open native sockets, the poll loop and its daemon table.
#pragma once
#include <cstdint>

#include <tcp.h>

namespace kiwa {

// Heads of the lists of open records, newest first (linked through next).
extern _udp_Socket* udp_socket_list;
extern _tcp_Socket* tcp_socket_list;

// Nesting counter of tcp_tick: frame handlers, daemons and yield functions
// that call it again get the re-entry answer.
extern int tcp_tick_depth;

constexpr int TCP_DAEMON_SLOTS = 20;
constexpr uint32_t TCP_DAEMON_PERIOD_MS = 500;

struct tcp_daemon_slot {
  tcp_daemon_fn fn;
  uint32_t running;
};
extern tcp_daemon_slot tcp_daemons[TCP_DAEMON_SLOTS];
extern ms_timeout tcp_daemon_timer;   // next daemon run, 0 = at the next tick

}  // namespace kiwa
