// IPv4 reassembly: the fragments of at most two datagrams at a time are
// collected in a buffer per bucket; the last missing piece hands the whole
// datagram back to IPv4 input, which dispatches it and then releases the
// bucket. A daemon gives up on datagrams whose time has run out.
#pragma once
#include <cstdint>

#include "core/bounded.h"
#include "core/timer.h"

namespace kiwa {

struct ip4_header;

extern int _ip4_frag_reasm;   // IP.FRAG_REASM: seconds a datagram may take to complete

// The bucket buffer: the saved link header, room for the longest IPv4 header,
// the data at a fixed place, the marker behind the longest data a 16-bit
// total length allows. On completion the first fragment's header is put
// right in front of the data and the link header right in front of that.
constexpr int FRAG_BUCKETS = 2;
constexpr unsigned FRAG_LINK_ROOM = 22;               // Token Ring's, the longest of any class
constexpr unsigned FRAG_HDR_ROOM = 60;                // the longest IPv4 header
constexpr unsigned FRAG_DATA_MAX = 0xFFFFu - 20u;     // behind the shortest header
constexpr unsigned FRAG_DATA_AT = FRAG_LINK_ROOM + FRAG_HDR_ROOM;
constexpr unsigned FRAG_MARKER_AT = FRAG_DATA_AT + FRAG_DATA_MAX;
constexpr unsigned FRAG_BUF_SIZE = FRAG_MARKER_AT + 4;
constexpr uint32_t FRAG_MARKER = 0xDEAFABBAu;
// Received data is kept track of in 8-byte blocks, the unit of the fragment
// offset, one bit each, outside the buffer a sender writes into.
constexpr unsigned FRAG_BLOCKS = (FRAG_DATA_MAX + 7) / 8;

struct frag_bucket {
  uint32_t used;          // holds a datagram under reassembly, or a complete one not yet released
  uint32_t first_seen;    // the fragment with offset 0 has arrived
  uint32_t pending;       // incomplete
  uint32_t src, dst;      // key: addresses as in the header (network order)
  uint16_t id;            // key: identification (network order)
  uint8_t protocol;       // key
  uint8_t sender_mac[6];  // link source of the first fragment that arrived (zero on serial links)
  ms_timeout expiry;
  uint8_t* buffer;        // the bucket's buffer (FRAG_BUF_SIZE bytes), null until first used
  uint32_t hdr_len;       // header length of the fragment with offset 0
  uint32_t end;           // data length, fixed by the last fragment; 0 until it came
  uint32_t received_end;  // one past the highest data byte received
  uint32_t blocks_filled;
  uint8_t blocks[(FRAG_BLOCKS + 7) / 8];   // a bit for each 8-byte block received
};
extern frag_bucket frag_buckets[FRAG_BUCKETS];

// Takes a checked datagram (the view ends at its total length), its fragment
// offset in bytes and the flag bits of its fragment field. 1: deliver the
// datagram in the view, which reassembly replaced when this fragment
// completed one; 0: the fragment was kept or dropped.
int _ip4_defragment(bounded_reader* datagram, unsigned offset, unsigned flags);
// Releases the bucket that holds a reassembled datagram; 1 when found.
int _ip4_frag_free(const ip4_header* ip);
// A datagram reassembled here, as its handlers see it: the view from its
// saved link header to the end of the datagram, and where the IPv4 header
// starts in it; 0 when ip is not such a datagram.
int _ip4_frag_extent(const void* ip, bounded_reader* frame, size_t* ip_at);
// The time-out daemon: gives up on at most one expired datagram per run.
void _ip4_frag_check_timeouts();

// Back to the state at program start (the stack's reset).
void ip4_frag_reset();

}  // namespace kiwa
