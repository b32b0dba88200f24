// BSD socket records and descriptors: the record behind every socket
// descriptor, the list and bitmap that hold them, the layer's start-up, the
// deletion of a record, the layer's daemon and critical section, the core's
// upcall, and the native sockets that carry a record's traffic.
#pragma once
#include <cstddef>
#include <cstdint>

#include <sys/kiwa_socket.h>
#include <tcp.h>

#include "core/misc.h"
#include "link/pcqueue.h"
#include "link/pcsed.h"
#include "transport/pcbuf.h"

namespace kiwa {

// Descriptors 0 to 4999 have a bit; 0 to 2 are the standard streams.
constexpr int SOCK_FD_MAX = 5000;
constexpr int SOCK_FD_FIRST = 3;
constexpr int SOCK_BACKLOG_MAX = 32;
constexpr uint32_t SOCK_MAGIC = SAFETY_TCP;

// state_bits
constexpr uint32_t SS_CREATED     = 0x001;
constexpr uint32_t SS_CONNECTED   = 0x002;
constexpr uint32_t SS_CONNECTING  = 0x004;
constexpr uint32_t SS_CLOSED      = 0x008;    // close was called, or the connection failed
constexpr uint32_t SS_NO_SEND     = 0x010;
constexpr uint32_t SS_NO_RECV     = 0x020;
constexpr uint32_t SS_USER_BUF    = 0x080;    // UDP user-buffer receive mode
constexpr uint32_t SS_NONBLOCK    = 0x100;
constexpr uint32_t SS_LISTENING   = 0x400;
constexpr uint32_t SS_ERROR_RECVD = 0x2000;   // pending_errno holds a reset, refusal or ICMP error

// sock_opts
constexpr uint32_t SO_ACCEPTCONN = 0x02;
constexpr uint32_t SO_KEEPALIVE = 0x08;
constexpr uint32_t SO_LINGER = 0x80;

// ip_flags
constexpr uint32_t IP_HDRINCL_FLAG = 0x08;    // the caller supplies the IP header on raw sends

struct Socket {
  int              fd;
  Socket*          next;               // sk_list, newest first
  sockaddr*        local_addr;         // 16 or 28 bytes (AF_INET6), null while unbound
  sockaddr*        remote_addr;        // the same forms, null until connected
  uint32_t         wait_s;             // seconds a blocking call may wait; 0 = no limit
  uint32_t         ip_flags;
  uint8_t          tos;
  uint8_t          ttl;
  uint8_t*         ip_opts;            // owned
  int              ip_opts_len;        // at most 40
  uint32_t         sock_opts;
  int              protocol;           // 6, 17, or the raw protocol (0 = any)
  int              type;               // SOCK_STREAM, SOCK_DGRAM, SOCK_RAW, SOCK_PACKET
  int              family;             // AF_INET, AF_INET6, AF_UNSPEC
  uint32_t         state_bits;
  int              pending_errno;      // reported by the next call
  uint32_t         close_time;         // seconds on the run-time clock when closed; 0 while open
  int              linger_wait;
  uint32_t         linger_s;           // seconds a closed TCP socket is kept
  int              dup_count;
  ms_timeout       keepalive_at;
  ms_timeout       connect_deadline;   // of a non-blocking connect
  _udp_Socket*     udp;                // owned
  _tcp_Socket*     tcp;                // owned
  raw_ip4_record*  raw4;               // chain of 5, owned
  raw_ip6_record*  raw6;               // chain of 5, owned
  uint8_t*         user_pool;          // owned
  uint32_t         user_pool_len;
  pkt_ringbuf*     pkt_queue;          // owned, with its slots behind it
  eth_capture_fn   prev_capture_hook;
  int              backlog;
  _tcp_Socket*     accept_queue[SOCK_BACKLOG_MAX];   // owned
  uint32_t         accept_aux[SOCK_BACKLOG_MAX];
  uint32_t         send_low_water;
  uint32_t         recv_low_water;
  uint32_t         magic;              // SOCK_MAGIC while the record is valid
};

// A packet socket's ring: 10 slots of 1520 bytes, each ending in its marker.
constexpr int SOCK_PKTQ_SLOTS = 10;
constexpr int SOCK_PKTQ_SLOT_SIZE = 1520;
struct sock_packet_ring {
  pkt_ringbuf q;
  uint8_t slots[SOCK_PKTQ_SLOTS * SOCK_PKTQ_SLOT_SIZE];
};
constexpr int SOCK_RAW_CHAIN = 5;

// The layer's state.
extern Socket*  sk_list;
extern uint8_t  sock_fd_bitmap[SOCK_FD_MAX / 8];
extern int      sock_fd_limit;         // 3 .. sock_fd_limit - 1 count as socket descriptors
extern int      sock_crit_level;
extern uint32_t sock_raw_arrivals;     // arrival numbers of the raw receive buffers
using sock_raw_input_fn = int (*)(const void* ip_header, unsigned len);
extern sock_raw_input_fn sock_raw4_hook;
extern sock_raw_input_fn sock_raw6_hook;
using sock_listen_fn = int (*)(void* listener);
extern sock_listen_fn sock_listen_hook;
extern int sock_promisc_requested;     // once: the driver was made promiscuous for packet sockets
extern int sock_ip6_enabled;           // once: IPv6 was set up for AF_INET6 sockets
// IPv6 set up for AF_INET6 sockets (the link-local address and the receive
// mode neighbour discovery needs), once: 0 when the driver refused.
int _sock_ip6_enable();

// The layer's one-time start-up (sock_init included): 1 up, 0 when the
// stack did not start. The result is kept.
int _sock_layer_init();

Socket* _sock_find_fd(int s);
// The record of a descriptor for the call `label`, which is traced first;
// without one, ", ENOTSOCK" or ", EBADF" is traced and the error set.
Socket* _sock_lookup(int s, const char* label);
// The length of the socket's form of address: 28 (AF_INET6), 20 (packet
// sockets' link-level address) or 16.
int _sock_addr_len(const Socket* sk);
// A descriptor with no socket: ", ENOTSOCK" (a standard stream or another
// character device) or ", EBADF" traced and set; -1.
int _sock_not_socket(int s);
// Deletes the record of a descriptor and releases it; the record that
// followed it. Damage to the layer's structures is fatal, naming the caller.
Socket* _sock_del_fd(int s, const char* file, unsigned line);
#define SOCK_DEL_FD(s) ::kiwa::_sock_del_fd((s), KIWA_SOURCE, __LINE__)
void _sock_free_fd(int s);
// The driver in promiscuous mode for packet sockets, asked once: false when
// it refused.
bool _sock_promiscuous();
// The driver back to its normal receive mode, as when the last IPv6 or
// packet socket goes, unless the configuration chose a mode or a joined
// group needs its multicast frames: false when the driver refused.
bool _sock_rx_mode_normal();
// The standard streams and other character devices: no socket there is
// ENOTSOCK rather than EBADF.
int _sock_is_dos_fd(int s);
bool sock_fd_in_use(int s);

void _sock_enter_crit();
void _sock_leave_crit();
void _sock_daemon();
// A STREAM record's state bits follow its connection's state, as the
// daemon keeps them.
void _sock_stream_state(Socket* sk);
int  _sock_core_hook(int op, void* arg, ...);
void _sock_set_listen_hook(sock_listen_fn fn);
void* _sock_native(int s, int protocol);
void sock_fortify_exit();

// -1 with the error number set (stack_errno and errno).
int sock_fail(int err);
// The same after tracing `text` (", EPIPE" ...).
int sock_fail_traced(const char* text, int err);
// A buffer outside the program's memory: ", EFAULT (buf ..., len ...)", -1.
int sock_fault(const void* buf, long len);
// The elements of a vector call, every one in memory before a byte moves:
// their total, or -1 with EINVAL (a negative count) or EFAULT (the vector
// or an element outside memory; `element_trace` formats index, base and
// length).
int64_t sock_vector_total(const iovec* v, int count, const char* element_trace);
// Damage and allocation failures: the text through print_hook, standard
// output flushed, exit status 255.
[[noreturn]] void sock_fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void* sock_calloc(size_t size, const char* file, unsigned line);
#define SOCK_CALLOC(size) ::kiwa::sock_calloc((size), KIWA_SOURCE, __LINE__)
// Seconds on the run-time's clock (close_time).
uint32_t sock_seconds_now();
// A call that comes with a later part of the socket interface.
int sock_not_yet(const char* label);

// Native opens (addresses and ports in network order): 1 opened, 0 failed
// with the error number set and the reason in the native socket's text.
int _sock_udp_open(Socket* sk, uint32_t ip, uint16_t lport, uint16_t rport);
int _sock_tcp_open(Socket* sk, uint32_t ip, uint16_t lport, uint16_t rport);
int _sock_tcp_listen(Socket* sk, uint32_t ip, uint16_t port);
int _sock_udp_listen(Socket* sk, uint32_t ip, uint16_t port);
// Datagram sockets over IPv6 cannot be opened: always 0, the record given
// its receive buffer all the same.
int _sock_udp6_open(Socket* sk);
// TCP to a 16-byte peer address: the peer's hardware address is waited
// for, up to ARP.TIMEOUT; 0 with EHOSTUNREACH when no advertisement came.
int _TCP6_open(Socket* sk, const uint8_t ip6[16], uint16_t lport, uint16_t rport);
// The hardware address an IPv6 datagram to addr goes to: a group's own, or
// the neighbour's, solicited again each second up to ARP.TIMEOUT. 0 when
// no advertisement came (a break ends the wait too).
int _sock_nd_resolve(const uint8_t addr[16], uint8_t mac[6]);
// Receive buffers of size + 8 bytes (at most 65535) from the heap checker.
int  _sock_set_rcvbuf(sock_header* s, uint32_t size);
void _sock_free_rcvbuf(_tcp_Socket* s);
void _sock_free_rcvbuf(_udp_Socket* s);

// Back to the state at program start (the stack's reset).
void socket_reset();

}  // namespace kiwa
