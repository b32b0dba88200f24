#include "transport/sock_io.h"

#include <cstring>

#include <tcp.h>

#include "core/timer.h"
#include "transport/pctcp.h"

namespace kiwa {

int cfg_sockdelay = 30;

namespace {

// Bytes held behind the in-order data of a TCP socket (its one out-of-order
// range); they move with the buffer.
int held_behind(const sock_header* s) {
  if (s->proto_kind != PROTO_KIND_TCP) return 0;
  const auto* t = static_cast<const _tcp_Socket*>(s);
  return t->ooo_end != t->ooo_start ? int(t->ooo_end - t->rcv_nxt) : 0;
}

// A line ended on a CR that was the last byte waiting: the LF (or NUL) of
// that line end may start the next data and is not part of the next line.
void drop_rest_of_line_end(sock_header* s) {
  if (!(s->mode_bits & SOCK_MODE_SAWCR)) return;
  s->mode_bits &= uint16_t(~SOCK_MODE_SAWCR);
  if (s->rx_len > 0 && (s->rx_data[0] == '\n' || s->rx_data[0] == '\0')) {
    --s->rx_len;
    std::memmove(s->rx_data, s->rx_data + 1, size_t(s->rx_len + held_behind(s)));
  }
}

}  // namespace

void sock_set_timer(sock_header* s, int seconds) {
  s->user_timer = seconds ? timer_set(uint32_t(seconds) * 1000u) : 0;
}

int sock_timer_expired(sock_header* s) {
  return s->user_timer && timer_expired(s->user_timer) ? 1 : 0;
}

uint16_t sock_bytes_ready(sock_header* s) {
  int kind = sock_kind(s);
  if (kind != SOCK_KIND_UDP && kind != SOCK_KIND_TCP) return 0;
  if (s->rx_len <= 0) return 0;
  if (s->mode_bits & SOCK_MODE_BINARY) return uint16_t(s->rx_len);
  drop_rest_of_line_end(s);
  if (s->rx_len <= 0) return 0;
  if (s->rx_len >= s->max_rx_data) return uint16_t(s->rx_len);
  if (kind == SOCK_KIND_TCP) {
    tcp_state st = static_cast<const _tcp_Socket*>(s)->state;
    if (st == LASTACK || st == CLOSED) return uint16_t(s->rx_len);
  }
  if (std::memchr(s->rx_data, '\r', size_t(s->rx_len)) || std::memchr(s->rx_data, '\n', size_t(s->rx_len)))
    return uint16_t(s->rx_len);
  return 0;
}

namespace {

constexpr int TEXT_LINE_MAX = 1478;   // one line and its CR LF fit one segment

bool is_raw(int kind) { return kind == SOCK_KIND_RAW_IP4 || kind == SOCK_KIND_RAW_IP6; }

// Where the line in the first k waiting bytes ends, and how many bytes it
// takes with it; -1 when no end is in sight.
struct line_end {
  int at = -1;          // length of the line
  int consumed = 0;     // bytes leaving the buffer
};

line_end find_line_end(sock_header* s, int k, bool tcp) {
  const uint8_t* d = s->rx_data;
  const void* cr = std::memchr(d, '\r', size_t(k));
  const void* lf = std::memchr(d, '\n', size_t(k));
  int cr_at = cr ? int(static_cast<const uint8_t*>(cr) - d) : -1;
  int lf_at = lf ? int(static_cast<const uint8_t*>(lf) - d) : -1;
  line_end e;
  if (cr_at < 0 && tcp && (s->local_flags & SOCK_LF_PSH_RECEIVED)) {
    // A pushed prompt without a line end is a line of its own.
    s->local_flags &= ~SOCK_LF_PSH_RECEIVED;
    if (lf_at < 0) {
      e.at = k;
      e.consumed = k;
      return e;
    }
  }
  if (cr_at < 0 && lf_at < 0) return e;
  int n = cr_at < 0 ? lf_at : lf_at < 0 ? cr_at : (cr_at < lf_at ? cr_at : lf_at);
  e.at = n;
  e.consumed = n + 1;
  if (d[n] == '\r' && n + 1 == s->rx_len) s->mode_bits |= SOCK_MODE_SAWCR;
  if (n + 1 < s->rx_len && (d[n + 1] == '\0' || (d[n] == '\r' && d[n + 1] == '\n'))) ++e.consumed;
  return e;
}

}  // namespace

int sock_read_line(sock_header* s, char* buf, int size) {
  int kind = sock_kind(s);
  if (kind != SOCK_KIND_UDP && kind != SOCK_KIND_TCP) return 0;
  if (size < 1) return 0;
  drop_rest_of_line_end(s);
  if (s->rx_len <= 0) {
    buf[0] = '\0';
    return 0;
  }
  int k = s->rx_len < size - 1 ? s->rx_len : size - 1;
  std::memcpy(buf, s->rx_data, size_t(k));
  buf[k] = '\0';
  line_end e = find_line_end(s, k, kind == SOCK_KIND_TCP);
  int length = e.at < 0 ? k : e.at;
  int consumed = e.at < 0 ? k : e.consumed;
  buf[length] = '\0';

  s->rx_len -= consumed;
  std::memmove(s->rx_data, s->rx_data + consumed, size_t(s->rx_len + held_behind(s)));
  if (kind == SOCK_KIND_TCP) {
    auto* t = static_cast<_tcp_Socket*>(s);
    if (t->state != CLOSED && uint32_t(t->max_rx_data - t->rx_len) < t->max_seg / 2) TCP_SENDSOON(t);
  }
  return length;
}

int sock_read_char(sock_header* s) {
  uint8_t c;
  return sock_read(s, &c, 1) == 1 ? c : -1;
}

int sock_write_char(sock_header* s, int c) {
  auto byte = uint8_t(c);
  if (byte == '\r' || byte == '\n') sock_flushnext(s);
  sock_write(s, &byte, 1);
  return byte;
}

int sock_write_text(sock_header* s, const char* text) {
  int kind = sock_kind(s);
  if (is_raw(kind)) return 0;
  int len = int(std::strlen(text));
  if (s->mode_bits & SOCK_MODE_BINARY) {
    sock_flushnext(s);
    return sock_write(s, reinterpret_cast<const uint8_t*>(text), len);
  }
  if (len > TEXT_LINE_MAX) len = TEXT_LINE_MAX;
  uint8_t line[TEXT_LINE_MAX + 2];
  std::memcpy(line, text, size_t(len));
  line[len] = '\r';
  line[len + 1] = '\n';
  sock_write(s, line, len + 2);
  return len + 2;
}

void sock_io_reset() {
  cfg_sockdelay = 30;
}

}  // namespace kiwa
