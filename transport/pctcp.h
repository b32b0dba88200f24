// The lists of open native sockets, the poll loop and its daemon table.
#pragma once
#include <cstdint>

#include <tcp.h>

#include "core/daemon.h"
#include "core/misc.h"
#include "core/timer.h"
#include "diag/pcdbug.h"
#include "net/ip4_in.h"

namespace kiwa {

// Binds the transport into the tables of the layers below: tcp_tick as the
// stack's poll, UDP and TCP input, their ICMP error routes and their
// fragmented sends. Start-up calls it before anything runs.
void pctcp_bind();

// Heads of the lists of open records, newest first (linked through next).
extern _udp_Socket* udp_socket_list;
extern _tcp_Socket* tcp_socket_list;
// Whether the record is linked into the list that starts at head.
bool sock_in_list(const sock_header* head, const sock_header* s);

// Nesting counter of tcp_tick: frame handlers, daemons and yield functions
// that call it again get the re-entry answer.
extern int tcp_tick_depth;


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
extern int tcp_recv_win;           // TCP.RECV_WIN: receive buffer of a BSD TCP socket, bytes

}  // namespace kiwa

// --- UDP sockets -------------------------------------------------------------
namespace kiwa {

struct ip4_header;

// Input from the IPv4 handler: the socket that took the datagram (or dropped
// it after a failed checksum), else null.
_udp_Socket* _udp_handler(const ip4_header* ip, bounded_reader payload, int broadcast);
// Input from the IPv6 handler: the view holds the UDP header and what
// follows up to the payload's end.
struct ip6_header;
_udp_Socket* _udp6_handler(const ip6_header* ip, bounded_reader upper, int broadcast);
// An ICMP error about one of our datagrams, which the quote holds from its
// IP header on; `arg` points at the new gateway (redirect) or the next-hop
// MTU (code 4).
void _udp_cancel(bounded_reader quote, uint8_t type, uint8_t code, const char* msg, const void* arg);
int  udp_write(_udp_Socket* s, const uint8_t* data, int len);
// The largest datagram payload one frame carries behind the UDP header and
// the IP header of the record's family.
int  udp_payload_room(const _udp_Socket* s);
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
inline bool is_tcp(const sock_header* s) { return sock_kind(s) == SOCK_KIND_TCP; }

// The millisecond clock as TCP's timers read it. A reading goes through the
// BIOS tick and the 8254, dearer than the rest of the work on a segment: while
// a tcp_clock_hold lives, TCP's timers are all set from one reading, taken
// when the first of them asks (the work it spans takes microseconds). Holds
// nest: an inner one shares the outer one's reading.
class tcp_clock_hold {
 public:
  tcp_clock_hold();
  ~tcp_clock_hold();
  tcp_clock_hold(const tcp_clock_hold&) = delete;
  tcp_clock_hold& operator=(const tcp_clock_hold&) = delete;
  // A hold that spans a run of work reads the clock again between its
  // steps: the next timer asks afresh.
  void renew();

 private:
  bool took_ = false;
};
ms_timeout tcp_timer_set(uint32_t ms);   // as timer_set
int tcp_timer_expired(ms_timeout t);     // as timer_expired
inline uint32_t tcp_now() { return tcp_timer_set(0); }

}  // namespace kiwa

// --- TCP connections, output and timers ---------------------------------------
namespace kiwa {

struct ip4_header;


// The TCP header as it stands on the wire (multi-byte fields big-endian, read
// and written through the helpers of core/bounded.h); options follow up to
// the data offset.
struct __attribute__((packed)) tcp_header {
  uint16_t src_port;
  uint16_t dst_port;
  uint32_t seqnum;
  uint32_t acknum;
  uint8_t  offset;     // data offset in 32-bit words, high nibble
  uint8_t  flags;
  uint16_t window;
  uint16_t checksum;
  uint16_t urgent;
};
static_assert(sizeof(tcp_header) == 20);

constexpr unsigned TCP_HDR_LEN = 20;
constexpr unsigned UDP_HDR_LEN = 8;
constexpr uint8_t tcp_FlagFIN  = 0x01;
constexpr uint8_t tcp_FlagSYN  = 0x02;
constexpr uint8_t tcp_FlagRST  = 0x04;
constexpr uint8_t tcp_FlagPUSH = 0x08;
constexpr uint8_t tcp_FlagACK  = 0x10;
constexpr uint8_t tcp_FlagURG  = 0x20;
constexpr uint8_t tcp_FlagMASK = 0x3F;

// Bits of local_flags kept by the TCP code itself (never set by applications).
constexpr uint32_t SOCK_LF_PEER_IP_SET   = 0x100000;   // a listener takes only this peer address
constexpr uint32_t SOCK_LF_PEER_PORT_SET = 0x200000;   // ... and only this peer port
constexpr uint32_t SOCK_LF_CLOSE_PENDING = 0x400000;   // closed in SYNREC: FIN after the handshake
constexpr uint32_t SOCK_LF_WIN_PROBING   = 0x800000;   // probing a zero window

// Limits that keep the timers and the peer's options sane.
constexpr uint32_t TCP_RTO_MAX = 60000;          // ms
constexpr uint32_t TCP_DELACK_MAX = 200;         // ms a delayed acknowledgement may wait
constexpr uint32_t TCP_MIN_PEER_MSS = 64;        // smallest segment size a peer may ask for

// Round-trip cache: one row per low 4 bits of the peer's address (of its
// last byte for an IPv6 peer). A row holds a peer of one family: an IPv6
// peer and an IPv4 one never share it.
struct tcp_rtt_entry {
  uint32_t ip;       // IPv4 peer, host order; 0 = none
  uint32_t rto;      // ms
  uint32_t mtu;
  uint8_t ip6[16];   // IPv6 peer; :: = none (the row is empty without either)
};
constexpr int TCP_RTT_CACHE_SIZE = 16;
extern tcp_rtt_entry tcp_rtt_cache[TCP_RTT_CACHE_SIZE];
// The row of the socket's peer, and whether it holds that peer now.
tcp_rtt_entry& tcp_rtt_row(const _tcp_Socket* s);
bool tcp_rtt_holds(const tcp_rtt_entry& e, const _tcp_Socket* s);

extern ms_timeout tcp_retran_timer;   // next pass of the timer engine, 0 = at the next call
extern ms_timeout tcp_reset_timer;    // no reset goes out before this

static_assert(CLOSED + 1 == TCP_STATE_NAMES, "a name for every TCP state");

// Connections.
int  tcp_open(_tcp_Socket* s, uint16_t lport, uint32_t ip, uint16_t port, sock_data_upcall fn);
int  tcp_listen(_tcp_Socket* s, uint16_t lport, uint32_t ip, uint16_t port, sock_data_upcall fn,
                uint16_t timeout);
// An active open over IPv6 to a peer whose hardware address the caller
// resolved, linked and ready for its SYN, which the caller starts with
// tcp_start_syn once the record has its buffers. 0 when the link is down or
// no local port is free (the error number and text set).
int  tcp6_open(_tcp_Socket* s, uint16_t lport, const uint8_t ip6[16], uint16_t port,
               const uint8_t mac[6], sock_data_upcall fn);
// The first SYN of an active open whose next hop is known, with the open's
// time-out and the peer's cached retransmission time when there is one.
void tcp_start_syn(_tcp_Socket* s);
void _tcp_close(_tcp_Socket* s);
_tcp_Socket* _tcp_abort(_tcp_Socket* s, const char* file, unsigned line);
_tcp_Socket* _tcp_unthread(_tcp_Socket* s, int free_tx);
void tcp_sockreset(_tcp_Socket* s, int proxy);
void _tcp_cancel(bounded_reader quote, uint8_t type, uint8_t code, const char* msg, const void* arg);
void tcp_mss_reduce(_tcp_Socket* s, uint16_t mtu);
int  tcp_icmp_retry_check(_tcp_Socket* s, const char* msg);
void tcp_rtt_clear(_tcp_Socket* s);
int  tcp_handshake_done(const _tcp_Socket* s);
#define TCP_ABORT(s) ::kiwa::_tcp_abort((s), KIWA_SOURCE, __LINE__)

// Output and timers.
int  _tcp_send(_tcp_Socket* s, const char* file, unsigned line);
int  _tcp_sendsoon(_tcp_Socket* s, const char* file, unsigned line);
uint32_t tcp_rx_window(const _tcp_Socket* s);   // the window we announce now
#define TCP_SEND(s) ::kiwa::_tcp_send((s), KIWA_SOURCE, __LINE__)
#define TCP_SENDSOON(s) ::kiwa::_tcp_sendsoon((s), KIWA_SOURCE, __LINE__)
int  tcp_write(_tcp_Socket* s, const uint8_t* data, int len);
// The transmit queue is a ring over the max_tx_data + 1 bytes at tx_data:
// queued byte i lies at tx_start + i, wrapping at the end, so the bytes an
// acknowledgement takes leave without the rest moving. Appending takes at
// most the room tcp_write allows; copying reads bytes [from, from + len) of
// the queue; dropping takes len bytes off its front. Copying with the sum
// gives the sum inet_checksum(out, len) gives, from the caller's buffer in
// zero-copy mode.
void tcp_tx_append(_tcp_Socket* s, const uint8_t* data, uint32_t len);
void tcp_tx_copy(const _tcp_Socket* s, uint32_t from, uint8_t* out, uint32_t len);
uint16_t tcp_tx_copy_sum(const _tcp_Socket* s, uint32_t from, uint8_t* out, uint32_t len);
void tcp_tx_drop(_tcp_Socket* s, uint32_t len);
// ip is the received segment's IPv4 or IPv6 header (its version nibble
// tells which); the reset goes back over the same family.
int  _tcp_send_reset(_tcp_Socket* s, const void* ip, const tcp_header* tcp,
                     const char* file, unsigned line);
// One acknowledgement of rcv_nxt and nothing else, for a segment that was
// not taken; the connection's timers and queue stay as they are.
int  _tcp_send_ack(_tcp_Socket* s, const char* file, unsigned line);
#define TCP_SEND_ACK(s) ::kiwa::_tcp_send_ack((s), KIWA_SOURCE, __LINE__)
int  tcp_build_options(_tcp_Socket* s, uint8_t* opt, int is_syn);
int  tcp_opt_timestamp(_tcp_Socket* s, uint8_t* opt, uint32_t echo);
// The signature option, its digest left to tcp_md5_sign: 20 bytes. The
// digest's place stays pending until the segment's header is complete.
int  tcp_opt_md5(uint8_t* opt);
void tcp_md5_sign(const ip4_header* ip, const uint8_t* tcp, int data_len, const char* key);
extern uint8_t* tcp_md5_pending;
void tcp_Retransmitter(int force);
void tcp_rtt_add(_tcp_Socket* s, uint32_t rto, uint32_t mtu);
int  tcp_rtt_get(_tcp_Socket* s, uint32_t* rto, uint32_t* mtu);
void tcp_rtt_win(_tcp_Socket* s);
int  _tcp_keepalive(_tcp_Socket* s);
void tcp_set_rto(_tcp_Socket* s, uint32_t rto);           // capped at TCP_RTO_MAX
uint32_t tcp_rto_estimate(const _tcp_Socket* s);          // smoothed RTT + 2 deviations + RTO_BASE

// The record's own IPv6 address: the host's while the record names none.
const uint8_t* tcp_own_ip6(const _tcp_Socket* s);

// Our FIN has been sent (or is due) and is not yet acknowledged: it occupies
// the sequence number after the queued data.
bool tcp_fin_outstanding(const _tcp_Socket* s);
// ESTAB to TIMEWT: both sides' numbers are known.
bool tcp_synchronized(const _tcp_Socket* s);
// Bytes of the queue that went out and are not acknowledged: all that an
// acknowledgement may take.
uint32_t tcp_sent_unacked(const _tcp_Socket* s);
// The first sequence number after everything sent (SND.MAX): the data that
// went out, our SYN before it and our FIN behind it.
uint32_t tcp_send_edge(const _tcp_Socket* s);

// Native socket calls of the TCP side.
int  tcp_read(_tcp_Socket* s, uint8_t* buf, int maxlen);
// Bytes were taken out of the receive buffer: the window reopens, and the
// peer is told as long as there is one to tell.
void tcp_upd_win(_tcp_Socket* s, unsigned line);
void tcp_reset_to_listen(_tcp_Socket* s);

struct raw_ip4_record;
// The payload of the datagram a raw IPv4 record holds; the record is free then.
int  raw_read(raw_ip4_record* r, uint8_t* buf, int len);

// Back to the state at program start (the stack's reset).
void pctcp_reset();

}  // namespace kiwa
