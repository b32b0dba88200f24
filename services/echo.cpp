#define KIWA_MODULE_NAME "echo"
#include "services/echo.h"

#include <cstdio>

#include <tcp.h>

#include "core/bounded.h"
#include "core/daemon.h"
#include "core/fortify.h"
#include "core/misc.h"
#include "core/netaddr.h"
#include "core/pcconfig.h"
#include "net/ip4_in.h"
#include "transport/pctcp.h"

namespace kiwa {

int echo_on = 0;
uint32_t echo_host = 0;
uint16_t echo_port = 7;
int discard_on = 0;
uint32_t discard_host = 0;
uint16_t discard_port = 9;

_udp_Socket* echo_udp = nullptr;
_tcp_Socket* echo_tcp = nullptr;
_udp_Socket* discard_udp = nullptr;
_tcp_Socket* discard_tcp = nullptr;

namespace {

config_hook prev_cfg_hook = nullptr;
bool daemon_added = false;

const config_table_entry echo_cfg[] = {
    {"DAEMON", ARG_ATOI, &echo_on},
    {"HOST", ARG_RESOLVE, &echo_host},
    {"PORT", ARG_ATOW, &echo_port},
    {nullptr, ARG_ATOI, nullptr},
};

const config_table_entry discard_cfg[] = {
    {"DAEMON", ARG_ATOI, &discard_on},
    {"HOST", ARG_RESOLVE, &discard_host},
    {"PORT", ARG_ATOW, &discard_port},
    {nullptr, ARG_ATOI, nullptr},
};

// Ports of services that answer whatever comes: echo, daytime, chargen and
// time. An answer to one of them would be answered again, for ever.
bool looping_port(uint16_t port) { return port == 7 || port == 13 || port == 19 || port == 37; }

struct service {
  int* on;
  uint32_t* host;
  uint16_t* port;
  _udp_Socket** udp;
  _tcp_Socket** tcp;
};

const service services[] = {
    {&echo_on, &echo_host, &echo_port, &echo_udp, &echo_tcp},
    {&discard_on, &discard_host, &discard_port, &discard_udp, &discard_tcp},
};

// The UDP sockets wait for anyone: the demultiplexer binds a waiting socket
// to its first sender, which is undone after every datagram so that every
// client is served, each answered at its own address. A datagram that went
// to a broadcast leaves the socket's own address unset.
void unbind(_udp_Socket* s) {
  s->peer_ip = 0;
  s->peer_port = 0;
  s->own_ip = 0;
}

bool udp_listen_service(const service& sv) {
  if (!udp_listen(*sv.udp, *sv.port, 0, 0, echo_discard_udp_handler)) return false;
  (*sv.udp)->mode_bits &= uint16_t(~SOCK_MODE_UDPCHK);
  unbind(*sv.udp);
  return true;
}

// The connection's data is served as it arrives: the receive buffer would
// hold only what the daemon takes twice a second. Echo takes of a segment
// what its transmit buffer can hold now; the rest is not acknowledged and
// comes again.
int echo_tcp_upcall(sock_header* s, const uint8_t* data, int len, const void*, const void*) {
  int room = int(sock_tx_left(s));
  if (len > room) len = room;
  if (len <= 0) return 0;
  int n = sock_fastwrite(s, data, len);
  sock_flush(s);
  return n;
}

int discard_tcp_upcall(sock_header*, const uint8_t*, int len, const void*, const void*) {
  return len;
}

bool tcp_listen_service(const service& sv) {
  sock_data_upcall fn = sv.udp == &echo_udp ? echo_tcp_upcall : discard_tcp_upcall;
  return tcp_listen(*sv.tcp, *sv.port, *sv.host, 0, fn, 0) != 0;
}

// A datagram that may be answered: from the configured host when one is
// set, from an address that names one host and a port that does not answer
// by itself, sent to one of ours (not to a broadcast or a group).
bool may_answer(const _udp_Socket* s, uint32_t host) {
  if (host && s->peer_ip != host) return false;
  if (!ip4_is_one_host(s->peer_ip) || looping_port(s->peer_port)) return false;
  return s->own_ip != 0 && ip4_is_ours(s->own_ip);
}

void trace_datagram(const char* what, int len, uint32_t from) {
  if (debug_level <= 1) return;
  char addr[20];
  (*print_hook)(what, len, ip4_to_text(addr, from));
  std::fflush(stdout);
}

bool tcp_closed(const _tcp_Socket* s) {
  return !sock_in_list(tcp_socket_list, s) || s->state == CLOSED;
}

// One connection at a time: when it has ended, the service listens again.
void serve_tcp(const service& sv) {
  if (tcp_closed(*sv.tcp)) tcp_listen_service(sv);
}

}  // namespace

void echo_cfg_init() {
  if (cfg_hook != echo_cfg_hook) {
    prev_cfg_hook = cfg_hook;
    cfg_hook = echo_cfg_hook;
  }
  echo_udp = discard_udp = nullptr;
  echo_tcp = discard_tcp = nullptr;
  rundown_add(echo_discard_exit, "echo_discard_exit", 258, KIWA_SOURCE, __LINE__);
}

int echo_cfg_hook(const char* key, const char* value) {
  if (parse_config_table(echo_cfg, "ECHO.", key, value)) return 1;
  if (parse_config_table(discard_cfg, "DISCARD.", key, value)) return 1;
  return prev_cfg_hook ? prev_cfg_hook(key, value) : 0;
}

void echo_discard_start() {
  bool any = false;
  for (const service& sv : services) {
    if (!*sv.on) continue;
    *sv.udp = static_cast<_udp_Socket*>(KIWA_CALLOC(1, sizeof(_udp_Socket)));
    *sv.tcp = static_cast<_tcp_Socket*>(KIWA_CALLOC(1, sizeof(_tcp_Socket)));
    if (!*sv.udp || !*sv.tcp) {
      if (*sv.udp) KIWA_FREE(*sv.udp);
      if (*sv.tcp) KIWA_FREE(*sv.tcp);
      *sv.udp = nullptr;
      *sv.tcp = nullptr;
      *sv.on = 0;
      continue;
    }
    udp_listen_service(sv);
    tcp_listen_service(sv);
    any = true;
  }
  if (any && !daemon_added) daemon_added = tcp_daemon_add(echo_discard_daemon) != 0;
}

int echo_discard_udp_handler(sock_header* sh, const uint8_t* data, int len, const void*,
                             const void*) {
  auto* s = static_cast<_udp_Socket*>(sh);
  if (s == echo_udp) {
    if (may_answer(s, echo_host)) {
      trace_datagram("echo (udp): looping %d bytes from %s\n", len, s->peer_ip);
      if (len > 0 && sock_fastwrite(s, data, len) != len) {
        udp_close(s);
        return 0;
      }
    }
  } else if (s == discard_udp) {
    if (!discard_host || s->peer_ip == discard_host)
      trace_datagram("discard (udp): dropping %d bytes from %s\n", len, s->peer_ip);
  }
  unbind(s);
  return 0;
}

void echo_discard_daemon() {
  for (const service& sv : services)
    if (*sv.on && *sv.tcp) serve_tcp(sv);
}

// The sockets are out of the stack's lists at exit already.
void echo_discard_exit() {
  if (daemon_added) tcp_daemon_remove(echo_discard_daemon);
  daemon_added = false;
  for (const service& sv : services) {
    if (*sv.udp) KIWA_FREE(*sv.udp);
    if (*sv.tcp) KIWA_FREE(*sv.tcp);
    *sv.udp = nullptr;
    *sv.tcp = nullptr;
  }
}

void echo_reset() {
  echo_on = 0;
  echo_host = 0;
  echo_port = 7;
  discard_on = 0;
  discard_host = 0;
  discard_port = 9;
  echo_udp = discard_udp = nullptr;
  echo_tcp = discard_tcp = nullptr;
  prev_cfg_hook = nullptr;
  daemon_added = false;
}

}  // namespace kiwa
