#include "transport/tcp_fsm.h"

#include <cstdio>
#include <cstring>

#include "core/bounded.h"
#include "core/fortify.h"
#include "core/hostid.h"
#include "core/language.h"
#include "core/misc.h"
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
#include "net/ip6_in.h"
#include "transport/pcbuf.h"
#include "transport/tcp_md5.h"

namespace kiwa {

namespace {


// The segment being processed, decoded once by the input handler; valid
// during one call of the state machine only.
struct tcp_segment {
  const void* ip;           // the IPv4 or IPv6 header
  const uint8_t* tcp;       // first byte of the TCP header
  unsigned tcp_len;         // header and data, as far as they really arrived
  unsigned hdr_len;         // data offset in bytes (20..60, within tcp_len)
  unsigned data_len;
  uint32_t seq;
  uint32_t ack;
  uint8_t flags;
  int is_ip4;               // 0: the segment came over IPv6
  uint32_t src, dst;        // IPv4, host order
  const uint8_t* src6;      // IPv6: the header's addresses
  const uint8_t* dst6;
  bool window_opened;       // a window we were probing opened again
};
tcp_segment seg;

constexpr uint8_t TCPOPT_EOL = 0;
constexpr uint8_t TCPOPT_NOP = 1;
constexpr uint8_t TCPOPT_MSS = 2;
constexpr uint8_t TCPOPT_WSCALE = 3;
constexpr uint8_t TCPOPT_SACK_OK = 4;
constexpr uint8_t TCPOPT_TIMESTAMP = 8;
constexpr uint8_t TCPOPT_14 = 14;
constexpr int TCP_MAX_OPTIONS = 10;
constexpr unsigned SYNREC_TIMEOUT = 13000;
constexpr unsigned FINWT2_TIMEOUT = 13000;
constexpr unsigned CLOSING_TIMEOUT = 13000;
constexpr unsigned LASTACK_TIMEOUT = 10000;
constexpr unsigned TIMEWT_TIMEOUT = 2000;
constexpr unsigned WSCALE_MAX = 14;

bool seq_before(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
bool seq_after(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }


const uint8_t* bytes_of(const tcp_header* tcp) { return reinterpret_cast<const uint8_t*>(tcp); }
unsigned header_len_of(const tcp_header* tcp) { return unsigned(bytes_of(tcp)[12] >> 4) * 4u; }

bool has_ooo_range(const _tcp_Socket* s) { return s->ooo_start != s->ooo_end; }

// The type of service of IPv4 segments raises the connection's own; IPv6
// has no such byte here.
void take_tos(_tcp_Socket* s, const void* ip) {
  if (!seg.is_ip4) return;
  uint8_t tos = static_cast<const ip4_header*>(ip)->tos;
  if (tos > s->tos) s->tos = tos;
}

// The sequence number of the FIN of this segment: behind its data (and
// behind its SYN).
uint32_t fin_seq() { return seg.seq + seg.data_len + ((seg.flags & tcp_FlagSYN) ? 1u : 0u); }

// Options must stay inside the header: a length byte below 2 or an option
// running past the data offset makes the whole segment suspect.
bool options_well_formed(const uint8_t* opt, unsigned len) {
  bounded_reader r(opt, len);
  unsigned i = 0;
  while (i < len) {
    uint8_t kind = r.u8(i);
    if (kind == TCPOPT_EOL) return true;
    if (kind == TCPOPT_NOP) {
      ++i;
      continue;
    }
    if (!r.has(i, 2)) return false;
    uint8_t olen = r.u8(i + 1);
    if (olen < 2 || !r.has(i, olen)) return false;
    i += olen;
  }
  return true;
}

void take_mss(_tcp_Socket* s, uint32_t value) {
  // A peer asking for tiny segments would leave no room for data behind our
  // own options; what it asks for below the floor is taken as the floor.
  if (value < TCP_MIN_PEER_MSS) value = TCP_MIN_PEER_MSS;
  if (s->max_seg == 0 || value < s->max_seg) {
    s->max_seg = value;
    if (debug_level > 1) (*print_hook)("Setting MSS %u\n", unsigned(value));
  }
}

// The options of a received segment (well-formed, checked on arrival).
void tcp_read_options(_tcp_Socket* s, const uint8_t* tcp, unsigned hdr_len, uint8_t flags,
                      uint32_t seq) {
  if (hdr_len <= TCP_HDR_LEN) return;
  s->local_flags &= ~SOCK_LF_TS_ECHO_DUE;
  bounded_reader r(tcp + TCP_HDR_LEN, hdr_len - TCP_HDR_LEN);
  bool syn = flags & tcp_FlagSYN;
  unsigned i = 0;
  for (int n = 0; n < TCP_MAX_OPTIONS && i < r.size(); ++n) {
    uint8_t kind = r.u8(i);
    if (kind == TCPOPT_EOL) break;
    if (kind == TCPOPT_NOP) {
      ++i;
      continue;
    }
    uint8_t olen = r.u8(i + 1);
    if (olen < 2) break;
    switch (kind) {
      case TCPOPT_MSS:
        if (syn && olen == 4 && r.has(i, 4)) take_mss(s, r.be16(i + 2));
        break;
      case TCPOPT_WSCALE:
        if (syn && olen == 3 && r.has(i, 3)) {
          uint8_t v = r.u8(i + 2);
          s->send_wscale = v < WSCALE_MAX ? v : uint8_t(WSCALE_MAX);
          s->local_flags |= SOCK_LF_WSCALE_SEEN;
        }
        break;
      case TCPOPT_SACK_OK:
        if (syn) s->local_flags |= SOCK_LF_SACK_OK_SEEN;
        break;
      case TCPOPT_TIMESTAMP:
        if (olen == 10 && r.has(i, 10) &&
            (syn || ((flags & tcp_FlagACK) && seq == s->rcv_nxt))) {
          s->ts_recent = r.be32(i + 2);
          s->ts_echo = r.be32(i + 6);
          s->local_flags |= SOCK_LF_TS_ECHO_DUE;
        }
        break;
      case TCPOPT_14:
      default:
        break;
    }
    i += olen;
  }
}

}  // namespace

// --- Receive buffer ------------------------------------------------------------

void copy_in_order(_tcp_Socket* s, const uint8_t* data, unsigned count) {
  std::memcpy(s->rx_data + s->rx_len, data, count);
  s->rx_len += int(count);
  s->rcv_nxt += count;
}

void append_out_of_order(_tcp_Socket* s, const uint8_t* data, unsigned count) {
  std::memcpy(s->rx_data + s->rx_len + (s->ooo_end - s->rcv_nxt), data, count);
  s->ooo_end += count;
}

void tcp_set_window(_tcp_Socket* s, const tcp_header* tcp) {
  uint32_t window = get_be16(&tcp->window);
  if ((s->local_flags & SOCK_LF_WIN_PROBING) && window > 0) {
    // The probes backed the timer off; the estimate holds again, and what
    // waited for the window goes now.
    s->local_flags &= ~SOCK_LF_WIN_PROBING;
    tcp_set_rto(s, tcp_rto_estimate(s));
    // The probe's byte was not taken: sending resumes from the oldest one.
    s->unacked = 0;
    seg.window_opened = true;
  }
  s->window = window;
  if (s->tx_data != s->tx_buf || s->window <= uint32_t(s->max_tx_data)) return;

  uint32_t size = uint16_t(s->window);
  if (_eth_is_ndis3pkt && size > uint32_t(6 * tcp_mss_default)) size = uint32_t(6 * tcp_mss_default);
  if (size <= uint32_t(s->max_tx_data)) return;
  auto* area = static_cast<uint8_t*>(KIWA_MALLOC(size + 8));
  if (!area) return;
  put_mem32(area, SAFETY_TCP);
  put_mem32(area + 4 + size, SAFETY_TCP);
  // In zero-copy mode the queue lives in the caller's buffer, not here.
  if (s->user_tx_len == 0 && s->tx_len > 0) {
    uint32_t n = uint32_t(s->tx_len) < size - 1 ? uint32_t(s->tx_len) : size - 1;
    tcp_tx_copy(s, 0, area + 4, n);
  }
  s->tx_start = 0;
  s->tx_data = area + 4;
  s->max_tx_data = int32_t(size - 1);
  dbug_printf("tcp_set_window (%u): buf %p, size %lu, datalen %u\n", unsigned(__LINE__),
              static_cast<void*>(area), static_cast<unsigned long>(size), unsigned(s->tx_len));
}

int tcp_process_ACK(_tcp_Socket* s, long* acked) {
  long d = long(int32_t(seg.ack - s->snd_una));
  if (acked) *acked = d;
  // Only what went out can be acknowledged: bytes still queued behind it,
  // or a FIN that has not gone, are no peer's to take.
  long sent = long(tcp_sent_unacked(s));
  if (d < 0 || d > long(tcp_send_edge(s) - s->snd_una)) return 0;

  long data = d < sent ? d : sent;
  if (s->user_tx_len > 0) {
    uint32_t n = uint32_t(data) < s->user_tx_len ? uint32_t(data) : s->user_tx_len;
    s->user_tx_len -= n;
    s->user_tx_buf += n;
    s->tx_len -= int32_t(data);
  } else {
    tcp_tx_drop(s, uint32_t(data));
  }
  // After a retransmission went back to the oldest byte, the acknowledgement
  // may cover more than was sent since.
  s->unacked = s->unacked > int32_t(data) ? s->unacked - int32_t(data) : 0;
  s->sent_span = uint16_t(s->sent_span - uint16_t(data));
  s->snd_una += uint32_t(data);
  // The FIN's own number is left to the state handlers, which move on once
  // it is acknowledged; until then its retransmission stays armed.
  if (s->unacked == 0 && s->tx_len == 0 && !tcp_fin_outstanding(s)) s->rtt_time = 0;
  ++tcp_counters.rcvackpack;
  tcp_counters.rcvackbyte += uint32_t(d);
  return 1;
}

int tcp_process_data(_tcp_Socket* s, const tcp_header* tcp, int len, uint8_t* flags) {
  if (s->icmp_err_count > 0) --s->icmp_err_count;
  tcp_set_window(s, tcp);

  const uint8_t* bytes = bytes_of(tcp);
  unsigned hdr_len = header_len_of(tcp);
  uint32_t seq = get_be32(&tcp->seqnum);
  // How far the segment starts before the next byte we expect; with the SYN
  // counted it may reach one past the 32-bit range.
  int64_t ldiff = int32_t(s->rcv_nxt - seq);
  if (*flags & tcp_FlagSYN) --ldiff;

  tcp_read_options(s, bytes, hdr_len, *flags, seq);

  len -= int(hdr_len);
  if (len < 0) {
    ++tcp_counters.rcvbadoff;
    len = 0;
  }
  if (*flags & (tcp_FlagSYN | tcp_FlagRST)) return 0;
  dbug_printf("tcp_process_data (%u): len %u, ldiff %ld\n", unsigned(__LINE__), unsigned(len),
              long(ldiff));

  if (ldiff == 0) {
    ++tcp_counters.rcvpack;
    tcp_counters.rcvbyte += uint32_t(len);
  } else {
    ++tcp_counters.rcvoopack;
    tcp_counters.rcvoobyte += uint32_t(len);
  }
  if (len == 0) return 0;

  const uint8_t* data = bytes + hdr_len;
  int64_t fresh = int64_t(len) - ldiff;
  if (fresh < 0 || fresh > int64_t(s->adv_window)) {
    dbug_printf("tcp_ProcessData (%u): packet ends outside %lu/%lu\n", unsigned(__LINE__),
                static_cast<unsigned long>(s->rcv_nxt),
                static_cast<unsigned long>(s->rcv_nxt + s->adv_window));
    return 0;
  }
  // Bytes are only ever stored inside the receive buffer.
  if (!s->data_upcall) {
    int64_t end = ldiff < 0 ? int64_t(s->rx_len) - ldiff + len : int64_t(s->rx_len) + fresh;
    if (end > int64_t(s->max_rx_data)) return 0;
  }

  if (ldiff < 0) {
    ++tcp_counters.rcvdupack;
    tcp_counters.rcvdupbyte += uint32_t(len);
    *flags &= uint8_t(~tcp_FlagFIN);
    s->unhappy = 1;
    // Data handed to an upcall leaves the buffer behind: nothing out of
    // order can wait there for the gap to fill.
    if (s->data_upcall) return -1;
    unsigned gap = unsigned(-ldiff);
    unsigned ulen = unsigned(len);
    if (!has_ooo_range(s)) {
      s->ooo_start = s->ooo_end = seq;
      append_out_of_order(s, data, ulen);
    } else if (s->ooo_end == seq) {
      append_out_of_order(s, data, ulen);
    } else {
      unsigned start = s->ooo_start - s->rcv_nxt;
      unsigned end = s->ooo_end - s->rcv_nxt;
      if (gap < start && gap + ulen >= start) {
        unsigned n = start - gap;
        std::memcpy(s->rx_data + s->rx_len + gap, data, n);
        s->ooo_start -= n;
      }
      if (gap <= end && gap + ulen > end) append_out_of_order(s, data + (end - gap), gap + ulen - end);
    }
    return -1;
  }

  const uint8_t* news = data + ldiff;
  if (s->data_upcall) {
    int taken = s->data_upcall(s, news, int(fresh), nullptr, nullptr);
    if (taken < 0) taken = 0;
    if (taken > fresh) taken = int(fresh);
    s->rcv_nxt += uint32_t(taken);
  } else if (has_ooo_range(s) && !seq_before(s->rcv_nxt + uint32_t(fresh), s->ooo_start)) {
    uint32_t first = s->rcv_nxt;
    uint32_t old_end = s->ooo_end;
    copy_in_order(s, news, s->ooo_start - s->rcv_nxt);
    s->rx_len += int(s->ooo_end - s->ooo_start);
    s->rcv_nxt = s->ooo_end;
    s->ooo_start = s->ooo_end = 0;
    uint32_t seg_end = first + uint32_t(fresh);
    if (seq_after(seg_end, old_end)) copy_in_order(s, news + (old_end - first), seg_end - old_end);
  } else {
    copy_in_order(s, news, unsigned(fresh));
  }
  s->unhappy = (s->tx_len > 0 || tcp_fin_outstanding(s)) ? 1 : 0;
  return 0;
}

// --- State handlers ---------------------------------------------------------------

int tcp_listen_state(_tcp_Socket** sp, const void* ip, const tcp_header* tcp, uint8_t flags) {
  _tcp_Socket* s = *sp;
  if (!(flags & tcp_FlagSYN)) {
    _tcp_send_reset(s, ip, tcp, KIWA_SOURCE, __LINE__);
    ++tcp_counters.conndrops;
    if (!_pkt_is_serial) std::memset(s->peer_mac, 0, sizeof s->peer_mac);
    return 0;
  }
  if (!_pkt_is_serial) std::memcpy(s->peer_mac, _eth_mac_src(ip), sizeof s->peer_mac);
  if (sock_hook && sock_hook(SOCK_HOOK_LISTEN_SYN, sp) == 0) {
    std::memset(s->peer_mac, 0, sizeof s->peer_mac);
    return 0;
  }
  s = *sp;
  take_tos(s, ip);
  // Every connection a listener accepts starts from a fresh number.
  s->snd_una = random_range(1, 0xFFFFFFFF);
  s->rcv_nxt = seg.seq + 1;
  // The peer's segment size holds for passive connections too.
  tcp_read_options(s, seg.tcp, seg.hdr_len, flags, seg.seq);
  s->flags = tcp_FlagSYN | tcp_FlagACK;
  s->state = SYNREC;
  s->unhappy = 1;
  TCP_SEND(s);
  s->timeout = tcp_timer_set(SYNREC_TIMEOUT);
  ++tcp_counters.accepts;
  return 0;
}

int tcp_resolve_state(_tcp_Socket**, const void*, const tcp_header*, uint8_t) { return 1; }

int tcp_synsent_state(_tcp_Socket** sp, const void* ip, const tcp_header* tcp, uint8_t flags) {
  _tcp_Socket* s = *sp;
  if (!(flags & tcp_FlagSYN)) {
    _tcp_send_reset(s, ip, tcp, KIWA_SOURCE, __LINE__);
    return 0;
  }
  take_tos(s, ip);
  s->flags = tcp_FlagACK;
  s->timeout = tcp_timer_set(SYNREC_TIMEOUT);

  if ((flags & tcp_FlagACK) && seg.ack == s->snd_una + 1) {
    s->rcv_nxt = seg.seq + 1;
    ++s->snd_una;
    s->state = ESTAB;
    // An established connection has no state timer: one armed later is the
    // application's idle time-out.
    s->timeout = 0;
    uint8_t f = flags;
    tcp_process_data(s, tcp, int(seg.tcp_len), &f);
    s->unhappy = s->tx_len > 0 ? 1 : 0;
    TCP_SEND(s);
    return 1;
  }
  if (flags & tcp_FlagACK) {
    // A SYN-ACK of an older attempt: reset it and start over.
    s->flags = tcp_FlagRST;
    s->unhappy = 1;
    TCP_SEND(s);
    s->snd_una = random_range(1, 0xFFFFFFFF);
    s->flags = tcp_FlagSYN;
    s->dbug_words[2] = s->dbug_words[3] = 0;
    TCP_SENDSOON(s);
    return 1;
  }
  s->rcv_nxt = seg.seq + 1;
  s->state = SYNREC;
  return 1;
}

int tcp_synrec_state(_tcp_Socket** sp, const void*, const tcp_header* tcp, uint8_t flags) {
  _tcp_Socket* s = *sp;
  if (flags & tcp_FlagSYN) {
    s->flags = tcp_FlagSYN | tcp_FlagACK;
    s->unhappy = 1;
    TCP_SEND(s);
    s->timeout = tcp_timer_set(SYNREC_TIMEOUT);
    return 0;
  }
  if ((flags & tcp_FlagACK) && seg.ack == s->snd_una + 1) {
    tcp_set_window(s, tcp);
    ++tcp_counters.connects;
    ++s->snd_una;
    s->flags = tcp_FlagACK;
    s->state = ESTAB;
    s->timeout = 0;
    s->unhappy = 0;
    // A close asked for during the handshake: the FIN follows the SYN now.
    if (s->local_flags & SOCK_LF_CLOSE_PENDING) {
      s->local_flags &= ~SOCK_LF_CLOSE_PENDING;
      _tcp_close(s);
    }
    return 0;
  }
  return 1;
}

namespace {

void send_fast_ack(_tcp_Socket* s) {
  s->flags |= tcp_FlagPUSH;
  s->karn_count = 0;
  TCP_SEND(s);
  if (s->adv_window == 0) {
    s->local_flags |= SOCK_LF_WIN_UPDATE;
    s->unhappy = 1;
  }
}

// Our FIN (and everything before it) is acknowledged by this segment.
bool our_fin_acked(const _tcp_Socket* s, uint8_t flags) {
  return (flags & tcp_FlagACK) && s->tx_len == 0 && seg.ack == s->snd_una + 1;
}

}  // namespace

int tcp_estab_state(_tcp_Socket** sp, const void*, const tcp_header* tcp, uint8_t flags) {
  _tcp_Socket* s = *sp;
  // A SYN (a repeated SYN-ACK among them) was answered before it came here.
  if (!(flags & tcp_FlagACK)) return 0;

  s->timeout = 0;
  long acked = 0;
  if (!tcp_process_ACK(s, &acked)) {
    if (debug_level > 1)
      (*print_hook)("_tcp_fsm() confused so set unacked back to 0 from %ld\n", long(s->unacked));
    ++tcp_counters.persistdrop;
    s->unacked = 0;
  }

  s->flags = tcp_FlagACK;
  if (tcp_process_data(s, tcp, int(seg.tcp_len), &flags) == -1) {
    TCP_SEND(s);
    return 1;
  }

  bool sent = false;
  // A FIN counts only once every byte before it was taken.
  if ((flags & tcp_FlagFIN) && s->state != CLOSWT && fin_seq() == s->rcv_nxt) {
    if (!has_ooo_range(s)) {
      ++s->rcv_nxt;
      sock_set_error_once(s, "Connection closed by peer");
      // Our FIN answers theirs at once: with the acknowledgement, or behind
      // the data still queued.
      s->flags |= tcp_FlagFIN;
      s->state = LASTACK;
      TCP_SEND(s);
      if (debug_level > 1) (*print_hook)("tcp_estab_state(): got FIN\n");
      s->local_flags |= SOCK_LF_FIN_RECEIVED;
      s->unhappy = 1;
      s->timeout = tcp_timer_set(LASTACK_TIMEOUT);
    } else {
      s->unhappy = 1;
      TCP_SEND(s);
    }
    sent = true;
  }

  // One answer per segment: the FIN's acknowledgement above already said it all.
  if (sent) return 0;
  bool more_to_send = s->tx_len > s->unacked;
  if ((acked > 0 && s->tx_len > 0) || seg.data_len > 0 || (seg.window_opened && more_to_send)) {
    if (acked > 0 || seg.window_opened || s->adv_window < s->max_seg)
      send_fast_ack(s);
    else
      TCP_SENDSOON(s);
    return 0;
  }
  if (seg.data_len == 0 && seg.seq == s->rcv_nxt - 1 && (flags & tcp_FlagACK) &&
      s->state == ESTAB) {
    s->local_flags |= SOCK_LF_KEEPALIVE_SEEN;
    dbug_write("tcp_process_ACK(): Got keepalive ACK\n");
    TCP_SEND(s);
  }
  return 0;
}

int tcp_estclose_state(_tcp_Socket** sp, const void* ip, const tcp_header* tcp, uint8_t flags) {
  tcp_estab_state(sp, ip, tcp, flags);
  _tcp_close(*sp);
  return 0;
}

int tcp_finwt1_state(_tcp_Socket** sp, const void*, const tcp_header* tcp, uint8_t flags) {
  _tcp_Socket* s = *sp;
  long acked = 0;
  if (tcp_process_ACK(s, &acked) && acked == 0) s->unacked = 0;

  int r = tcp_process_data(s, tcp, int(seg.tcp_len), &flags);
  // The peer may go on sending after our FIN; what it sends is acknowledged.
  bool ack_due = seg.data_len > 0 || r == -1;

  if (!has_ooo_range(s) && (flags & tcp_FlagFIN) && (flags & tcp_FlagACK)) {
    if (fin_seq() != s->rcv_nxt) {
      if (ack_due) TCP_SEND(s);
      return 1;
    }
    ++s->rcv_nxt;
    s->local_flags |= SOCK_LF_FIN_RECEIVED;
    if (int32_t(seg.ack - s->snd_una - 1) >= 0 && s->tx_len == 0) {
      ++s->snd_una;
      s->timeout = tcp_timer_set(TIMEWT_TIMEOUT);
      s->state = TIMEWT;
      s->flags = tcp_FlagACK;
      s->unhappy = 0;
    } else {
      // Our FIN is still unacknowledged: it goes again with this answer and
      // with every retransmission until the peer takes it.
      s->timeout = tcp_timer_set(CLOSING_TIMEOUT);
      s->state = CLOSING;
      s->flags = tcp_FlagACK | tcp_FlagFIN;
      s->unhappy = 1;
    }
    TCP_SEND(s);
    return 1;
  }

  if (flags & tcp_FlagACK) {
    bool in_order = !seq_after(seg.seq + seg.data_len, s->rcv_nxt);
    if (seg.ack == s->snd_una + 1 && in_order && s->tx_len == 0) {
      if (s->local_flags & SOCK_LF_WAIT_FINWT2) {
        s->snd_una = seg.ack;
        s->state = FINWT2;
        s->flags = tcp_FlagACK;
        s->unhappy = 0;
        s->timeout = tcp_timer_set(FINWT2_TIMEOUT);
        if (ack_due) TCP_SEND(s);
        return 1;
      }
      _tcp_unthread(s, 1);
      return 0;
    }
    if (seg.ack == s->snd_una + 1 && seg.seq == s->rcv_nxt + 1) {
      ++s->rcv_nxt;
      s->snd_una = seg.ack;
      s->flags = tcp_FlagRST;
      s->unhappy = 0;
      s->karn_count = 0;
      s->tx_len = 0;
      TCP_SEND(s);
      _tcp_unthread(s, 1);
      return 0;
    }
  }
  if (ack_due) TCP_SEND(s);
  return 1;
}

int tcp_finwt2_state(_tcp_Socket** sp, const void*, const tcp_header* tcp, uint8_t flags) {
  _tcp_Socket* s = *sp;
  int r = tcp_process_data(s, tcp, int(seg.tcp_len), &flags);
  bool ack_due = seg.data_len > 0 || r == -1;
  if (has_ooo_range(s)) {
    if (ack_due) TCP_SEND(s);
    return 1;
  }
  if (flags & tcp_FlagFIN) {
    if (debug_level > 1 && (s->local_flags & SOCK_LF_FIN_RECEIVED))
      (*print_hook)("tcp_finwt2_state(): got FIN\n");
    if (seg.ack == s->snd_una && fin_seq() == s->rcv_nxt) {
      s->local_flags |= SOCK_LF_FIN_RECEIVED;
      ++s->rcv_nxt;
      s->flags = tcp_FlagACK;
      s->unhappy = 0;
      s->state = TIMEWT;
      s->timeout = tcp_timer_set(TIMEWT_TIMEOUT);
      TCP_SEND(s);
      return 0;
    }
  }
  if (ack_due) {
    s->flags = tcp_FlagACK;
    TCP_SEND(s);
  }
  return 1;
}

int tcp_closing_state(_tcp_Socket** sp, const void*, const tcp_header*, uint8_t flags) {
  _tcp_Socket* s = *sp;
  if (!(flags & tcp_FlagACK)) return 1;
  tcp_process_ACK(s, nullptr);
  if (!(flags & tcp_FlagFIN) && our_fin_acked(s, flags) && seg.seq == s->rcv_nxt) {
    ++s->snd_una;
    s->state = TIMEWT;
    s->flags = tcp_FlagACK;
    s->unhappy = 0;
    s->timeout = tcp_timer_set(TIMEWT_TIMEOUT);
  }
  return 1;
}

int tcp_lastack_state(_tcp_Socket** sp, const void*, const tcp_header*, uint8_t flags) {
  _tcp_Socket* s = *sp;
  long acked = 0;
  if (flags & tcp_FlagACK) tcp_process_ACK(s, &acked);
  bool fin_acked = our_fin_acked(s, flags);

  if (flags & tcp_FlagFIN) {
    // The peer repeats its FIN: our acknowledgement was lost.
    if (debug_level > 1) (*print_hook)("tcp_lastack_state(): got FIN\n");
    s->local_flags |= SOCK_LF_FIN_RECEIVED;
    if (fin_acked) {
      s->flags = tcp_FlagACK;
      TCP_SEND(s);
      ++s->snd_una;
      s->state = CLOSED;
      s->unhappy = 0;
      return 0;
    }
    s->flags = tcp_FlagACK | tcp_FlagFIN;
    TCP_SEND(s);
    s->unhappy = 1;
    return 0;
  }
  if (fin_acked && seg.seq == s->rcv_nxt) {
    ++s->snd_una;
    s->state = CLOSED;
    s->unhappy = 0;
    return 0;
  }
  // Data queued before the peer's FIN still goes out, its FIN behind it.
  if (acked > 0 && s->tx_len > 0) {
    s->karn_count = 0;
    TCP_SEND(s);
    return 0;
  }
  return 1;
}

int tcp_timewt_state(_tcp_Socket** sp, const void*, const tcp_header*, uint8_t flags) {
  _tcp_Socket* s = *sp;
  if (!(flags & tcp_FlagACK)) return 1;
  s->flags = tcp_FlagACK;
  s->unhappy = 0;
  s->state = CLOSED;
  TCP_SEND(s);
  return 1;
}

namespace {

// By state, LISTEN to TIMEWT; CLOSWT shares the ESTAB handler.
const tcp_state_fn state_handlers[CLOSED] = {
    tcp_listen_state,  tcp_resolve_state, tcp_synsent_state, tcp_synrec_state,
    tcp_estab_state,   tcp_estclose_state, tcp_finwt1_state, tcp_finwt2_state,
    tcp_estab_state,   tcp_closing_state, tcp_lastack_state, tcp_timewt_state,
};

}  // namespace

int _tcp_fsm(_tcp_Socket** sp, const void* ip) {
  _tcp_Socket* s = *sp;
  if (s->state >= CLOSED) return 0;
  uint32_t old = s->state;
  int r = state_handlers[s->state](sp, ip, reinterpret_cast<const tcp_header*>(seg.tcp),
                                   uint8_t(seg.flags & tcp_FlagMASK));
  s = *sp;
  if (debug_level > 2 && old != s->state) {
    __trace2com("tcp-state: %s -> %s", tcp_state_name(old), tcp_state_name(s->state));
    (*print_hook)("tcp-state: %s -> %s\n", tcp_state_name(old), tcp_state_name(s->state));
  }
  if (sock_hook) sock_hook(SOCK_HOOK_TCP_STATE, s, old, uint32_t(s->state));
  return r;
}

// --- Input ------------------------------------------------------------------------

namespace {

bool safety_ok(const _tcp_Socket* s) {
  return s->safetysig == SAFETY_TCP && s->safetytcp == SAFETY_TCP;
}

// A record takes segments of its own family only: an IPv4 record never
// sees an IPv6 segment, nor an IPv6 record an IPv4 one.
bool same_family(const _tcp_Socket* s) { return bool(s->is_ip6) != bool(seg.is_ip4); }

// The segment's destination is the record's own address (an IPv6 record
// that names none has the host's, as it sends from it).
bool to_own_address(const _tcp_Socket* s) {
  return seg.is_ip4 ? s->own_ip == seg.dst : ip6_same(tcp_own_ip6(s), seg.dst6);
}

bool from_peer_address(const _tcp_Socket* s) {
  return seg.is_ip4 ? s->peer_ip == seg.src : ip6_same(s->peer_ip6, seg.src6);
}

// The connection a segment belongs to; damage to a record stops the search.
_tcp_Socket* find_connection(uint16_t sport, uint16_t dport, _tcp_Socket** damaged) {
  for (_tcp_Socket* s = tcp_socket_list; s; s = static_cast<_tcp_Socket*>(s->next)) {
    if (!safety_ok(s)) {
      *damaged = s;
      return nullptr;
    }
    if (!same_family(s) || s->peer_port == 0 || s->state == LISTEN) continue;
    if (s->own_port == dport && s->peer_port == sport && to_own_address(s) && from_peer_address(s))
      return s;
  }
  return nullptr;
}

// Whom a listener of the segment's family admits: over IPv4 the peer
// address given to tcp_listen, if any; over IPv6 anyone, to its own address.
bool listener_admits_address(const _tcp_Socket* s) {
  if (!seg.is_ip4) return to_own_address(s);
  return (s->local_flags & SOCK_LF_PEER_IP_SET) ? s->peer_ip == seg.src : s->peer_ip == 0;
}

// A listener on the port whose own restriction (peer address or port given
// to tcp_listen) admits the sender.
_tcp_Socket* find_listener(uint16_t sport, uint16_t dport) {
  for (_tcp_Socket* s = tcp_socket_list; s; s = static_cast<_tcp_Socket*>(s->next)) {
    if (!same_family(s) || s->state != LISTEN || s->own_port != dport) continue;
    if (!listener_admits_address(s)) continue;
    if ((s->local_flags & SOCK_LF_PEER_PORT_SET) ? s->peer_port != sport : s->peer_port != 0)
      continue;
    return s;
  }
  return nullptr;
}

// A reset that answers our SYN through someone else (a proxy).
void proxy_reset(uint16_t dport, uint32_t ack) {
  for (_tcp_Socket* s = tcp_socket_list; s; s = static_cast<_tcp_Socket*>(s->next)) {
    if (same_family(s) && s->peer_port != 0 && to_own_address(s) && s->own_port == dport &&
        s->snd_una + 1 == ack) {
      tcp_sockreset(s, 1);
      return;
    }
  }
}

enum class rst_verdict { drop, reset, challenge };

// A reset is believed only at exactly the next number we expect; one
// elsewhere in the window may be a blind guess and is asked about with an
// ACK, which a real peer answers with a reset at that number (RFC 5961, 3).
rst_verdict judge_reset(const _tcp_Socket* s) {
  if (s->state == LISTEN || s->state == RESOLVE) return rst_verdict::drop;
  // Before the peer's first sequence number is known only a reset that
  // acknowledges our SYN can be its answer.
  if (s->state == SYNSENT)
    return (seg.flags & tcp_FlagACK) && seg.ack == s->snd_una + 1 ? rst_verdict::reset
                                                                  : rst_verdict::drop;
  if (seg.seq == s->rcv_nxt) return rst_verdict::reset;
  uint32_t into = seg.seq - s->rcv_nxt;
  // A half-open passive connection has no acknowledgement of its own to ask
  // with (its SYN-ACK goes again on its own timer), a closed one none at all.
  if (s->state == SYNREC || s->state == CLOSED || into >= s->adv_window) return rst_verdict::drop;
  return rst_verdict::challenge;
}

// The largest window a peer can offer without window scaling.
constexpr uint32_t TCP_MAX_PEER_WINDOW = 0xFFFF;

// A segment a synchronized connection must not take: a SYN, which only a
// new or forged connection sends (RFC 5961, 4), or an acknowledgement of
// what we never sent or of data older than any window (RFC 793; RFC 5961, 5).
bool unacceptable_to_synchronized(const _tcp_Socket* s) {
  if (seg.flags & tcp_FlagSYN) return true;
  if (!(seg.flags & tcp_FlagACK)) return false;
  if (seq_after(seg.ack, tcp_send_edge(s))) return true;
  return seq_before(seg.ack, s->snd_una - TCP_MAX_PEER_WINDOW);
}

struct listener_binding {
  _tcp_Socket* s = nullptr;
  uint32_t peer_ip = 0, own_ip = 0;
  uint16_t peer_port = 0;
  uint8_t peer_ip6[16] = {}, own_ip6[16] = {};
};

// The listener takes the sender as its peer, in the segment's family.
listener_binding bind_listener(_tcp_Socket* s, uint16_t sport) {
  listener_binding b;
  b.s = s;
  b.peer_ip = s->peer_ip;
  b.own_ip = s->own_ip;
  b.peer_port = s->peer_port;
  std::memcpy(b.peer_ip6, s->peer_ip6, 16);
  std::memcpy(b.own_ip6, s->own_ip6, 16);
  s->peer_port = sport;
  if (seg.is_ip4) {
    s->peer_ip = seg.src;
    s->own_ip = seg.dst;
  } else {
    std::memcpy(s->peer_ip6, seg.src6, 16);
    std::memcpy(s->own_ip6, seg.dst6, 16);
  }
  return b;
}

// A listener binds to its peer only once the SYN was accepted.
void undo_binding(const listener_binding& b) {
  if (!b.s || b.s->state != LISTEN) return;
  b.s->peer_ip = b.peer_ip;
  b.s->peer_port = b.peer_port;
  b.s->own_ip = b.own_ip;
  std::memcpy(b.s->peer_ip6, b.peer_ip6, 16);
  std::memcpy(b.s->own_ip6, b.own_ip6, 16);
}

bool decode_segment(const void* ip, bounded_reader segment, int is_ip4) {
  if (!segment.has(TCP_HDR_LEN)) return false;
  seg.ip = ip;
  seg.tcp = segment.data();
  seg.tcp_len = unsigned(segment.size());
  seg.hdr_len = unsigned(segment.u8(12) >> 4) * 4u;
  seg.seq = segment.be32(4);
  seg.ack = segment.be32(8);
  seg.flags = segment.u8(13);
  seg.is_ip4 = is_ip4;
  seg.src = seg.dst = 0;
  seg.src6 = seg.dst6 = nullptr;
  seg.window_opened = false;
  return true;
}

bool checksum_ok(const ip4_header* ip) {
  uint16_t sum = inet_checksum(seg.tcp, seg.tcp_len);
  return ip4_pseudo_sum(ip4_src(ip), ip4_dst(ip), 6, uint16_t(seg.tcp_len), sum) == 0xFFFF;
}

void segment_to_socket(_tcp_Socket* s, const void* ip);

// What both families share once the addresses and the checksum passed.
_tcp_Socket* tcp_input(const void* ip, bounded_reader segment) {
  // A data offset below the fixed header, or one past the segment, or
  // options that overrun it: nothing in such a segment can be trusted.
  if (seg.hdr_len < TCP_HDR_LEN || seg.hdr_len > seg.tcp_len ||
      !options_well_formed(seg.tcp + TCP_HDR_LEN, seg.hdr_len - TCP_HDR_LEN)) {
    ++tcp_counters.rcvbadoff;
    DBUG_RECV(nullptr, ip);
    return nullptr;
  }
  seg.data_len = seg.tcp_len - seg.hdr_len;

  uint16_t sport = get_be16(seg.tcp), dport = get_be16(seg.tcp + 2);
  _tcp_Socket* damaged = nullptr;
  _tcp_Socket* s = find_connection(sport, dport, &damaged);
  if (damaged) {
    con_putsnl(lang_translate("Error in _tcp_handler()"));
    DBUG_RECV(damaged, ip);
    return nullptr;
  }

  listener_binding bound;
  if (!s && (seg.flags & tcp_FlagSYN)) {
    s = find_listener(sport, dport);
    if (s) bound = bind_listener(s, sport);
  }

  DBUG_RECV(s, ip);
  if (!s) {
    const auto* tcp = reinterpret_cast<const tcp_header*>(seg.tcp);
    if (!(seg.flags & tcp_FlagRST))
      _tcp_send_reset(nullptr, ip, tcp, KIWA_SOURCE, __LINE__);
    else if (seg.flags & tcp_FlagACK)
      proxy_reset(dport, seg.ack);
    return nullptr;
  }

  // A keyed socket takes only segments signed with its key, a reset among
  // them; an IPv6 segment cannot be checked, so none is taken for it.
  if (s->secret &&
      (!seg.is_ip4 || !tcp_md5_verify(s, static_cast<const ip4_header*>(ip), segment))) {
    undo_binding(bound);
    return nullptr;
  }

  segment_to_socket(s, ip);
  undo_binding(bound);
  return s;
}

}  // namespace

_tcp_Socket* _tcp_handler(const ip4_header* ip, bounded_reader segment, int broadcast) {
  if (!decode_segment(ip, segment, 1)) {
    DBUG_RECV(nullptr, ip);
    return nullptr;
  }
  uint32_t src = ip4_src(ip), dst = ip4_dst(ip);
  // A source that names no single host (a group, a broadcast, nobody) can
  // neither open a connection nor be answered with a reset (RFC 1122, 3.2.1.3).
  if (broadcast || !ip4_is_ours(dst) || _ip4_is_multicast(src) || src == 0 ||
      ip4_is_bcast_under_mask(src)) {
    DBUG_RECV(nullptr, ip);
    return nullptr;
  }

  if (!checksum_ok(ip)) {
    ++tcp_counters.rcvbadsum;
    if (debug_level > 0) (*print_hook)("%s", lang_translate("Bad tcp checksum. "));
    if (dbug_text_file()) dbug_write("Bad tcp checksum\n");
    DBUG_RECV(nullptr, ip);
    return nullptr;
  }
  seg.src = src;
  seg.dst = dst;
  return tcp_input(ip, segment);
}

_tcp_Socket* _tcp6_handler(const ip6_header* ip, bounded_reader segment, int broadcast) {
  if (!decode_segment(ip, segment, 0)) {
    DBUG_RECV(nullptr, ip);
    return nullptr;
  }
  // Only the host's own address, of whatever scope: a segment to a group or
  // to another host's address reaches no socket here, and one while the
  // host has no address (::) none either. A source that names no single
  // host cannot be answered.
  if (broadcast || ip6_is_unspecified(my_ip6_addr) || !ip6_same(ip->destination, my_ip6_addr) ||
      ip6_is_multicast(ip->source) || ip6_is_unspecified(ip->source)) {
    DBUG_RECV(nullptr, ip);
    return nullptr;
  }
  // The sum covers the upper layer's bytes, which the view holds exactly.
  if (!_tcp6_checksum_ok(ip, seg.tcp, seg.tcp_len)) {
    DBUG_RECV(nullptr, ip);
    return nullptr;
  }
  seg.src6 = ip->source;
  seg.dst6 = ip->destination;
  return tcp_input(ip, segment);
}

namespace {

void segment_to_socket(_tcp_Socket* s, const void* ip) {
  tcp_clock_hold clock;
  if (cfg_inactive && !(s->local_flags & SOCK_LF_NO_INACTIVITY))
    s->inactive_timer = tcp_timer_set(uint32_t(cfg_inactive) * 1000u);

  if (seg.flags & tcp_FlagRST) {
    // A reset not believed is dropped whole, so that neither its
    // acknowledgement nor its data is taken.
    switch (judge_reset(s)) {
      case rst_verdict::reset:
        if (dbug_text_file())
          dbug_printf("_tcp_handler(): got RST, SEQ %lu\n", static_cast<unsigned long>(seg.seq));
        tcp_sockreset(s, 0);
        break;
      case rst_verdict::challenge: TCP_SEND_ACK(s); break;
      case rst_verdict::drop: break;
    }
    return;
  }
  if (tcp_synchronized(s) && unacceptable_to_synchronized(s)) {
    if (!(seg.flags & tcp_FlagSYN)) ++tcp_counters.persistdrop;
    TCP_SEND_ACK(s);
    return;
  }

  if (seg.flags & tcp_FlagPUSH)
    s->local_flags |= SOCK_LF_PSH_RECEIVED;
  else
    s->local_flags &= ~SOCK_LF_PSH_RECEIVED;

  tcp_rtt_win(s);
  s->data_timer = 0;

  _tcp_Socket* sp = s;
  if (_tcp_fsm(&sp, ip) && sp->unhappy) TCP_SENDSOON(sp);
  tcp_check_buffers(sp);
}

}  // namespace

void tcp_fsm_reset() {
  reset_record(seg);
}

}  // namespace kiwa
