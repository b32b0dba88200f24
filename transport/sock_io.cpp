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

}  // namespace kiwa
