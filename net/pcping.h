// Echo requests without a socket: _ping sends one numbered request, the ICMP
// handler records the replies in a 10-row table, the application takes them
// out with _ping_reply_lookup.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kiwa {

struct ping_reply {
  uint32_t host;      // replying host, host order; 0 = free row
  int32_t  elapsed;   // millisecond time at receipt minus the reply's identifier
  uint32_t number;    // the first 4 data bytes of the reply, as stored
};
static_assert(sizeof(ping_reply) == 12);
static_assert(offsetof(ping_reply, elapsed) == 4);
static_assert(offsetof(ping_reply, number) == 8);

constexpr int PING_REPLY_ROWS = 10;
extern ping_reply ping_reply_table[PING_REPLY_ROWS];

// Sends echo request `number` to host (host order) carrying `len` bytes of
// pattern (zeros when pattern is null and the request goes in fragments);
// the bytes sent, or 0 on refusal or failure.
unsigned _ping(uint32_t host, uint32_t number, const void* pattern, unsigned len);

void     _ping_reply_add(uint32_t host, int32_t elapsed, uint32_t number);
// The elapsed value of host's reply with the lowest number, whose number is
// stored through `number` when given; 0xFFFFFFFF when none is waiting.
uint32_t _ping_reply_lookup(uint32_t host, uint32_t* number);
// Three-way order of two rows by number (qsort comparator).
int      _ping_reply_compare(const void* a, const void* b);

// 1 when one of the recent requests went to host with this identifier (as it
// lies in the message): only replies to those are recorded.
int      _ping_request_known(uint32_t host, uint16_t id);

// Back to the state at program start (the stack's reset).
void pcping_reset();

}  // namespace kiwa
