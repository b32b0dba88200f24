// IPv4 reassembly (RFC 791, RFC 815). What is kept of a datagram under way
// lies outside the bytes a sender controls: the data sits at a fixed place
// in the bucket's buffer and a bitmap outside it tells which 8-byte blocks
// arrived, so no fragment, however it overlaps or lies, can move anything
// but data. The end of a datagram is fixed once, and a datagram never grows
// past what a 16-bit total length can carry.
#include "net/ip4_frag.h"

#include <cstdio>
#include <cstring>

#include "core/fortify.h"
#include "core/language.h"
#include "core/misc.h"
#include "core/netaddr.h"
#include "core/pcconfig.h"
#include "diag/pcdbug.h"
#include "diag/pcstat.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "net/chksum.h"
#include "net/ip4_in.h"
#include "net/pcicmp.h"

namespace kiwa {

int _ip4_frag_reasm = 15;
frag_bucket frag_buckets[FRAG_BUCKETS];

namespace {

struct frag_key {
  uint32_t src, dst;   // network order
  uint16_t id;
  uint8_t protocol;
};

// One received fragment, read from its checked header.
struct fragment {
  frag_key key;
  bounded_reader whole;   // header and data, to the total length
  unsigned hlen;
  unsigned first;         // offset of the data in bytes
  unsigned len;           // data bytes
  bool more;
  uint8_t ttl;
  unsigned end() const { return first + len; }
};

fragment read_fragment(bounded_reader d, unsigned offset, unsigned flags) {
  fragment f;
  f.key = {d.mem32(12), d.mem32(16), d.mem16(4), d.u8(9)};
  f.whole = d;
  f.hlen = (d.u8(0) & 0x0Fu) * 4u;
  f.first = offset;
  f.len = unsigned(d.size()) - f.hlen;
  f.more = (flags & IP4_MF) != 0;
  f.ttl = d.u8(8);
  return f;
}

frag_bucket* find_bucket(const frag_key& k) {
  for (frag_bucket& b : frag_buckets)
    if (b.used && b.src == k.src && b.dst == k.dst && b.id == k.id && b.protocol == k.protocol)
      return &b;
  return nullptr;
}

bool any_bucket_used() {
  for (const frag_bucket& b : frag_buckets)
    if (b.used) return true;
  return false;
}

// Only datagrams this host would take in are worth a bucket: its addresses,
// loopback and the broadcasts under its netmask (the stack joins no group).
bool for_this_host(uint32_t dst_net) {
  uint32_t dst = host32(dst_net);
  return ip4_is_ours(dst) || ip4_is_bcast_under_mask(dst);
}

int drop() {
  ++ip4_counters.fragdrop;
  return 0;
}

// The header this datagram will carry: fragment 0's, or the shortest one
// until it came.
unsigned header_len(const frag_bucket* b, const fragment& f) {
  if (f.first == 0) return f.hlen;
  return b && b->first_seen ? b->hdr_len : IP4_HDR_LEN;
}

// A datagram whose header and data would pass 65535 bytes has no total
// length to carry it, whichever fragment shows it.
bool within_bound(const frag_bucket* b, const fragment& f) {
  unsigned extent = f.end();
  if (b) {
    if (b->received_end > extent) extent = b->received_end;
    if (b->end > extent) extent = b->end;
  }
  return header_len(b, f) + extent <= 0xFFFFu;
}

void report_bad_offset(const fragment& f) {
  if (debug_level <= 1) return;
  (*print_hook)(lang_translate("Bad frag-ofs: %lu, ip-prot %u (%s -> %s)\n"),
                static_cast<unsigned long>(f.first), unsigned(f.key.protocol),
                ip4_to_text(nullptr, host32(f.key.src)), ip4_to_text(nullptr, host32(f.key.dst)));
  std::fflush(stdout);
}

// The end is fixed once, by the last fragment, and never before data that
// already arrived; a piece beyond a fixed end, or a second end, means the
// sender's datagram is not one datagram.
bool agrees_with_end(const frag_bucket* b, const fragment& f) {
  if (f.more) return b->end == 0 || f.end() <= b->end;
  if (b->end != 0) return f.end() == b->end;
  return f.end() >= b->received_end;
}

void release(frag_bucket* b) {
  b->used = 0;
  b->pending = 0;
  b->first_seen = 0;
}

bool marker_intact(const frag_bucket* b) { return get_mem32(b->buffer + FRAG_MARKER_AT) == FRAG_MARKER; }

// A buffer for a new datagram: the bucket's own, reused, or a first one.
// A damaged marker means something wrote past the data: that buffer is
// given up and the next datagram starts with a fresh one.
bool buffer_ready(frag_bucket* b, int index) {
  if (b->buffer) {
    if (marker_intact(b)) return true;
    if (debug_level >= 0) {
      (*print_hook)("frag_buckets[%d] destroyed\n!", index);
      std::fflush(stdout);
    }
    KIWA_FREE(b->buffer);
    b->buffer = nullptr;
    return false;
  }
  b->buffer = static_cast<uint8_t*>(KIWA_CALLOC(1, FRAG_BUF_SIZE));
  if (!b->buffer) return false;
  put_mem32(b->buffer + FRAG_MARKER_AT, FRAG_MARKER);
  return true;
}

// Seconds a datagram may take: the sender's TTL or IP.FRAG_REASM, whichever
// is less; a negative setting allows none.
uint32_t lifetime_ms(uint8_t ttl) {
  int secs = _ip4_frag_reasm < 0 ? 0 : _ip4_frag_reasm;
  if (ttl < secs) secs = ttl;
  return uint32_t(secs) * 1000u;
}

frag_bucket* open_bucket(const fragment& f) {
  int index = 0;
  while (index < FRAG_BUCKETS && frag_buckets[index].used) ++index;
  if (index == FRAG_BUCKETS) return nullptr;
  frag_bucket* b = &frag_buckets[index];
  if (!buffer_ready(b, index)) return nullptr;
  b->used = 1;
  b->pending = 1;
  b->first_seen = 0;
  b->src = f.key.src;
  b->dst = f.key.dst;
  b->id = f.key.id;
  b->protocol = f.key.protocol;
  b->hdr_len = 0;
  b->end = 0;
  b->received_end = 0;
  b->blocks_filled = 0;
  std::memset(b->blocks, 0, sizeof b->blocks);
  std::memset(b->sender_mac, 0, sizeof b->sender_mac);
  // Answers to the datagram go back to the link address it came from, which
  // the handlers read in front of its header.
  if (!_pkt_is_serial) {
    STACK_ASSERT(_pkt_link_hdr_len <= FRAG_LINK_ROOM);
    const void* ip = f.whole.data();
    std::memcpy(b->buffer, _eth_mac_hdr(ip), _pkt_link_hdr_len);
    std::memcpy(b->sender_mac, _eth_mac_src(ip), sizeof b->sender_mac);
  }
  b->expiry = timer_set(lifetime_ms(f.ttl));
  return b;
}

void mark_blocks(frag_bucket* b, unsigned first, unsigned end) {
  for (unsigned blk = first / 8; blk < (end + 7) / 8; ++blk) {
    uint8_t bit = uint8_t(1u << (blk % 8));
    if (b->blocks[blk / 8] & bit) continue;
    b->blocks[blk / 8] |= bit;
    ++b->blocks_filled;
  }
}

// Later bytes win over earlier ones where fragments overlap.
void place(frag_bucket* b, const fragment& f) {
  bounded_reader data = f.whole.sub(f.hlen, f.len);
  std::memcpy(b->buffer + FRAG_DATA_AT + f.first, data.data(), data.size());
  mark_blocks(b, f.first, f.end());
  if (f.end() > b->received_end) b->received_end = f.end();
  if (!f.more) b->end = f.end();
  if (f.first == 0) {
    b->first_seen = 1;
    b->hdr_len = f.hlen;
    std::memcpy(b->buffer + FRAG_DATA_AT - f.hlen, f.whole.data(), f.hlen);
  }
}

bool complete(const frag_bucket* b) {
  return b->first_seen && b->end != 0 && b->blocks_filled == (b->end + 7) / 8;
}

uint8_t* datagram_of(const frag_bucket* b) { return b->buffer + FRAG_DATA_AT - b->hdr_len; }

// The first fragment's header now describes the whole datagram, and the
// saved link header goes in front of it.
bounded_reader finish(frag_bucket* b) {
  b->pending = 0;
  uint8_t* ip = datagram_of(b);
  unsigned total = b->hdr_len + b->end;
  put_be16(ip + 2, uint16_t(total));
  put_be16(ip + 6, 0);
  put_mem16(ip + 10, 0);
  put_mem16(ip + 10, uint16_t(~inet_checksum(ip, b->hdr_len)));
  if (!_pkt_is_serial) std::memmove(ip - _pkt_link_hdr_len, b->buffer, _pkt_link_hdr_len);
  ++ip4_counters.reassembled;
  return bounded_reader(ip, total);
}

// Kept or dropped: 0; the datagram it completed: 1, in the view.
int defragment(bounded_reader* datagram, const fragment& f, frag_bucket* b) {
  ++ip4_counters.frags;
  if (!for_this_host(f.key.dst)) return drop();
  // Nothing to place; a piece that is not the last must end on a block.
  if (f.len == 0 || (f.more && f.len % 8 != 0)) return drop();
  if (!within_bound(b, f)) {
    report_bad_offset(f);
    return drop();
  }
  if (!b) {
    b = open_bucket(f);
    if (!b) return drop();
  } else if (!agrees_with_end(b, f)) {
    release(b);
    return drop();
  }
  place(b, f);
  if (!complete(b)) return 0;
  *datagram = finish(b);
  return 1;
}

}  // namespace

int _ip4_defragment(bounded_reader* datagram, unsigned offset, unsigned flags) {
  // Nearly every datagram is whole, with no reassembly under way: it goes on
  // without its key being read.
  if (offset == 0 && !(flags & IP4_MF) && !any_bucket_used()) return 1;
  fragment f = read_fragment(*datagram, offset, flags);
  frag_bucket* b = find_bucket(f.key);
  if (!b && f.first == 0 && !f.more) return 1;
  if (defragment(datagram, f, b)) return 1;
  // A fragment kept or dropped is done with here; the one that completes a
  // datagram is shown by the handler the datagram goes to.
  DBUG_RECV(nullptr, f.whole.data());
  return 0;
}

int _ip4_frag_extent(const void* ip, bounded_reader* frame, size_t* ip_at) {
  for (const frag_bucket& b : frag_buckets) {
    if (!b.used || b.pending || !b.buffer || static_cast<const uint8_t*>(ip) != datagram_of(&b))
      continue;
    size_t link = _pkt_is_serial ? 0 : _pkt_link_hdr_len;
    *frame = bounded_reader(datagram_of(&b) - link, link + b.hdr_len + b.end);
    *ip_at = link;
    return 1;
  }
  return 0;
}

int _ip4_frag_free(const ip4_header* ip) {
  for (frag_bucket& b : frag_buckets) {
    if (b.used && !b.pending && b.buffer && reinterpret_cast<const uint8_t*>(ip) == datagram_of(&b)) {
      release(&b);
      return 1;
    }
  }
  return 0;
}

void _ip4_frag_check_timeouts() {
  for (frag_bucket& b : frag_buckets) {
    if (!b.pending || !timer_expired(b.expiry)) continue;
    // Only a sender that reached one of our own addresses learns of the
    // loss, answered from that address.
    if (b.first_seen && _ip4_is_my_addr(host32(b.dst))) {
      ip4_header lost{};
      lost.identification = b.id;
      lost.proto = b.protocol;
      lost.source = b.src;
      lost.destination = b.dst;
      icmp_send_timexceed(&lost, _pkt_is_serial ? nullptr : b.sender_mac);
    }
    ++ip4_counters.fragtimeout;
    release(&b);
    return;
  }
}

void ip4_frag_reset() {
  _ip4_frag_reasm = 15;
  reset_record(frag_buckets);
}

}  // namespace kiwa
