// Echo requests and the echo-reply table.
#include "net/pcping.h"

#include <cstdlib>
#include <cstring>

#include "core/bounded.h"
#include "core/fortify.h"
#include "core/hostid.h"
#include "core/language.h"
#include "core/misc.h"
#include "core/pcconfig.h"
#include "core/strings.h"
#include "core/timer.h"
#include "link/pcsed.h"
#include "net/chksum.h"
#include "net/ip4_in.h"
#include "net/ip4_out.h"
#include "net/pcarp.h"

namespace kiwa {

// Zero at program start, so all rows are free. _ping_reply_add keeps the rows sorted by number, so
// a search from the front meets a host's lowest number first.
ping_reply ping_reply_table[PING_REPLY_ROWS];

namespace {


constexpr unsigned ECHO_HDR = 12;           // type, code, checksum, id, seq, number
constexpr unsigned MAX_PATTERN = 65503;     // 65535 - 20 (IPv4) - 12

// The requests sent lately, by host and identifier. A reply is recorded only
// when it answers one of them; an identifier is the millisecond clock's low
// 16 bits, so a stranger has to guess it as well as the host.
struct sent_request {
  uint32_t host;
  uint16_t id;
};
constexpr unsigned RECENT_REQUESTS = 32;
sent_request recent_requests[RECENT_REQUESTS];
// The slot the next request overwrites. The 33rd request replaces the first, whose late reply then
// finds no entry.
unsigned recent_next;

void remember_request(uint32_t host, uint16_t id) {
  recent_requests[recent_next] = {host, id};
  recent_next = (recent_next + 1) % RECENT_REQUESTS;
}

// Pattern bytes one frame carries: the MTU less the IPv4 header and the 12
// bytes of the request's own fields (none under an MTU that small).
int small_room() { return link_mtu > 32 ? link_mtu - 32 : 0; }

void fill_request(uint8_t* msg, uint16_t id, uint32_t number) {
  msg[0] = 8;
  msg[1] = 0;
  put_mem16(msg + 2, 0);
  put_mem16(msg + 4, id);
  put_mem16(msg + 6, 0);
  put_mem32(msg + 8, number);
}

// Runs last: fill_request has zeroed the checksum field, and the pattern must already be in place
// because the sum covers all len bytes.
void finish_checksum(uint8_t* msg, unsigned len) {
  put_mem16(msg + 2, uint16_t(~inet_checksum(msg, len)));
}

unsigned send_small(const uint8_t* mac, uint32_t host, uint32_t number, const void* pattern,
                    unsigned len, uint16_t id) {
  auto* ip = static_cast<ip4_header*>(_eth_formatpacket(mac, net16(ETYPE_IP4)));
  ip->frag_ofs = 0;
  auto* msg = reinterpret_cast<uint8_t*>(ip + 1);
  fill_request(msg, id, number);
  unsigned copied = 0;
  // Without a pattern the request is just its 12 bytes, whatever len says.
  if (pattern && len) {
    unsigned room = unsigned(small_room());
    copied = len < room ? len : room;
    std::memcpy(msg + ECHO_HDR, pattern, copied);
  }
  finish_checksum(msg, ECHO_HDR + copied);
  int r = _ip4_output(ip, net32(my_ip_addr), net32(host), IP4_PROTO_ICMP,
                      0, _ip4_def_tos, 0, ECHO_HDR + copied, nullptr, KIWA_SOURCE, __LINE__);
  // A negative result must not reach the unsigned return: -1 would read as 4294967295 bytes sent.
  return r > 0 ? unsigned(r) : 0;
}

unsigned send_large(uint32_t host, uint32_t number, const void* pattern, unsigned len,
                    uint16_t id) {
  // A longer pattern is cut, not refused: 70000 becomes 65503, and 65503 + 12 + 20 = 65535, the
  // largest IPv4 datagram.
  if (len > MAX_PATTERN) len = MAX_PATTERN;
  auto* msg = static_cast<uint8_t*>(fortify_malloc(len + ECHO_HDR, KIWA_SOURCE, __LINE__));
  if (!msg) {
    if (debug_level) con_putsnl(lang_translate("_ping(): malloc failed"));
    return 0;
  }
  fill_request(msg, id, number);
  if (pattern)
    std::memcpy(msg + ECHO_HDR, pattern, len);
  else
    std::memset(msg + ECHO_HDR, 0, len);
  finish_checksum(msg, len + ECHO_HDR);
  int r = _ip4_send_fragments(nullptr, IP4_PROTO_ICMP, net32(host), msg,
                              len + ECHO_HDR, KIWA_SOURCE, __LINE__);
  fortify_free(msg, KIWA_SOURCE, __LINE__);
  return r > 0 ? unsigned(r) : 0;
}

}  // namespace

unsigned _ping(uint32_t host, uint32_t number, const void* pattern, unsigned len) {
  // A directed broadcast is a network, not a host; a /31 or /32 has none.
  if (!_ip4_is_loopback_addr(host) && (~my_netmask) > 1 && (host | my_netmask) == 0xFFFFFFFFu) {
    con_putsnl(lang_translate("Cannot ping a network!"));
    return 0;
  }
  uint8_t mac[6] = {};
  if (!_arp_resolve(host, mac)) {
    con_putsnl(lang_translate("Cannot resolve host's hardware address"));
    return 0;
  }
  if (debug_level > 1) {
    con_puts(lang_translate("\nDEBUG: destination hardware :"));
    con_puthexes(mac, 6);
    con_puts("\n");
  }
  const uint16_t id = uint16_t(timer_set(0));
  // Recorded before sending, so a reply that comes in during the send call is already known.
  remember_request(host, id);
  // With an MTU of 1500, up to 1468 pattern bytes go in one frame; 1469 take the fragment path.
  if (int64_t(len) <= small_room()) return send_small(mac, host, number, pattern, len, id);
  return send_large(host, number, pattern, len, id);
}

// Unused slots hold host 0, so host 0 is turned away before it could match one. A match stays in
// the ring, so a duplicate reply is known too.
int _ping_request_known(uint32_t host, uint16_t id) {
  if (host == 0) return 0;
  for (const auto& r : recent_requests)
    if (r.host == host && r.id == id) return 1;
  return 0;
}

// Compares instead of subtracting: 0xFFFFFFFF - 1 as an int would be -2 and put the larger number
// first.
int _ping_reply_compare(const void* a, const void* b) {
  uint32_t x = static_cast<const ping_reply*>(a)->number;
  uint32_t y = static_cast<const ping_reply*>(b)->number;
  return (x > y) - (x < y);
}

// Takes the first free row; when all 10 are taken, the reply is dropped.
void _ping_reply_add(uint32_t host, int32_t elapsed, uint32_t number) {
  if (host == 0) return;
  for (auto& row : ping_reply_table) {
    if (row.host != 0) continue;
    row.host = host;
    row.elapsed = elapsed < 0 ? int32_t(uint32_t(elapsed) + 1573040u) : elapsed;
    row.number = number;
    // Free rows are sorted along by their old numbers, which lookups ignore because they go by
    // host. The sort moves rows, so row must not be used after it.
    std::qsort(ping_reply_table, PING_REPLY_ROWS, sizeof(ping_reply), _ping_reply_compare);
    return;
  }
}

uint32_t _ping_reply_lookup(uint32_t host, uint32_t* number) {
  idle_yield();
  if (host == 0) return 0xFFFFFFFFu;
  for (auto& row : ping_reply_table) {
    if (row.host != host) continue;
    // Frees the row but leaves its number, so the table stays sorted without another pass.
    row.host = 0;
    if (number) *number = row.number;
    return uint32_t(row.elapsed);
  }
  return 0xFFFFFFFFu;
}

void pcping_reset() {
  reset_record(ping_reply_table);
  reset_record(recent_requests);
  recent_next = 0;
}

}  // namespace kiwa
