// Kiwa-32 native sockets: the records an application owns and hands to the
// open calls, and the poll loop that serves them.
//
// The stack's own layout fills 1736 bytes (UDP) and 4460 bytes (TCP); the
// records declared here are 1740 and 4470 bytes so that an application built
// against this header always allocates a little more than the stack touches.
// Start-up refuses callers whose records are smaller than the stack's layout.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kiwa {

using ms_timeout = uint32_t;   // absolute time on the stack's millisecond clock, 0 = unset

struct sock_header;
struct _udp_Socket;
struct _tcp_Socket;

// Receive upcall: (socket, data, length, source record, UDP header). UDP
// ignores the result; TCP takes it as the number of bytes accepted.
using sock_data_upcall = int (*)(sock_header* s, const uint8_t* data, int len,
                                 const void* src, const void* udp_hdr);
using sock_icmp_notify = void (*)(sock_header* s, uint8_t type, uint8_t code);
using sock_yield_fn = void (*)();

// The head common to both records. Its fields add up to 172 bytes; the last
// four bytes are held in reserve so that the head is 176 bytes as applications
// compiled against earlier releases expect.
struct sock_header {
  sock_header*     next;            // next record in the UDP or TCP list, newest first
  uint16_t         proto_kind;      // 6 TCP, 17 UDP, 0 closed; 8 / 0xDD86 raw receive chains
  uint8_t          ttl;
  char*            err_text;        // null, or the last error or close message
  char             err_text_buf[100];
  sock_yield_fn    yield_fn;
  sock_icmp_notify icmp_notify;
  uint8_t          icmp_err_limit;
  uint8_t          icmp_err_count;
  uint16_t         mode_bits;       // sock_mode_bits
  ms_timeout       user_timer;
  sock_data_upcall data_upcall;
  uint8_t          peer_mac[6];
  uint32_t         own_ip;          // host order, 0 = any
  uint32_t         peer_ip;         // host order, 0 = passive, all ones = broadcast peer
  uint16_t         peer_port;
  uint16_t         own_port;
  uint32_t         local_flags;     // sock_local_flags
  int              is_ip6;
  int              rx_len;
  int              max_rx_data;
  uint8_t*         rx_data;
  uint8_t          reserved[4];
};

constexpr uint32_t UDP_SIGNATURE = 0x3E45E154;
constexpr uint32_t SAFETY_TCP = 0x538F25A3;

struct _udp_Socket : sock_header {
  uint8_t  rx_buf[1521];            // max_rx_data 1520
  uint8_t  own_ip6[16];
  uint8_t  peer_ip6[16];            // all zero = passive
  uint32_t signature;               // UDP_SIGNATURE while open
  uint8_t  app_reserve[4];
};

enum tcp_state : uint32_t {
  LISTEN = 0,
  RESOLVE = 1,      // waiting for the next hop's hardware address before the SYN
  SYNSENT = 2,
  SYNREC = 3,
  ESTAB = 4,
  ESTCLOSE = 5,     // close requested while data is still queued
  FINWT1 = 6,
  FINWT2 = 7,
  CLOSWT = 8,
  CLOSING = 9,
  LASTACK = 10,
  TIMEWT = 11,
  CLOSED = 12,
};

// 4470 is not a multiple of four, so this record is laid out on two-byte
// alignment; every 32-bit field still sits at a multiple of four inside it.
#pragma pack(push, 2)
struct _tcp_Socket : sock_header {
  uint8_t    rx_buf[2049];          // max_rx_data 2048
  uint8_t    own_ip6[16];
  uint8_t    peer_ip6[16];
  uint8_t    pad0[3];
  tcp_state  state;
  uint32_t   rcv_nxt;
  uint32_t   snd_una;
  int32_t    unacked;
  uint32_t   dbug_words[4];         // kept by the packet debugger
  ms_timeout timeout;
  uint8_t    unhappy;
  uint8_t    recent;
  uint16_t   flags;
  uint32_t   window;
  uint32_t   adv_window;
  uint8_t    cwindow;
  uint8_t    wwindow;
  uint16_t   sent_span;             // bytes of the queue that went out at least once, not yet
                                    // acknowledged; unacked never passes it
  uint32_t   vj_sa;
  uint32_t   vj_sd;
  ms_timeout vj_last;
  uint32_t   rto;
  uint8_t    karn_count;
  uint8_t    tos;
  uint8_t    pad2[2];
  ms_timeout rtt_time;
  ms_timeout rtt_last_tx;
  uint32_t   ts_sent;
  uint32_t   ts_recent;
  uint32_t   ts_echo;
  uint32_t   max_seg;
  uint32_t   ooo_start;
  uint32_t   ooo_end;
  char*      secret;
  ms_timeout inactive_timer;
  ms_timeout data_timer;
  uint8_t    recv_wscale;
  uint8_t    send_wscale;
  uint16_t   tx_start;              // where the queue begins in tx_data (it wraps at
                                    // max_tx_data + 1)
  uint32_t   user_tx_len;
  uint8_t*   user_tx_buf;
  int32_t    tx_len;
  int32_t    max_tx_data;
  uint8_t*   tx_data;
  uint8_t    tx_buf[2049];          // max_tx_data 2048
  uint8_t    pad4[3];
  uint32_t   safetysig;
  uint32_t   safetytcp;
  uint8_t    app_reserve[10];
};
#pragma pack(pop)

// The bytes of each record that the stack itself uses.
constexpr unsigned UDP_SOCKET_USED = 1736;
constexpr unsigned TCP_SOCKET_USED = 4460;

// mode_bits
constexpr uint16_t SOCK_MODE_BINARY  = 0x01;
constexpr uint16_t SOCK_MODE_UDPCHK  = 0x02;
constexpr uint16_t SOCK_MODE_NAGLE   = 0x04;
constexpr uint16_t SOCK_MODE_NOFLUSH = 0x08;
constexpr uint16_t SOCK_MODE_SAWCR   = 0x10;

// local_flags
constexpr uint32_t SOCK_LF_WIN_UPDATE      = 0x1;
constexpr uint32_t SOCK_LF_NO_PSH          = 0x2;
constexpr uint32_t SOCK_LF_NO_OPTIONS      = 0x4;
constexpr uint32_t SOCK_LF_KEEPALIVE_SEEN  = 0x10;
constexpr uint32_t SOCK_LF_WAIT_FINWT2     = 0x20;
constexpr uint32_t SOCK_LF_KEEP_ON_TIMEOUT = 0x40;
constexpr uint32_t SOCK_LF_NO_INACTIVITY   = 0x400;
constexpr uint32_t SOCK_LF_FIN_RECEIVED    = 0x800;
constexpr uint32_t SOCK_LF_PSH_RECEIVED    = 0x1000;
constexpr uint32_t SOCK_LF_GAVE_UP         = 0x2000;
constexpr uint32_t SOCK_LF_TS_ECHO_DUE     = 0x4000;
constexpr uint32_t SOCK_LF_WSCALE_SEEN     = 0x8000;
constexpr uint32_t SOCK_LF_LISTENING       = 0x10000;
constexpr uint32_t SOCK_LF_SACK_OK_SEEN    = 0x20000;

constexpr uint16_t PROTO_KIND_TCP = 6;
constexpr uint16_t PROTO_KIND_UDP = 17;

// Requests of sock_set_mode.
constexpr uint16_t TCP_MODE_BINARY  = 0x01;
constexpr uint16_t TCP_MODE_ASCII   = 0x02;
constexpr uint16_t UDP_MODE_CHK     = 0x04;
constexpr uint16_t UDP_MODE_NOCHK   = 0x08;
constexpr uint16_t TCP_MODE_NAGLE   = 0x10;
constexpr uint16_t TCP_MODE_NONAGLE = 0x20;

// Address text of host-order IPv4 addresses: a dotted quad (0 when the text
// is none), and back into a 16-byte buffer (null: a static one).
uint32_t text_to_ip4(const char* text);
char* ip4_to_text(char* buf, uint32_t ip);

// Starts the stack once (later calls give the first result); the sizes of
// the caller's records are checked against the stack's layout (0 skips).
int sock_init(size_t tcp_size, size_t udp_size);

// TCP: an active open starts at once and completes in the background
// (sock_wait_for_open waits for it); a passive open waits for a peer (0 =
// any address or port; timeout in seconds, 0 = for ever). 1 on success, 0
// with stack_errno and err_text set.
int tcp_open(_tcp_Socket* s, uint16_t lport, uint32_t ip, uint16_t port, sock_data_upcall fn);
int tcp_listen(_tcp_Socket* s, uint16_t lport, uint32_t ip, uint16_t port, sock_data_upcall fn,
               uint16_t timeout);

// Reading and writing. sock_read and sock_write block (driving the stack)
// until everything went or the socket closed; the fast forms do what can be
// done at once. sock_enqueue sends from the caller's buffer without copying:
// it must stay untouched until the peer acknowledged it.
int sock_read(sock_header* s, uint8_t* buf, int len);
int sock_fastwrite(sock_header* s, const uint8_t* data, int len);
int sock_enqueue(sock_header* s, const uint8_t* data, int len);
void sock_abort(sock_header* s);
void sock_noflush(sock_header* s);
void sock_flush(sock_header* s);
void sock_flushnext(sock_header* s);
uint16_t sock_set_mode(sock_header* s, uint16_t mode);
sock_yield_fn sock_set_yield(sock_header* s, sock_yield_fn fn);
void sock_set_ttl(sock_header* s, uint8_t ttl);
int sock_keepalive(sock_header* s);

// Buffers and state.
uint32_t sock_rx_size(const sock_header* s);
uint32_t sock_rx_used(const sock_header* s);
uint32_t sock_rx_left(const sock_header* s);
uint32_t sock_tx_size(const sock_header* s);
uint32_t sock_tx_used(const sock_header* s);
uint32_t sock_tx_left(const sock_header* s);
int  sock_set_rx_buffer(sock_header* s, uint8_t* area, uint32_t size);
int  sock_peek(sock_header* s, uint8_t* buf, uint32_t len);
const char* sock_error_text(const sock_header* s);
void sock_clear_error(sock_header* s);
const char* sock_state_text(const sock_header* s);

// Waits: 0 / -1 / 1 as described with each; a hook's non-zero result ends
// the wait with that value. The result is also stored through `status`.
using sock_wait_hook = int (*)(sock_header* s);
int sock_wait_for_open(sock_header* s, int seconds, sock_wait_hook hook, int* status);
int sock_wait_for_data(sock_header* s, int seconds, sock_wait_hook hook, int* status);
int sock_wait_for_close(sock_header* s, int seconds, sock_wait_hook hook, int* status);
int sock_set_idle_timeout(sock_header* s, int seconds);
int sock_is_established(const sock_header* s);

// Line mode (ASCII mode: lines end in CR LF on the wire).
int sock_write_char(sock_header* s, int c);
int sock_write_text(sock_header* s, const char* text);
int sock_read_line(sock_header* s, char* buf, int size);
int sock_read_char(sock_header* s);

// Default yield function given to sockets opened from now on (null at start).
extern sock_yield_fn sock_yield_hook;

// One pass of the stack: takes in every waiting frame, runs the TCP timers
// and, every 500 ms, the background daemons. Returns the socket's proto_kind
// after the pass (0 for a null socket), so a caller loops until it closes.
int tcp_tick(sock_header* s);

// UDP: open towards a peer (0 = broadcast; local port 0 = any free one), or
// wait for whoever sends first (peer 0) or take datagrams from anyone without
// binding (peer all ones). 1 on success, 0 with stack_errno and err_text set.
int udp_open(_udp_Socket* s, uint16_t lport, uint32_t ip, uint16_t port, sock_data_upcall fn);
int udp_listen(_udp_Socket* s, uint16_t lport, uint32_t ip, uint16_t port, sock_data_upcall fn);
void udp_close(_udp_Socket* s);

// Calls on any native socket.
int sock_write(sock_header* s, const uint8_t* data, int len);
int sock_fastread(sock_header* s, uint8_t* buf, int len);
int sock_close(sock_header* s);
uint16_t sock_bytes_ready(sock_header* s);
void sock_set_timer(sock_header* s, int seconds);   // 0: no deadline
int  sock_timer_expired(sock_header* s);

// TCP MD5 signatures (RFC 2385), IPv4 only. Give the key after tcp_open or
// tcp_listen (they clear the record) and before the next tcp_tick: from then
// on every segment of the socket is signed and every segment received for it
// must carry a valid signature. A null key switches signing off. Returns the
// previous key, already freed: only whether it is null tells anything. An
// IPv6 socket takes no key (stack_errno E_AFNOSUPPORT).
const char* tcp_md5_secret(_tcp_Socket* s, const char* secret);

// User-buffer receive: the socket receives into the application's area
// (at most 65535 bytes). A UDP socket queues size / 1548 datagrams in it,
// each with its sender, read oldest first; a TCP socket appends its stream.
int sock_recv_init(sock_header* s, void* area, uint32_t size);
// The oldest datagram (UDP) or the first bytes waiting (TCP), at most len
// bytes; the sender's address (4 bytes, network order) and port (network
// order) go through `from` and `port` when given. Returns the bytes
// delivered, 0 when nothing waits, -1 for an empty datagram or a socket not
// in this mode (stack_errno E_BADF). Without peek what was read is gone.
int sock_recv_from(sock_header* s, void* from, uint16_t* port, void* buf, uint32_t len, int peek);
int sock_recv(sock_header* s, void* buf, uint32_t len);
// Bytes waiting: UDP the sum of the datagrams' lengths (an empty one counts
// 1), TCP the stream's; -1 when the socket is not in this mode.
int sock_recv_used(sock_header* s);

using tcp_daemon_fn = void (*)();
int tcp_daemon_add(tcp_daemon_fn fn);      // 1, or 0 when all 20 slots are taken
int tcp_daemon_remove(tcp_daemon_fn fn);   // 1 when found

// The packet debugger: called before sock_init, it has every frame the stack
// sends or handles written to the debug file as the "DEBUG." keys say (text
// headings, or pcap records with DEBUG.PCAP = 1, gzip-compressed when the
// file name ends in ".gz"), and the statistics added to a text file at exit.
void dbug_init();

// The statistics counters: back to zero (0), printed through print_hook, and
// one TCP socket's figures (1, or 0 for a socket that is not TCP; any
// pointer may be null).
int  stats_reset();
void stats_print_all();
int  stats_tcp_socket(const _tcp_Socket* s, int* days, uint16_t* inactive, uint16_t* cwindow,
                      uint32_t* srtt, uint32_t* rttdev);
extern int stats_flag;   // the application's own; cleared while the statistics print

}  // namespace kiwa
