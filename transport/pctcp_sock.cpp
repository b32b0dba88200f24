// The socket calls of the native interface, on TCP and on any socket.
#define KIWA_MODULE_NAME "pctcp"
#include "transport/pctcp.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>

#include "core/bounded.h"
#include "core/fortify.h"
#include "core/hostid.h"
#include "core/language.h"
#include "core/misc.h"
#include "core/netaddr.h"
#include "core/pcconfig.h"
#include "core/strings.h"
#include "core/timer.h"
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

// --- Socket calls, TCP side ------------------------------------------------------------

namespace kiwa {

// Called once a read has freed buffer space. Only states from ESTAB to FINWT2 announce a window;
// in any other state the call does nothing.
void tcp_upd_win(_tcp_Socket* s, unsigned line) {
  if (s->state < ESTAB || s->state > FINWT2) return;
  // Unread bytes remain, so the update may be put off to the timer. Whichever send carries it
  // works out the window afresh from rx_len, so rx_len must already be lowered here.
  if (s->rx_len > 0) {
    TCP_SENDSOON(s);
  } else if (uint32_t(s->max_rx_data - s->rx_len) < s->max_seg / 2) {
    if (debug_level > 1)
      (*print_hook)("tcp_upd_win(%u): win-free %u\n", line, unsigned(s->max_rx_data - s->rx_len));
    TCP_SEND(s);
  }
}

// Takes up to maxlen bytes from the front of the receive buffer without waiting; a negative maxlen
// means all of them. A null buf discards the bytes but still consumes them. Returns 0 when nothing
// is there yet, and -1 only when the buffer is empty and the peer's FIN has come, so data received
// before the FIN is handed out first.
int tcp_read(_tcp_Socket* s, uint8_t* buf, int maxlen) {
  int n = s->rx_len;
  if (maxlen >= 0 && maxlen < n) n = maxlen;
  if (n > 0) {
    if (buf) std::memcpy(buf, s->rx_data, size_t(n));
    // Out-of-order data lies beyond the readable bytes, at its distance from rcv_nxt, and must
    // slide down with them or it would end up at the wrong offset. With rx_len 100, n 40, rcv_nxt
    // 1000 and ooo_end 1300, behind is 300 and the move covers 60 + 300 = 360 bytes, gap included.
    uint32_t behind = s->ooo_end != s->ooo_start ? s->ooo_end - s->rcv_nxt : 0;
    std::memmove(s->rx_data, s->rx_data + n, size_t(s->rx_len - n) + behind);
    s->rx_len -= n;
    tcp_upd_win(s, __LINE__);
    return n;
  }
  return (s->local_flags & SOCK_LF_FIN_RECEIVED) ? -1 : 0;
}

// --- Calls on any native socket ---------------------------------------------

int sock_kind(const sock_header* s) {
  if (!s) return SOCK_KIND_NONE;
  switch (s->proto_kind) {
    case PROTO_KIND_UDP: return SOCK_KIND_UDP;
    case PROTO_KIND_TCP:
      // A TCP record whose state is past CLOSED counts as no socket, so callers that switch on the
      // kind fall into their default branch.
      return static_cast<const _tcp_Socket*>(s)->state <= CLOSED ? SOCK_KIND_TCP : SOCK_KIND_NONE;
    case PROTO_KIND_RAW_IP4: return SOCK_KIND_RAW_IP4;
    case PROTO_KIND_RAW_IP6: return SOCK_KIND_RAW_IP6;
    default: return SOCK_KIND_NONE;
  }
}

namespace {

// A blocking call made from inside tcp_tick (a daemon, a handler) cannot
// make the stack go on: it takes what is there instead of waiting for ever.
bool inside_tick() { return tcp_tick_depth > 0; }

// Reads what an unlinked record of no known kind still holds: only the
// common head of the record is touched.
int read_leftover(sock_header* s, uint8_t* buf, int len) {
  int n = s->rx_len;
  if (len >= 0 && len < n) n = len;
  if (n <= 0) return 0;
  if (buf) std::memcpy(buf, s->rx_data, size_t(n));
  std::memmove(s->rx_data, s->rx_data + n, size_t(s->rx_len - n));
  s->rx_len -= n;
  return n;
}

int read_by_kind(sock_header* s, int kind, uint8_t* buf, int len) {
  switch (kind) {
    case SOCK_KIND_UDP: return udp_read(static_cast<_udp_Socket*>(s), buf, len);
    case SOCK_KIND_TCP: return tcp_read(static_cast<_tcp_Socket*>(s), buf, len);
    case SOCK_KIND_RAW_IP4: return raw_read(reinterpret_cast<raw_ip4_record*>(s), buf, len);
    default: return 0;
  }
}

// One UDP datagram of at most what fits a frame.
int udp_piece(sock_header* s, const uint8_t* data, int len) {
  // A datagram must fit one frame with its UDP and IP headers.
  auto* u = static_cast<_udp_Socket*>(s);
  int room = udp_payload_room(u);
  return udp_write(u, data, len < room ? len : room);
}

}  // namespace

// Hands out the single packet the record holds and frees the slot. The payload is the IP total
// length less the header length: 60 bytes with a header of five words gives 60 - 20 = 40. What
// does not fit in buf is lost, since in_use is cleared even after a short read.
int raw_read(raw_ip4_record* r, uint8_t* buf, int len) {
  if (!r->in_use) return 0;
  int payload = int(get_be16(r->ip + 2)) - int((r->ip[0] & 0x0F) * 4u);
  if (payload > int(RAW_IP4_DATA)) payload = int(RAW_IP4_DATA);
  int n = payload < len ? payload : len;
  if (n < 0) n = 0;
  if (buf && n) std::memcpy(buf, r->data, size_t(n));
  r->in_use = 0;
  return n;
}

// Blocks until len bytes have arrived, driving the stack with tcp_tick whenever a read yields
// nothing. It returns fewer when the peer has finished, when tcp_tick reports the socket gone, or
// when called from inside a tick. End of stream therefore shows as a short count or 0, never as
// -1.
int sock_read(sock_header* s, uint8_t* buf, int len) {
  int total = 0;
  while (total < len) {
    int kind = sock_kind(s);
    int n = read_by_kind(s, kind, buf + total, len - total);
    if (n < 0) return total;
    if (n > 0) {
      total += n;
    } else if (inside_tick() || !tcp_tick(s)) {
      return total;
    }
    if (total < len && kind != SOCK_KIND_RAW_IP4 && kind != SOCK_KIND_RAW_IP6) {
      if (s->yield_fn)
        s->yield_fn();
      else if (n == 0)
        idle_yield();   // nothing came: the time slice goes to others
    }
  }
  return total;
}

int sock_fastread(sock_header* s, uint8_t* buf, int len) {
  int kind = sock_kind(s);
  switch (kind) {
    case SOCK_KIND_UDP:
    case SOCK_KIND_TCP:
    case SOCK_KIND_RAW_IP4: return read_by_kind(s, kind, buf, len);
    // A socket that no longer has a usable kind may still hold received bytes; they are drained
    // first, and -1 follows once none are left.
    default: return s && s->rx_len > 0 ? read_leftover(s, buf, len) : -1;
  }
}

// Blocks until all of data has been accepted, and returns len only then. A send error or a dead
// connection gives 0 even if earlier pieces were taken, so 0 does not prove that nothing went out.
// Only a call from inside a tick returns a partial count.
int sock_write(sock_header* s, const uint8_t* data, int len) {
  if (len <= 0) return 0;
  int done = 0;
  while (done < len) {
    // A piece that went out and the pass behind it share one reading of the
    // clock, unless a yield comes between them: a yield may sleep.
    std::optional<tcp_clock_hold> clock;
    int piece;
    switch (sock_kind(s)) {
      case SOCK_KIND_UDP:
        piece = udp_piece(s, data + done, len - done);
        break;
      case SOCK_KIND_TCP: {
        auto* t = static_cast<_tcp_Socket*>(s);
        t->flags |= tcp_FlagPUSH;
        // The hold lives to the end of this pass of the loop, so it also covers the tcp_tick below
        // unless it is reset before a yield.
        clock.emplace();
        piece = tcp_write(t, data + done, len - done);
        break;
      }
      case SOCK_KIND_RAW_IP4:
      case SOCK_KIND_RAW_IP6:
        return 0;
      default:
        dbug_printf("sock_write() called with unknown proto %04Xh\n", unsigned(s->proto_kind));
        return 0;
    }
    if (piece < 0) {
      s->err_text = const_cast<char*>(lang_translate("Tx Error"));
      return 0;
    }
    done += piece;
    if (piece == 0 && inside_tick()) return done;
    if (s->yield_fn || piece == 0) clock.reset();
    if (s->yield_fn)
      s->yield_fn();
    else if (piece == 0)
      idle_yield();   // the queue is full: the time slice goes to others
    if (!tcp_tick(s)) return 0;
  }
  return len;
}

// Makes one attempt and never waits: the result may be less than len, and an error is reported as
// 0, just like a full queue.
int sock_fastwrite(sock_header* s, const uint8_t* data, int len) {
  int r;
  switch (sock_kind(s)) {
    case SOCK_KIND_TCP: r = tcp_write(static_cast<_tcp_Socket*>(s), data, len); break;
    case SOCK_KIND_UDP: r = len > 0 ? udp_piece(s, data, len) : 0; break;
    default: return 0;
  }
  return r < 0 ? 0 : r;
}

int sock_enqueue(sock_header* s, const uint8_t* data, int len) {
  if (len <= 0) return 0;
  switch (sock_kind(s)) {
    case SOCK_KIND_UDP: {
      int done = 0;
      while (done < len) {
        int piece = udp_piece(s, data + done, len - done);
        if (piece < 0) {
          s->err_text = const_cast<char*>(lang_translate("Tx Error"));
          return done;
        }
        done += piece;
      }
      return done;
    }
    case SOCK_KIND_TCP: {
      auto* t = static_cast<_tcp_Socket*>(s);
      // The caller's buffer becomes the whole queue: only on an open
      // connection with nothing else queued.
      if (t->state != ESTAB || t->tx_len > 0 || t->user_tx_len > 0) return 0;
      // No copy is made: segments are filled straight from this buffer, so the caller must keep it
      // valid and unchanged until the peer has acknowledged all of it. While user_tx_len is set,
      // tcp_write refuses further data.
      t->user_tx_buf = const_cast<uint8_t*>(data);
      t->user_tx_len = uint32_t(len);
      t->tx_len = len;
      t->unhappy = 1;
      // The result is what this first send put out, or -1, not len; the rest stays queued and
      // follows as the window allows.
      return TCP_SEND(t);
    }
    default:
      return 0;
  }
}

int sock_close(sock_header* s) {
  switch (sock_kind(s)) {
    case SOCK_KIND_UDP: udp_close(static_cast<_udp_Socket*>(s)); break;
    case SOCK_KIND_TCP:
      _tcp_close(static_cast<_tcp_Socket*>(s));
      // One pass of the stack right after the close request, so that the closing can get under way
      // without waiting for the caller's next tick.
      tcp_tick(s);
      break;
    default: break;
  }
  return 0;
}

void sock_abort(sock_header* s) {
  switch (sock_kind(s)) {
    case SOCK_KIND_TCP: TCP_ABORT(static_cast<_tcp_Socket*>(s)); break;
    case SOCK_KIND_UDP: udp_close(static_cast<_udp_Socket*>(s)); break;
    case SOCK_KIND_RAW_IP4: {
      auto* r = reinterpret_cast<raw_ip4_record*>(s);
      r->kind = 0;
      r->in_use = 0;
      break;
    }
    default: break;
  }
}

// Holds back one write only: tcp_write queues the data, clears the mode bit and returns without
// sending. A later write or sock_flush then sends what has gathered.
void sock_noflush(sock_header* s) {
  if (!is_tcp(s)) return;
  auto* t = static_cast<_tcp_Socket*>(s);
  t->flags &= uint16_t(~tcp_FlagPUSH);
  t->mode_bits |= SOCK_MODE_NOFLUSH;
}

void sock_flush(sock_header* s) {
  if (!is_tcp(s)) return;
  auto* t = static_cast<_tcp_Socket*>(s);
  t->mode_bits &= uint16_t(~SOCK_MODE_NOFLUSH);
  if (t->tx_len > 0) {
    t->flags |= tcp_FlagPUSH;
    // With data already in flight nothing is sent now; the PUSH flag stays set and goes out with a
    // later segment.
    if (t->unacked == 0) TCP_SEND(t);
  }
}

// Sends nothing itself; it marks the connection so that the next write is pushed and not held
// back.
void sock_flushnext(sock_header* s) {
  if (!is_tcp(s)) return;
  auto* t = static_cast<_tcp_Socket*>(s);
  t->flags |= tcp_FlagPUSH;
  t->mode_bits &= uint16_t(~SOCK_MODE_NOFLUSH);
}

uint16_t sock_set_mode(sock_header* s, uint16_t mode) {
  int kind = sock_kind(s);
  if (kind != SOCK_KIND_UDP && kind != SOCK_KIND_TCP) return 0;
  mode &= 0x3F;
  uint16_t cur = s->mode_bits;
  // A request of 0 returns to the defaults, yet a UDP checksum setting survives it.
  if (mode == 0) {
    s->mode_bits = cur & SOCK_MODE_UDPCHK;
    return s->mode_bits;
  }
  // Each pair of request bits sets, clears or keeps one mode bit.
  auto pick = [&](uint16_t set, uint16_t clear, uint16_t bit) -> uint16_t {
    if (mode & set) return bit;
    if (mode & clear) return 0;
    return cur & bit;
  };
  // The new mode is built from the picked bits alone, so any other bit of the old mode is dropped.
  // If Nagle is on and only TCP_MODE_BINARY is asked for, the result has both binary and Nagle.
  // When both bits of a pair are given, the setting one wins.
  uint16_t next = pick(TCP_MODE_BINARY, TCP_MODE_ASCII, SOCK_MODE_BINARY);
  if (kind == SOCK_KIND_UDP)
    next |= pick(UDP_MODE_CHK, UDP_MODE_NOCHK, SOCK_MODE_UDPCHK);
  else
    next |= pick(TCP_MODE_NAGLE, TCP_MODE_NONAGLE, SOCK_MODE_NAGLE);
  s->mode_bits = next;
  return next;
}

// A null socket addresses the global hook instead of one socket's own. The previous function is
// returned so that the caller can put it back.
sock_yield_fn sock_set_yield(sock_header* s, sock_yield_fn fn) {
  sock_yield_fn old;
  if (s) {
    old = s->yield_fn;
    s->yield_fn = fn;
  } else {
    old = sock_yield_hook;
    sock_yield_hook = fn;
  }
  return old;
}

// Takes effect from the next segment built. TCP over IPv6 does not use it, as its hop limit is the
// host's.
void sock_set_ttl(sock_header* s, uint8_t ttl) { s->ttl = ttl; }

}  // namespace kiwa
