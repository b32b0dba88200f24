/*
 * Answers capacity, fill and status questions about a socket of any kind by switching on
 * sock_kind, and yields zero or a neutral text for a kind it does not know. UDP and TCP figures
 * come from the socket's own counters, while raw sockets are read as a chain of records, each
 * holding one datagram. Replacing a receive buffer writes guard words around a caller's area, and
 * tcp_check_buffers later looks for them at the same offsets. Error texts are either borrowed
 * pointers or copies held inside the socket.
 */
#include "transport/pcbuf.h"

#include <cstdio>

#include <cstring>

#include "core/bounded.h"
#include "core/language.h"
#include "core/misc.h"
#include "core/netaddr.h"
#include "core/strings.h"
#include "link/pcsed.h"
#include "transport/pctcp.h"

namespace kiwa {

namespace {

// The signed difference keeps the order right when sequence wraps: 0xFFFFFFFE against 2 gives -4,
// so the former is older. This holds while waiting records are less than 2^31 arrivals apart. Null
// when no record is in use.
template <class R>
R* oldest_of(R* chain) {
  R* best = nullptr;
  for (R* r = chain; r; r = r->next)
    if (r->in_use && (!best || int32_t(r->sequence - best->sequence) < 0)) best = r;
  return best;
}

template <class R>
uint32_t free_records(R* chain) {
  uint32_t n = 0;
  for (R* r = chain; r; r = r->next)
    if (!r->in_use) ++n;
  return n;
}

// The socket pointer is itself the first record of the chain, so walks starting here count it too.
// Valid only once sock_kind has reported the matching raw kind.
raw_ip4_record* raw4(const sock_header* s) {
  return reinterpret_cast<raw_ip4_record*>(const_cast<sock_header*>(s));
}
raw_ip6_record* raw6(const sock_header* s) {
  return reinterpret_cast<raw_ip6_record*>(const_cast<sock_header*>(s));
}
const _tcp_Socket* tcp(const sock_header* s) { return static_cast<const _tcp_Socket*>(s); }

}  // namespace

raw_ip4_record* raw_ip4_oldest(raw_ip4_record* chain) { return oldest_of(chain); }
raw_ip6_record* raw_ip6_oldest(raw_ip6_record* chain) { return oldest_of(chain); }

uint32_t sock_rx_size(const sock_header* s) {
  switch (sock_kind(s)) {
    case SOCK_KIND_UDP:
    case SOCK_KIND_TCP: return uint32_t(s->max_rx_data);
    case SOCK_KIND_RAW_IP4: return RAW_IP4_RECORD_ROOM;
    case SOCK_KIND_RAW_IP6: return RAW_IP6_RECORD_ROOM;
    default: return 0;
  }
}

uint32_t sock_rx_used(const sock_header* s) {
  switch (sock_kind(s)) {
    case SOCK_KIND_UDP:
    case SOCK_KIND_TCP: return uint32_t(s->rx_len);
    case SOCK_KIND_RAW_IP4: {
      const raw_ip4_record* r = raw_ip4_oldest(raw4(s));
      // The IPv4 total length counts the header; the IPv6 payload length below leaves out its
      // 40-byte header.
      return r ? get_be16(r->ip + 2) : 0;
    }
    case SOCK_KIND_RAW_IP6: {
      const raw_ip6_record* r = raw_ip6_oldest(raw6(s));
      return r ? get_be16(r->ip + 4) : 0;
    }
    default: return 0;
  }
}

uint32_t sock_rx_left(const sock_header* s) {
  switch (sock_kind(s)) {
    case SOCK_KIND_UDP:
    case SOCK_KIND_TCP: return uint32_t(s->max_rx_data - s->rx_len);
    // A datagram takes a whole record whatever its length, so room goes by free records: two free
    // IPv6 ones give 2 * 1500 = 3000.
    case SOCK_KIND_RAW_IP4: return free_records(raw4(s)) * RAW_IP4_RECORD_ROOM;
    case SOCK_KIND_RAW_IP6: return free_records(raw6(s)) * RAW_IP6_RECORD_ROOM;
    default: return 0;
  }
}

uint32_t sock_tx_size(const sock_header* s) {
  switch (sock_kind(s)) {
    case SOCK_KIND_UDP: return uint32_t(udp_payload_room(static_cast<const _udp_Socket*>(s)));
    case SOCK_KIND_TCP: return uint32_t(tcp(s)->max_tx_data);
    case SOCK_KIND_RAW_IP4:
    case SOCK_KIND_RAW_IP6: return uint32_t(link_mtu);
    default: return 0;
  }
}

uint32_t sock_tx_left(const sock_header* s) {
  switch (sock_kind(s)) {
    case SOCK_KIND_UDP: return uint32_t(udp_payload_room(static_cast<const _udp_Socket*>(s)));
    // One byte of the send buffer stays unused: 2048 with 48 queued leaves 1999.
    case SOCK_KIND_TCP: return uint32_t(tcp(s)->max_tx_data - tcp(s)->tx_len - 1);
    case SOCK_KIND_RAW_IP4:
    case SOCK_KIND_RAW_IP6: return uint32_t(link_mtu);
    default: return 0;
  }
}

uint32_t sock_tx_used(const sock_header* s) {
  return sock_kind(s) == SOCK_KIND_TCP ? uint32_t(tcp(s)->tx_len) : 0;
}

// Returns the capacity in force afterwards, which is the old one when the change is refused, or 0
// for a socket that is neither UDP nor TCP. A null or tiny area selects the built-in buffer. The
// caller's area must outlive its use by the socket.
int sock_set_rx_buffer(sock_header* s, uint8_t* area, uint32_t size) {
  int kind = sock_kind(s);
  if (kind != SOCK_KIND_UDP && kind != SOCK_KIND_TCP) return 0;
  uint8_t* data;
  int capacity;
  if (area && size > 7) {
    if (size > 0xFFFE) size = 0xFFFE;
    data = area + 4;
    // Nine bytes are overhead: a guard word at each end and one spare byte after the data. With
    // size 100 the capacity is 91, data starts at offset 4 and the end guard fills 96 to 99. Size
    // 8 gives -1, which the check below refuses.
    capacity = int(size) - 9;
  } else {
    data = kind == SOCK_KIND_UDP ? static_cast<_udp_Socket*>(s)->rx_buf
                                 : static_cast<_tcp_Socket*>(s)->rx_buf;
    capacity = kind == SOCK_KIND_UDP ? UDP_RX_BUF_MAX : TCP_RX_BUF_MAX;
  }
  // The bytes waiting move with the buffer; a buffer too small for them is
  // refused rather than reading or writing past either one.
  if (s->rx_len > capacity) return s->max_rx_data;
  // memmove, because the new area may overlap the old one.
  if (data != s->rx_data && s->rx_len > 0) std::memmove(data, s->rx_data, size_t(s->rx_len));
  if (kind == SOCK_KIND_TCP) {
    // Out-of-order bytes were never acknowledged; the peer sends them again.
    auto* t = static_cast<_tcp_Socket*>(s);
    t->ooo_start = t->ooo_end = 0;
  }
  if (data == area + 4) {
    put_mem32(area, SAFETY_TCP);
    put_mem32(data + 1 + capacity, SAFETY_TCP);
  }
  s->rx_data = data;
  s->max_rx_data = capacity;
  return capacity;
}

// Leaves the bytes in place and rx_len unchanged; with a null buf it only reports how many would
// be copied.
int sock_peek(sock_header* s, uint8_t* buf, uint32_t len) {
  int kind = sock_kind(s);
  if (kind != SOCK_KIND_UDP && kind != SOCK_KIND_TCP) return 0;
  uint32_t n = s->rx_len > 0 ? uint32_t(s->rx_len) : 0;
  if (len < n) n = len;
  if (buf && n) std::memcpy(buf, s->rx_data, n);
  return int(n);
}

const char* sock_error_text(const sock_header* s) { return s ? s->err_text : nullptr; }

// Keeps the pointer without copying, so the text must stay valid for as long as the socket refers
// to it.
void sock_set_error(sock_header* s, const char* text) {
  s->err_text = const_cast<char*>(lang_translate(text));
}

void sock_set_error_once(sock_header* s, const char* text) {
  if (!s->err_text) sock_set_error(s, text);
}

// For text that may not outlast the call. err_text then points into the socket record itself, so a
// bytewise copy of the record would still refer to the original's buffer.
void sock_copy_error(sock_header* s, const char* text) {
  str_copy_bounded(s->err_text_buf, lang_translate(text), sizeof s->err_text_buf);
  s->err_text = s->err_text_buf;
}

void sock_copy_error_ip(sock_header* s, const char* text, uint32_t ip) {
  char addr[20];
  // A long text is cut to fit, and the address at the end is lost first.
  std::snprintf(s->err_text_buf, sizeof s->err_text_buf, "%s%s", lang_translate(text),
                ip4_to_text(addr, ip));
  s->err_text = s->err_text_buf;
}

void sock_clear_error(sock_header* s) {
  if (!s) return;
  s->err_text = nullptr;
  s->err_text_buf[0] = '\0';
}

const char* sock_state_text(const sock_header* s) {
  switch (sock_kind(s)) {
    case SOCK_KIND_UDP: return lang_translate("UDP Socket");
    case SOCK_KIND_TCP: return lang_translate(tcp_state_name(tcp(s)->state));
    case SOCK_KIND_RAW_IP4: return lang_translate("Raw IPv4 Socket");
    case SOCK_KIND_RAW_IP6: return lang_translate("Raw IPv6 Socket");
    default: return lang_translate("Not an active socket");
  }
}

// The texts name the fields as the stack's developers have always known them.
#define BUF_CHECK(cond, text) ((cond) ? (void)0 : ::kiwa::assert_failed(KIWA_SOURCE, __LINE__, text))

void tcp_check_buffers(const _tcp_Socket* s) {
  if (sock_kind(s) != SOCK_KIND_TCP) return;
  const uint8_t* rx = s->rx_data;
  const uint8_t* tx = s->tx_data;
  BUF_CHECK(s->safetysig == SAFETY_TCP, "tcp->safetysig == SAFETY_TCP");
  BUF_CHECK(s->safetytcp == SAFETY_TCP, "tcp->safetytcp == SAFETY_TCP");
  BUF_CHECK(is_valid_address(rx, size_t(s->max_rx_data)), "valid_addr((DWORD)rx, tcp->max_rx_data)");
  BUF_CHECK(is_valid_address(tx, size_t(s->max_tx_data)), "valid_addr((DWORD)tx, tcp->max_tx_data)");
  // The built-in buffer has no guard words around it, so only a replaced one is checked. The
  // offsets must match those sock_set_rx_buffer writes.
  if (rx != s->rx_buf) {
    BUF_CHECK(get_mem32(rx - 4) == SAFETY_TCP, "*(DWORD*)(rx-4) == SAFETY_TCP");
    BUF_CHECK(get_mem32(rx + 1 + s->max_rx_data) == SAFETY_TCP,
              "*(DWORD*)(rx+1+tcp->max_rx_data) == SAFETY_TCP");
  }
  if (tx != s->tx_buf) {
    BUF_CHECK(get_mem32(tx - 4) == SAFETY_TCP, "*(DWORD*)(tx-4) == SAFETY_TCP");
    BUF_CHECK(get_mem32(tx + 1 + s->max_tx_data) == SAFETY_TCP,
              "*(DWORD*)(tx+1+tcp->max_tx_data) == SAFETY_TCP");
  }
}

}  // namespace kiwa
