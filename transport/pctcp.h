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

// TCP settings (main configuration keys).
extern int tcp_mss_default;        // MSS: largest segment sent and advertised
extern int cfg_datatimeout;        // DATATIMEOUT, seconds; 0 = off
extern int cfg_inactive;           // INACTIVE, seconds; 0 = off
extern int tcp_nagle;              // TCP.NAGLE
extern int tcp_opt_ts;             // TCP.OPT.TS
extern int tcp_opt_sack;           // TCP.OPT.SACK, stored only
extern int tcp_opt_wscale;         // TCP.OPT.WSCALE, stored only
extern int tcp_open_timeout;       // TCP.TIMER.OPEN_TO, ms
extern int tcp_close_timeout;      // TCP.TIMER.CLOSE_TO, ms
extern int tcp_rto_add;            // TCP.TIMER.RTO_ADD, ms
extern int tcp_rto_base;           // TCP.TIMER.RTO_BASE, ms
extern int tcp_rto_scale;          // TCP.TIMER.RTO_SCALE
extern int tcp_reset_timeout;      // TCP.TIMER.RESET_TO, ms
extern int tcp_retran_timeout;     // TCP.TIMER.RETRAN_TO, ms
extern int tcp_keepalive_time;     // TCP.TIMER.KEEPALIVE, seconds
extern int tcp_keepalive_intvl;    // TCP.TIMER.KEEPINTVL, seconds
extern int tcp_max_idle;           // TCP.TIMER.MAX_IDLE, stored only
extern int tcp_max_vjsa;           // TCP.TIMER.MAX_VJSA, ms
extern int tcp_max_vjsd;           // TCP.TIMER.MAX_VJSD, ms
extern int tcp_mtu_discovery;      // TCP.MTU_DISCOVERY, stored only
extern int tcp_blackhole_detect;   // TCP.BLACKHOLE_DETECT, stored only

}  // namespace kiwa

// --- UDP sockets -------------------------------------------------------------
namespace kiwa {

struct ip4_header;

// Input from the IPv4 handler: the socket that took the datagram (or dropped
// it after a failed checksum), else null.
_udp_Socket* _udp_handler(const ip4_header* ip, int broadcast);
// An ICMP error about one of our datagrams, whose IP header `ip` quotes;
// `arg` points at the new gateway (redirect) or the next-hop MTU (code 4).
void _udp_cancel(const ip4_header* ip, uint8_t type, uint8_t code, const char* msg, const void* arg);
int  udp_write(_udp_Socket* s, const uint8_t* data, int len);
int  udp_read(_udp_Socket* s, uint8_t* buf, int maxlen);

// What a record is, from its protocol word (raw receive records of the BSD
// layer carry their EtherType, in network order, in the same place).
constexpr uint16_t PROTO_KIND_RAW_IP4 = 8;
constexpr uint16_t PROTO_KIND_RAW_IP6 = 0xDD86;
enum : int {
  SOCK_KIND_NONE = 0,
  SOCK_KIND_UDP = 1,
  SOCK_KIND_TCP = 2,
  SOCK_KIND_RAW_IP4 = 3,
  SOCK_KIND_RAW_IP6 = 4,
};
int sock_kind(const sock_header* s);

}  // namespace kiwa
