// TCP connections: opens, close, abort, reset and ICMP errors.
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
#include "transport/tcp_md5.h"

// --- TCP connections --------------------------------------------------------

namespace kiwa {

tcp_rtt_entry tcp_rtt_cache[TCP_RTT_CACHE_SIZE];
ms_timeout tcp_retran_timer;
ms_timeout tcp_reset_timer;

namespace {

constexpr uint32_t TCP_ISN_MIN = 1;
constexpr uint32_t TCP_ISN_MAX = 0xFFFFFFFF;
constexpr unsigned FINWT1_TIMEOUT = 13000;
constexpr unsigned LASTACK_CLOSE_TIMEOUT = 10000;
constexpr uint32_t TCP_VJSA_INITIAL = 220;

bool tcp_is_linked(const _tcp_Socket* s) { return sock_in_list(tcp_socket_list, s); }

}  // namespace

bool tcp_synchronized(const _tcp_Socket* s) { return s->state >= ESTAB && s->state < CLOSED; }

bool tcp_fin_outstanding(const _tcp_Socket* s) {
  return (s->flags & tcp_FlagFIN) &&
         (s->state == FINWT1 || s->state == CLOSING || s->state == LASTACK);
}

uint32_t tcp_sent_unacked(const _tcp_Socket* s) {
  uint32_t queued = s->tx_len > 0 ? uint32_t(s->tx_len) : 0;
  return s->sent_span < queued ? s->sent_span : queued;
}

uint32_t tcp_send_edge(const _tcp_Socket* s) {
  uint32_t span = tcp_sent_unacked(s);
  if (s->state == SYNSENT || s->state == SYNREC) ++span;
  // The FIN rides on the segment with the last queued byte: it can have gone
  // only once every byte has.
  if (tcp_fin_outstanding(s) && span == uint32_t(s->tx_len > 0 ? s->tx_len : 0)) ++span;
  return s->snd_una + span;
}

int tcp_handshake_done(const _tcp_Socket* s) { return s->state > SYNREC ? 1 : 0; }

_tcp_Socket* _tcp_unthread(_tcp_Socket* s, int free_tx) {
  if (!s) return nullptr;
  _tcp_Socket* follower = nullptr;
  bool was_linked = false;
  for (_tcp_Socket** link = &tcp_socket_list; *link; link = reinterpret_cast<_tcp_Socket**>(&(*link)->next)) {
    if (*link == s) {
      follower = static_cast<_tcp_Socket*>(s->next);
      *link = follower;
      was_linked = true;
      break;
    }
  }
  // Every path that ends a connection comes here: its port is free again,
  // and its key goes, as the next open clears the record.
  if (was_linked) {
    sock_release_localport(s);
    tcp_md5_forget(s);
  }
  if (!(s->rx_len > 0 && s->state <= ESTCLOSE)) s->proto_kind = 0;
  s->state = CLOSED;
  if (free_tx && s->tx_data && s->tx_data != s->tx_buf && get_mem32(s->tx_data - 4) == SAFETY_TCP) {
    KIWA_FREE(s->tx_data - 4);
    s->tx_data = nullptr;
    s->tx_len = 0;
  }
  return follower;
}

namespace {

// The fields every open starts from.
void tcp_fill_common(_tcp_Socket* s, uint32_t ip, uint16_t port, sock_data_upcall fn) {
  s->rx_data = s->rx_buf;
  s->tx_data = s->tx_buf;
  s->max_rx_data = TCP_RX_BUF_MAX;
  s->max_tx_data = TCP_RX_BUF_MAX;
  s->cwindow = 1;
  s->wwindow = 0;
  s->max_seg = uint32_t(tcp_mss_default);
  s->proto_kind = PROTO_KIND_TCP;
  s->vj_sa = TCP_VJSA_INITIAL;
  s->ttl = uint8_t(_ip4_def_ttl);
  s->peer_ip = ip;
  s->peer_port = port;
  s->snd_una = random_range(TCP_ISN_MIN, TCP_ISN_MAX);
  s->data_upcall = fn;
  s->yield_fn = sock_yield_hook;
  s->safetysig = SAFETY_TCP;
  s->safetytcp = SAFETY_TCP;
  s->mode_bits = SOCK_MODE_BINARY;
  if (tcp_nagle) s->mode_bits |= SOCK_MODE_NAGLE;
}

// Steps shared by both opens: a record still in use ends first, then the
// record starts from zero. A record never opened holds no pointers to trust.
bool tcp_begin_open(_tcp_Socket* s, bool count) {
  if (tcp_is_linked(s)) _tcp_unthread(s, 1);
  std::memset(static_cast<void*>(s), 0, TCP_SOCKET_USED);
  if (count) ++tcp_counters.connattempt;
  s->state = CLOSED;
  if (!_eth_opened) {
    set_stack_errno(E_NETDOWN);
    sock_set_error(s, "Packet driver not initialised");
    return false;
  }
  return true;
}

// A local port for the open. An automatic choice that finds every port in
// use fails rather than share one with another socket.
bool tcp_take_port(_tcp_Socket* s, uint16_t lport, int check_bitmap) {
  bool automatic = lport == 0 || lport == 0xFFFF;
  bool last_taken = automatic && localport_in_use(0xFFFF, check_bitmap);
  uint16_t port = find_free_localport(lport, check_bitmap);
  if (automatic && port == 0xFFFF && last_taken) return false;
  s->own_port = port;
  return true;
}

// The open found no port: the record is left as a failed open leaves it.
int tcp_no_port(_tcp_Socket* s) {
  std::memset(static_cast<void*>(s), 0, TCP_SOCKET_USED);
  s->state = CLOSED;
  set_stack_errno(E_ADDRINUSE);
  sock_set_error(s, "No free local port");
  return 0;
}

void tcp_link(_tcp_Socket* s) {
  s->next = tcp_socket_list;
  tcp_socket_list = s;
}

}  // namespace

int tcp_open(_tcp_Socket* s, uint16_t lport, uint32_t ip, uint16_t port, sock_data_upcall fn) {
  if (!tcp_begin_open(s, true)) return 0;
  if (ip == 0 || _ip4_is_my_addr(ip) || _ip4_is_multicast(ip)) {
    set_stack_errno(E_INVAL);
    sock_copy_error_ip(s, "Illegal destination ", ip);
    return 0;
  }
  if (!arp_start_lookup(ip)) {
    set_stack_errno(E_HOSTUNREACH);
    sock_copy_error_ip(s, "Failed to start ARP lookup ", ip);
    return 0;
  }
  tcp_fill_common(s, ip, port, fn);
  if (!tcp_take_port(s, lport, 1)) return tcp_no_port(s);
  tcp_set_rto(s, uint32_t(tcp_open_timeout));
  s->own_ip = my_ip_addr;
  s->state = RESOLVE;
  s->local_flags = SOCK_LF_WAIT_FINWT2;
  s->unhappy = 1;
  s->flags = tcp_FlagSYN;
  tcp_link(s);
  return 1;
}

int tcp_listen(_tcp_Socket* s, uint16_t lport, uint32_t ip, uint16_t port, sock_data_upcall fn,
               uint16_t timeout) {
  if (!tcp_begin_open(s, false)) return 0;
  if (_ip4_is_multicast(ip)) {
    set_stack_errno(E_INVAL);
    sock_copy_error_ip(s, "Illegal destination ", ip);
    return 0;
  }
  tcp_fill_common(s, ip, port, fn);
  if (!tcp_take_port(s, lport, 0)) return tcp_no_port(s);
  s->state = LISTEN;
  s->local_flags = SOCK_LF_LISTENING | SOCK_LF_WAIT_FINWT2;
  // The peer given here restricts whom the listener takes, also after a reset.
  if (ip) s->local_flags |= SOCK_LF_PEER_IP_SET;
  if (port) s->local_flags |= SOCK_LF_PEER_PORT_SET;
  if (timeout) s->timeout = tcp_timer_set(uint32_t(timeout) * 1000u);
  tcp_link(s);
  return 1;
}

void _tcp_close(_tcp_Socket* s) {
  __trace2com("_tcp_close");
  if (!is_tcp(s)) {
    __trace2com("_tcp_close~0");
    return;
  }
  switch (s->state) {
    case SYNREC:
      // Our SYN is not acknowledged yet: the FIN can only follow it once
      // the handshake has completed.
      s->local_flags |= SOCK_LF_CLOSE_PENDING;
      s->unhappy = 1;
      break;
    case ESTAB:
    case ESTCLOSE:
      if (s->tx_len > 0) {
        s->flags |= tcp_FlagPUSH | tcp_FlagACK;
        if (s->state == ESTAB) {
          s->state = ESTCLOSE;
          TCP_SENDSOON(s);
        }
        s->unhappy = 1;
      } else {
        sock_set_error_once(s, "Connection closed normally");
        s->flags = tcp_FlagACK | tcp_FlagFIN;
        s->state = FINWT1;
        s->timeout = tcp_timer_set(FINWT1_TIMEOUT);
        s->rtt_time = 0;
        TCP_SEND(s);
        s->unhappy = 1;
      }
      break;
    case CLOSWT:
      s->timeout = tcp_timer_set(LASTACK_CLOSE_TIMEOUT);
      s->state = LASTACK;
      s->flags |= tcp_FlagFIN;
      TCP_SEND(s);
      s->unhappy = 1;
      break;
    case RESOLVE:
    case SYNSENT:
      s->state = CLOSED;
      _tcp_unthread(s, 0);
      break;
    default:
      break;
  }
  __trace2com("_tcp_close~");
}

_tcp_Socket* _tcp_abort(_tcp_Socket* s, const char* file, unsigned line) {
  if (dbug_text_file())
    dbug_printf("_tcp_abort(%08lX) called from %s (%u). State %s\n",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(s)), file, line,
                tcp_state_name(s->state));
  if (!s->err_text) sock_copy_error(s, "TCP Abort");
  if (s->state >= SYNSENT && s->state <= LASTACK) {
    // After our FIN the peer expects the number behind it.
    if (tcp_fin_outstanding(s)) ++s->snd_una;
    s->flags = tcp_FlagRST | tcp_FlagACK;
    s->unhappy = 1;
    s->tx_len = 0;
    s->user_tx_len = 0;
    if (s->karn_count == 2) s->karn_count = 0;
    if (s->state == SYNSENT || s->state == SYNREC) {
      s->rtt_time = 0;
      tcp_rtt_clear(s);
    }
    TCP_SEND(s);
  }
  s->unhappy = 0;
  s->proto_kind = 0;
  s->tx_len = 0;
  return _tcp_unthread(s, 1);
}

void tcp_reset_to_listen(_tcp_Socket* s) {
  if (!_pkt_is_serial) std::memset(s->peer_mac, 0, sizeof s->peer_mac);
  s->local_flags &= ~(SOCK_LF_WIN_UPDATE | SOCK_LF_KEEPALIVE_SEEN | SOCK_LF_FIN_RECEIVED |
                      SOCK_LF_GAVE_UP | SOCK_LF_CLOSE_PENDING | SOCK_LF_WIN_PROBING |
                      SOCK_LF_TS_ECHO_DUE | SOCK_LF_WSCALE_SEEN | SOCK_LF_SACK_OK_SEEN |
                      SOCK_LF_PSH_RECEIVED);
  s->cwindow = 1;
  s->wwindow = 0;
  s->rtt_time = 0;
  s->unhappy = 0;
  if (!(s->local_flags & SOCK_LF_PEER_PORT_SET)) s->peer_port = 0;
  if (!(s->local_flags & SOCK_LF_PEER_IP_SET)) s->peer_ip = 0;
  s->own_ip = 0;
  // An IPv6 listener takes any peer, as it did before this one.
  std::memset(s->peer_ip6, 0, sizeof s->peer_ip6);
  std::memset(s->own_ip6, 0, sizeof s->own_ip6);
  s->data_timer = 0;
  s->inactive_timer = 0;
  s->timeout = 0;
  s->karn_count = 0;
  // Nothing of the connection that ended may leak into the next one.
  s->rx_len = 0;
  s->tx_len = 0;
  s->user_tx_len = 0;
  s->unacked = 0;
  s->sent_span = 0;
  s->ooo_start = s->ooo_end = 0;
  s->rcv_nxt = 0;
  s->window = 0;
  s->adv_window = 0;
  s->flags = 0;
  s->max_seg = uint32_t(tcp_mss_default);
  s->rto = 0;
  s->vj_sa = TCP_VJSA_INITIAL;
  s->vj_sd = 0;
  s->vj_last = 0;
  s->icmp_err_count = 0;
  s->send_wscale = 0;
  s->state = LISTEN;
  if (dbug_text_file()) dbug_write("tcp_sockreset(): continue to LISTEN\n");
}

void tcp_sockreset(_tcp_Socket* s, int proxy) {
  const char* msg = proxy ? "Proxy reset connection" : "Remote reset connection";
  if (debug_level != 0) con_putsnl(lang_translate(msg));
  if (s->state == SYNREC)
    ++tcp_counters.conndrops;
  else
    ++tcp_counters.drops;
  if (s->state != CLOSED && s->state != LASTACK) s->rx_len = 0;
  s->ooo_start = s->ooo_end = 0;
  s->tx_len = 0;
  s->user_tx_len = 0;
  // A listener whose handshake was reset takes the next peer. Once the
  // connection was established its program may be reading it: the reset
  // ends it, so no byte of a later peer can join its stream.
  if ((s->local_flags & SOCK_LF_LISTENING) && s->state == SYNREC) {
    tcp_reset_to_listen(s);
    return;
  }
  sock_set_error(s, msg);
  s->state = CLOSED;
  s->proto_kind = 0;
  if (sock_hook) sock_hook(SOCK_HOOK_TCP_RESET, s);
  _tcp_unthread(s, 1);
}

namespace {

void tcp_slow_down(_tcp_Socket* s) {
  s->cwindow = 1;
  s->wwindow = 1;
  uint64_t sa = uint64_t(s->vj_sa) * 4, sd = uint64_t(s->vj_sd) * 4;
  s->vj_sa = uint32_t(sa < uint64_t(uint32_t(tcp_max_vjsa)) ? sa : uint32_t(tcp_max_vjsa));
  s->vj_sd = uint32_t(sd < uint64_t(uint32_t(tcp_max_vjsd)) ? sd : uint32_t(tcp_max_vjsd));
  tcp_set_rto(s, uint32_t(uint64_t(s->rto) * 4 < TCP_RTO_MAX ? s->rto * 4 : TCP_RTO_MAX));
  tcp_rtt_add(s, s->rto, uint32_t(link_mtu));
}

// Unreachable codes that tell of a path problem that may pass (RFC 1122):
// network and host unreachable, unknown or unreachable for the service type.
bool soft_unreach(uint8_t code) {
  switch (code) {
    case 0: case 1: case 5: case 6: case 7: case 11: case 12: return true;
    default: return false;
  }
}

void tcp_icmp_trouble(_tcp_Socket* s, const char* msg, bool soft) {
  // An established connection outlives a path that is down for a while.
  if (soft && tcp_synchronized(s)) {
    tcp_slow_down(s);
    return;
  }
  if (tcp_icmp_retry_check(s, msg))
    tcp_slow_down(s);
  else
    TCP_ABORT(s);
}

}  // namespace

void _tcp_cancel(bounded_reader quote, uint8_t type, uint8_t code, const char* msg,
                 const void* arg) {
  // Every ICMP error quotes at least 8 bytes of our segment: ports and
  // sequence number. Where the quote holds fewer, nothing can be matched.
  unsigned ihl = (quote.u8(0) & 0x0Fu) * 4u;
  if (ihl < sizeof(ip4_header) || !quote.has(ihl, 8)) return;
  uint16_t our_port = quote.be16(ihl), their_port = quote.be16(ihl + 2);
  uint32_t their_ip = quote.be32(16);
  uint32_t quoted_seq = quote.be32(ihl + 4);

  _tcp_Socket* s = tcp_socket_list;
  // The quote is of an IPv4 datagram: only IPv4 connections sent it.
  while (s && (s->is_ip6 || !(s->own_port == our_port && s->peer_port == their_port &&
                             s->peer_ip == their_ip)))
    s = static_cast<_tcp_Socket*>(s->next);
  if (!s) return;
  // Source quench is deprecated (RFC 6633); and an error about a segment
  // that is not in flight is not about this connection (RFC 5927).
  if (type == ICMP_SOURCEQUENCH) return;
  if (int32_t(quoted_seq - s->snd_una) < 0 || int32_t(quoted_seq - tcp_send_edge(s)) >= 0) return;

  switch (type) {
    case ICMP_UNREACH:
      if (code == 4) {
        STACK_ASSERT(arg != NULL);
        tcp_mss_reduce(s, get_mem16(arg));
      } else {
        tcp_icmp_trouble(s, msg, soft_unreach(code));
      }
      break;
    case ICMP_REDIRECT:
      if (s->state <= ESTCLOSE) {
        STACK_ASSERT(arg != NULL);
        if (!s->err_text && msg) sock_copy_error(s, msg);
        _ip_recursion = 1;
        _arp_resolve(get_mem32(arg), s->peer_mac);
        _ip_recursion = 0;
      }
      break;
    case ICMP_TIMXCEED:
      if (s->ttl < 255) ++s->ttl;
      tcp_icmp_trouble(s, msg, true);
      break;
    case ICMP_PARAMPROB:
      if (!s->err_text && msg) sock_copy_error(s, msg);
      TCP_ABORT(s);
      break;
    default:
      break;
  }
  if (s->icmp_notify) s->icmp_notify(s, type, code);
}

void tcp_mss_reduce(_tcp_Socket* s, uint16_t mtu) {
  if (!is_tcp(s)) return;
  constexpr uint32_t floor = 536;
  uint32_t mss = s->max_seg;
  if (mtu != 0)
    mss = mtu > 40 ? uint32_t(mtu) - 40 : 0;
  else if (mss > floor)
    mss -= 20;
  if (mss < floor) mss = floor;
  if (mss > uint32_t(tcp_mss_default)) mss = uint32_t(tcp_mss_default);
  s->max_seg = mss;
  if (dbug_text_file())
    dbug_printf("MSS for %s reduced to %u\n", ip4_to_text(nullptr, s->peer_ip), unsigned(mss));
}

int tcp_icmp_retry_check(_tcp_Socket* s, const char* msg) {
  uint8_t before = s->icmp_err_count;
  if (s->icmp_err_count < 255) ++s->icmp_err_count;
  if (before <= s->icmp_err_limit || s->icmp_err_limit >= 100) return 1;
  if (!s->err_text && msg) sock_copy_error(s, msg);
  s->rx_len = 0;
  s->tx_len = 0;
  s->user_tx_len = 0;
  s->unhappy = 0;
  s->local_flags |= SOCK_LF_GAVE_UP;
  return 0;
}

void tcp_rtt_clear(_tcp_Socket* s) {
  tcp_rtt_entry& e = tcp_rtt_row(s);
  if (tcp_rtt_holds(e, s)) e = {};
}

}  // namespace kiwa
