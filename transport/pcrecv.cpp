#include "transport/pcrecv.h"

#include <cstring>

#include "core/language.h"
#include "core/misc.h"
#include "core/strings.h"
#include "link/pcsed.h"
#include "net/ip4_in.h"
#include "sys/kiwa_errno.h"
#include "transport/pctcp.h"

namespace kiwa {

uint32_t recv_sequence;

namespace {

constexpr uint32_t RECV_AREA_MAX = 0xFFFF;
constexpr unsigned IP6_ADDR_LEN = 16;

// The header, when the socket's receive buffer holds one.
recv_header* mode_header(sock_header* s) {
  if (!s->rx_data || s->max_rx_data < int(sizeof(recv_header))) return nullptr;
  auto* h = reinterpret_cast<recv_header*>(s->rx_data);
  return h->magic == RECV_MODE_MAGIC ? h : nullptr;
}

recv_slot* slot_at(const recv_header* h, unsigned i) {
  return reinterpret_cast<recv_slot*>(h->area) + i;
}

// What a TCP socket's area can take: the socket's capacity bounds the
// stream, and so does the area, whatever the application said it holds.
int tcp_area_limit(const sock_header* s, const recv_header* h) {
  return s->max_rx_data < int(h->size) ? s->max_rx_data : int(h->size);
}

int tcp_take(sock_header* s, recv_header* h, const uint8_t* data, int len) {
  int room = tcp_area_limit(s, h) - s->rx_len;
  if (room <= 1) return 0;
  int n = len < room ? len : room;
  if (n <= 0) return 0;
  std::memcpy(h->area + s->rx_len, data, size_t(n));
  s->rx_len += n;
  return n;
}

void udp_take(sock_header* s, recv_header* h, const uint8_t* data, int len, const void* src,
              const void* udp_hdr) {
  for (unsigned i = 0; i < h->slots; ++i) {
    recv_slot* slot = slot_at(h, i);
    if (slot->magic == RECV_MODE_MAGIC) continue;
    if (slot->magic != RECV_SLOT_FREE) {
      con_putsnl(lang_translate("ERROR: sock_recv_daemon data err"));
      return;
    }
    slot->magic = RECV_MODE_MAGIC;
    slot->sequence = recv_sequence++;
    slot->src_port = udp_hdr ? get_mem16(udp_hdr) : 0;
    slot->src_ip4 = 0;
    std::memset(slot->src_ip6, 0, sizeof slot->src_ip6);
    if (src && s->is_ip6)
      std::memcpy(slot->src_ip6, src, IP6_ADDR_LEN);
    else if (src)
      slot->src_ip4 = get_mem32(src);
    int n = len < int(RECV_SLOT_DATA) ? len : int(RECV_SLOT_DATA);
    if (n > 0) {
      std::memcpy(slot->data, data, size_t(n));
      slot->length = int16_t(n);
    } else {
      slot->length = -1;
    }
    return;
  }
  // No free slot: the datagram is dropped.
}

// The drivers that hand our own broadcasts back to us.
bool own_echo(const sock_header* s, const recv_slot* slot) {
  return !s->is_ip6 && (_eth_is_ndis3pkt || _eth_is_swsvpkt) && _ip4_is_my_addr(host32(slot->src_ip4));
}

// The oldest datagram waiting, by the wrap-safe difference of arrival
// numbers; null when none waits or the area is damaged (*damaged then).
recv_slot* oldest_slot(const sock_header* s, const recv_header* h, bool* damaged) {
  *damaged = false;
  recv_slot* best = nullptr;
  for (unsigned i = 0; i < h->slots; ++i) {
    recv_slot* slot = slot_at(h, i);
    if (slot->magic == RECV_SLOT_FREE) continue;
    if (slot->magic != RECV_MODE_MAGIC) {
      *damaged = true;
      return nullptr;
    }
    if (own_echo(s, slot)) {
      slot->magic = RECV_SLOT_FREE;
      continue;
    }
    if (!best || int32_t(slot->sequence - best->sequence) < 0) best = slot;
  }
  return best;
}

int udp_read_slot(sock_header* s, recv_header* h, void* from, uint16_t* port, void* buf,
                  uint32_t len, int peek) {
  if (h->slots == 0) return 0;
  bool damaged;
  recv_slot* slot = oldest_slot(s, h, &damaged);
  if (damaged) {
    con_putsnl(lang_translate("ERROR: sock_recv_init data err"));
    return 0;
  }
  if (!slot) return 0;
  int result = -1;
  if (slot->length >= 0) {
    uint32_t n = len < uint32_t(slot->length) ? len : uint32_t(slot->length);
    if (buf && n) std::memcpy(buf, slot->data, n);
    result = int(n);
  }
  if (from && s->is_ip6)
    std::memcpy(from, slot->src_ip6, IP6_ADDR_LEN);
  else if (from)
    put_mem32(from, slot->src_ip4);
  if (port) *port = slot->src_port;
  if (!peek) slot->magic = RECV_SLOT_FREE;
  return result;
}

// The area keeps a byte free, so the window announced never closes and the
// timer engine's update of a closed window never comes: a window announced
// below what the peer may usefully send is announced open once the read has
// made that much room (RFC 1122, 4.2.3.3).
bool window_worth_telling(const _tcp_Socket* t) {
  uint32_t step = uint32_t(t->max_rx_data) / 2 < t->max_seg ? uint32_t(t->max_rx_data) / 2 : t->max_seg;
  return t->state >= ESTAB && t->state <= FINWT2 && t->adv_window < step &&
         tcp_rx_window(t) >= t->adv_window + step;
}

// A read takes the bytes out, as the native read does: the rest moves to the
// front and the window reopens. Otherwise the peer would stall once the
// socket's capacity had arrived.
int tcp_read_area(sock_header* s, recv_header* h, void* buf, uint32_t len, int peek) {
  uint32_t n = s->rx_len > 0 ? uint32_t(s->rx_len) : 0;
  if (len < n) n = len;
  if (n == 0) return 0;
  if (buf) std::memcpy(buf, h->area, n);
  if (peek) return int(n);
  std::memmove(h->area, h->area + n, size_t(uint32_t(s->rx_len) - n));
  s->rx_len -= int(n);
  auto* t = static_cast<_tcp_Socket*>(s);
  if (window_worth_telling(t))
    TCP_SEND(t);
  else
    tcp_upd_win(t, __LINE__);
  return int(n);
}

}  // namespace

int sock_recv_init(sock_header* s, void* area, uint32_t size) {
  if (!(size <= RECV_AREA_MAX)) assert_failed(KIWA_SOURCE, __LINE__, "(DWORD)len <= USHRT_MAX");
  int kind = sock_kind(s);
  if ((kind != SOCK_KIND_UDP && kind != SOCK_KIND_TCP) || !s->rx_data ||
      s->max_rx_data < int(sizeof(recv_header)) || (!area && size)) {
    set_stack_errno(E_BADF);
    return -1;
  }
  auto* bytes = static_cast<uint8_t*>(area);
  if (size) std::memset(bytes, 0, size);
  if (kind == SOCK_KIND_TCP) {
    // The bytes already taken (and acknowledged) stay first in the stream;
    // out-of-order bytes were never acknowledged and come again.
    auto* t = static_cast<_tcp_Socket*>(s);
    if (uint32_t(t->rx_len) > size) {
      set_stack_errno(E_INVAL);
      return -1;
    }
    if (t->rx_len > 0) std::memcpy(bytes, t->rx_data, size_t(t->rx_len));
    t->ooo_start = t->ooo_end = 0;
  } else {
    s->rx_len = 0;
  }
  std::memset(s->rx_data, 0, size_t(s->max_rx_data));
  s->data_upcall = sock_recv_daemon;
  recv_header h{};
  h.magic = RECV_MODE_MAGIC;
  h.area = bytes;
  h.slots = uint16_t(size / sizeof(recv_slot));
  h.size = size;
  std::memcpy(s->rx_data, &h, sizeof h);
  if (kind == SOCK_KIND_UDP)
    for (unsigned i = 0; i < h.slots; ++i) slot_at(&h, i)->magic = RECV_SLOT_FREE;
  return 0;
}

int sock_recv_daemon(sock_header* s, const uint8_t* data, int len, const void* src,
                     const void* udp_hdr) {
  recv_header* h = mode_header(s);
  switch (sock_kind(s)) {
    case SOCK_KIND_TCP:
      if (!h) {
        con_putsnl(lang_translate("ERROR: tcp recv data conflict"));
        return 0;
      }
      return tcp_take(s, h, data, len);
    case SOCK_KIND_UDP:
      if (!h) {
        con_putsnl(lang_translate("ERROR: udp recv data conflict"));
        return 0;
      }
      udp_take(s, h, data, len, src, udp_hdr);
      return 0;
    default:
      return 0;
  }
}

int sock_recv_from(sock_header* s, void* from, uint16_t* port, void* buf, uint32_t len, int peek) {
  int kind = sock_kind(s);
  recv_header* h = kind == SOCK_KIND_UDP || kind == SOCK_KIND_TCP ? mode_header(s) : nullptr;
  if (!h) {
    set_stack_errno(E_BADF);
    return -1;
  }
  if (kind == SOCK_KIND_UDP) return udp_read_slot(s, h, from, port, buf, len, peek);
  return tcp_read_area(s, h, buf, len, peek);
}

int sock_recv(sock_header* s, void* buf, uint32_t len) {
  return sock_recv_from(s, nullptr, nullptr, buf, len, 0);
}

int sock_recv_used(sock_header* s) {
  int kind = sock_kind(s);
  if (kind != SOCK_KIND_UDP && kind != SOCK_KIND_TCP) return 0;
  recv_header* h = mode_header(s);
  if (!h) return -1;
  if (kind == SOCK_KIND_TCP) return s->rx_len;
  int used = 0;
  for (unsigned i = 0; i < h->slots; ++i) {
    const recv_slot* slot = slot_at(h, i);
    if (slot->magic == RECV_MODE_MAGIC) used += slot->length < 0 ? 1 : slot->length;
  }
  return used;
}

void pcrecv_reset() { recv_sequence = 0; }

}  // namespace kiwa
