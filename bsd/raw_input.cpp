#include "bsd/raw_input.h"

#include <cstdio>
#include <cstring>

#include "bsd/socket.h"
#include "core/bounded.h"
#include "core/hostid.h"
#include "core/pcconfig.h"
#include "diag/bsddbug.h"
#include "diag/pcstat.h"
#include "link/pcqueue.h"
#include "link/pcsed.h"
#include "net/ip4_in.h"
#include "net/ip6_in.h"
#include "net/pcicmp.h"
#include "transport/pcbuf.h"

namespace kiwa {

namespace {

constexpr unsigned RAW_IP4_HDR = sizeof raw_ip4_record::ip;
constexpr unsigned RAW_IP6_HDR = sizeof raw_ip6_record::ip;
constexpr unsigned PACKET_FRAME_MAX = 1514;

bool wants(const Socket* sk, int family, uint8_t proto) {
  return sk->type == SOCK_RAW && sk->family == family && (sk->protocol == 0 || sk->protocol == proto);
}

template <class R>
R* free_buffer(R* chain) {
  for (R* r = chain; r; r = r->next)
    if (!r->in_use) return r;
  return nullptr;
}

// The datagram's bytes, header first, contiguous in the record.
template <class R>
void copy_datagram(R* r, const uint8_t* dgram, unsigned total) {
  std::memcpy(r->ip, dgram, sizeof r->ip);
  std::memcpy(r->data, dgram + sizeof r->ip, total - sizeof r->ip);
  r->in_use = 1;
  r->sequence = ++sock_raw_arrivals;
}

// A ring whose slot markers were overwritten holds nothing to trust.
bool ring_sound(Socket* sk) {
  pkt_ringbuf* q = sk->pkt_queue;
  if (pktq_check(q)) return true;
  if (debug_level >= 0) {
    (*print_hook)("%s(%u): SOCK_PACKET queue munged, fd %d\n", KIWA_SOURCE, unsigned(__LINE__), sk->fd);
    std::fflush(stdout);
  }
  q->in_slot = q->out_slot;
  return false;
}

bool ring_full(Socket* sk) {
  pkt_ringbuf* q = sk->pkt_queue;
  if (pktq_in_index(q) != q->out_slot) return false;
  ++q->drop_count;
  if (debug_level >= 0) (*print_hook)("SOCK_PACKET drops %lu\n", static_cast<unsigned long>(q->drop_count));
  return true;
}

void store_frame(Socket* sk, const uint8_t* frame, unsigned len) {
  pkt_ringbuf* q = sk->pkt_queue;
  uint8_t* slot = pktq_in_buf(q);
  put_mem16(slot, uint16_t(len));
  std::memcpy(slot + 2, frame, len);
  pktq_inc_in(q);
}

const char* proto_name(uint16_t kind) {
  switch (kind) {
    case IP4_PROTO_IGMP: return "IGMP";
    case IP4_PROTO_ICMP: return "ICMP";
    case IP4_PROTO_TCP: return "TCP";
    case IP4_PROTO_UDP: return "UDP";
    default: return "unknown";
  }
}

// Destination unreachable tells which: the network (codes 0, 6 and 9) or
// the host; every other error reads as a refusal.
int error_of(uint8_t type, uint8_t code) {
  if (type != 3) return E_CONNREFUSED;
  return (code == 0 || code == 6 || code == 9) ? E_NETUNREACH : E_HOSTUNREACH;
}

void mark(Socket* sk, int err) {
  sk->state_bits |= SS_ERROR_RECVD;
  sk->pending_errno = err;
}

}  // namespace

int _sock_raw4_input(const void* ip_header, unsigned len) {
  const auto* ip = static_cast<const ip4_header*>(ip_header);
  // IPv4 input checked the total against what arrived; a header that claims
  // less than it holds is taken at its word, one that claims more is not.
  unsigned total = ip4_total_len(ip);
  if (total > len) total = len;
  if (total > RAW_IP4_RECORD_ROOM || total < RAW_IP4_HDR) return 0;
  int copies = 0;
  for (Socket* sk = sk_list; sk; sk = sk->next) {
    if (!sk->raw4 || !wants(sk, AF_INET, ip->proto)) continue;
    raw_ip4_record* r = free_buffer(sk->raw4);
    if (!r) continue;
    copy_datagram(r, static_cast<const uint8_t*>(ip_header), total);
    ++copies;
  }
  return copies;
}

int _sock_raw6_input(const void* ip_header, unsigned len) {
  if (len < RAW_IP6_HDR) return 0;
  const auto* ip = static_cast<const ip6_header*>(ip_header);
  const unsigned payload = get_be16(&ip->payload_len);
  // Only what arrived is copied: a payload length that claims more than
  // the packet holds is a lie, and the packet is not taken.
  if (payload > RAW_IP6_DATA || RAW_IP6_HDR + payload > len) return 0;
  if (!ip6_same(ip->destination, my_ip6_addr) && !ip6_is_multicast(ip->destination)) return 0;
  int copies = 0;
  bool dropped = false;
  for (Socket* sk = sk_list; sk; sk = sk->next) {
    if (!sk->raw6 || !wants(sk, AF_INET6, ip->next_hdr)) continue;
    raw_ip6_record* r = free_buffer(sk->raw6);
    if (!r) {
      bsddbug_printf("\n  socket:%d, dropped raw (IP6), proto %d", sk->fd, ip->next_hdr);
      dropped = true;
      continue;
    }
    copy_datagram(r, static_cast<const uint8_t*>(ip_header), RAW_IP6_HDR + payload);
    ++copies;
  }
  if (dropped) ++ip4_counters.idropped;
  return copies;
}

int _sock_packet_capture(const uint8_t* frame) {
  if (!sk_list) return 1;
  // A frame whose source gave no length cannot be stored whole.
  unsigned len = _eth_capture_len < PACKET_FRAME_MAX ? _eth_capture_len : PACKET_FRAME_MAX;
  const Socket* oldest = nullptr;
  for (Socket* sk = sk_list; sk; sk = sk->next) {
    if (sk->type != SOCK_PACKET || !sk->pkt_queue) continue;
    oldest = sk;
    if (!ring_sound(sk) || len == 0 || ring_full(sk)) continue;
    store_frame(sk, frame, len);
  }
  // The oldest packet socket, the last in the list, kept the hook that was
  // there before any of them; it sees every frame, whether or not a ring
  // had room for it.
  if (oldest && oldest->prev_capture_hook && oldest->prev_capture_hook != _eth_capture_hook)
    return oldest->prev_capture_hook(frame);
  return 1;
}

// UDP input takes the native socket out of its list before it tells of a
// port unreachable, so the owner, not the protocol field, says which it was.
void icmp_callback(sock_header* s, uint8_t type, uint8_t code) {
  const Socket* owner = nullptr;
  for (const Socket* sk = sk_list; sk && !owner; sk = sk->next)
    if (sk->udp == s || sk->tcp == s) owner = sk;
  const uint16_t kind = !owner ? s->proto_kind : owner->udp == s ? PROTO_KIND_UDP : PROTO_KIND_TCP;
  const int err = error_of(type, code);
  bsddbug_printf("\n  icmp_callback (s=%08lX, IP-proto %s, %s, code %d)",
                 static_cast<unsigned long>(reinterpret_cast<uintptr_t>(s)), proto_name(kind),
                 type < 19 ? icmp_type_names[type] : "??", code);
  if (!owner || (type != 3 && type != 12)) return;
  if (kind == PROTO_KIND_UDP) {
    for (Socket* sk = sk_list; sk; sk = sk->next)
      if (sk->type == SOCK_DGRAM && sk->udp == s) mark(sk, err);
    return;
  }
  // TCP gives up on a peer only after its limit of errors.
  if (type != 3 || s->icmp_err_count < s->icmp_err_limit) return;
  for (Socket* sk = sk_list; sk; sk = sk->next) {
    if (sk->type == SOCK_STREAM && sk->tcp == s) {
      mark(sk, err);
      return;
    }
  }
}

}  // namespace kiwa
