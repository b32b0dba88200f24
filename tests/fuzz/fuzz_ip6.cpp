// IPv6 packets of any content, wrapped in an Ethernet frame to the host and
// taken in through tcp_tick: the length checks, the extension-header walk,
// every ICMPv6 type, neighbour discovery and router advertisements (options
// of any length, 0 among them), UDP, and TCP to a listener marked IPv6 and to
// closed ports. A solicitation is pending for the peer, so advertisements
// reach the cache. Control bits in the first byte keep mutations past the
// first checks: 0x01 the payload length, 0x02 the ICMPv6, TCP or UDP
// checksum, 0x04 to our address, 0x08 hop limit 255, 0x10 to a group, 0x20
// version 6, 0x40 from a link-local source. Nothing may crash or read past
// the frame, and whatever the stack sends must be well formed: version 6, a
// payload length within the frame, good ICMPv6, TCP and UDP checksums,
// neighbour discovery at hop limit 255, no reset to a group.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <tcp.h>

#include "core/hostid.h"
#include "link/pcsed.h"
#include "net/ip6_in.h"
#include "net/pcarp.h"
#include "net/pcicmp6.h"
#include "platform/backend_wire.h"
#include "common.h"
#include "support/ip6_frames.h"
#include "support/tcp_frames.h"

using namespace kiwa;

namespace {

const uint8_t peer_mac[6] = {0x02, 0, 0, 0, 0, 0x01};
const uint8_t peer6[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr uint16_t LISTEN_PORT = 80;
_tcp_Socket listener;

void open_link() {
  kiwa_fuzz::fresh_wire_link();
  my_ip_addr = 0x0A000002;
  my_netmask = 0xFFFFFF00;
  _ip6_init_link_local();
  icmp6_nd_resolve(peer6, nullptr);
  // Marked IPv6 after the open, as the BSD layer marks its own.
  tcp_listen(&listener, LISTEN_PORT, 0, 0, nullptr, 0);
  listener.is_ip6 = 1;
  std::vector<uint8_t> f;
  while (emu::wire_take_sent(&f)) {
  }
}

[[noreturn]] void bad(const char* what) {
  std::fprintf(stderr, "fuzz_ip6: sent frame %s\n", what);
  std::abort();
}

void check_sent() {
  std::vector<uint8_t> f;
  while (emu::wire_take_sent(&f)) {
    if (f.size() < 14 || f[12] != 0x86 || f[13] != 0xDD) continue;
    if (f.size() < 14 + 40) bad("too short for its header");
    const uint8_t* ip = f.data() + 14;
    size_t len = size_t(ip[4]) << 8 | ip[5];
    if ((ip[0] >> 4) != 6) bad("with a bad version");
    if (14 + 40 + len > f.size()) bad("with a payload length beyond the frame");
    const uint8_t* m = ip + 40;
    if (ip[6] == 6 || ip[6] == 17) {
      if (kiwa_test::pseudo6_sum(ip + 8, ip + 24, ip[6], m, len) != 0xFFFF)
        bad(ip[6] == 6 ? "with a bad TCP checksum" : "with a bad UDP checksum");
      if (ip[6] == 6 && len >= 14 && (m[13] & 0x04) && ip[24] == 0xFF) bad("a reset to a group");
      continue;
    }
    if (ip[6] != 58) continue;
    if (len < 4 || kiwa_test::pseudo6_sum(ip + 8, ip + 24, 58, m, len) != 0xFFFF)
      bad("with a bad ICMPv6 checksum");
    if (m[0] >= 133 && m[0] <= 137 && ip[7] != 255) bad("of neighbour discovery below hop limit 255");
  }
}

// Where the upper layer starts behind the extension headers the stack
// walks, or 0; its kind goes to *kind.
size_t upper_at(const std::vector<uint8_t>& d, uint8_t* kind) {
  if (d.size() < 40) return 0;
  *kind = d[6];
  size_t pos = 40;
  while (*kind == 0 || *kind == 43 || *kind == 60) {
    if (pos + 2 > d.size()) return 0;
    *kind = d[pos];
    pos += (size_t(d[pos + 1]) + 1) * 8;
  }
  return pos <= d.size() ? pos : 0;
}

// The checksum field's place in the upper layer's header, 0 for none.
size_t sum_offset(uint8_t kind) {
  switch (kind) {
    case 58: return 2;
    case 6: return 16;
    case 17: return 6;
    default: return 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  open_link();
  const uint8_t ctl = data[0];
  std::vector<uint8_t> d(data + 1, data + size);
  if (d.size() > 1500) d.resize(1500);
  if ((ctl & 0x20) && !d.empty()) d[0] = uint8_t(0x60 | (d[0] & 0x0F));
  if ((ctl & 0x08) && d.size() >= 8) d[7] = 255;
  if ((ctl & 0x40) && d.size() >= 24) std::memcpy(&d[8], peer6, 16);
  if ((ctl & 0x04) && d.size() >= 40) std::memcpy(&d[24], my_ip6_addr, 16);
  if ((ctl & 0x10) && d.size() >= 40) std::memcpy(&d[24], ip6_addr_all_nodes, 16);
  if ((ctl & 0x01) && d.size() >= 40) {
    d[4] = uint8_t((d.size() - 40) >> 8);
    d[5] = uint8_t(d.size() - 40);
  }
  if ((ctl & 0x02) && d.size() >= 40) {
    size_t end = 40 + (size_t(d[4]) << 8 | d[5]);
    uint8_t kind = 0;
    size_t at = upper_at(d, &kind);
    size_t field = sum_offset(kind);
    if (at && field && end <= d.size() && at + field + 2 <= end) {
      d[at + field] = d[at + field + 1] = 0;
      uint16_t c = uint16_t(~kiwa_test::pseudo6_sum(&d[8], &d[24], kind, &d[at], end - at));
      d[at + field] = uint8_t(c >> 8);
      d[at + field + 1] = uint8_t(c);
    }
  }
  static const uint8_t all_nodes_mac[6] = {0x33, 0x33, 0, 0, 0, 1};
  kiwa_fuzz::deliver_ether((ctl & 0x10) ? all_nodes_mac : _eth_own_mac, peer_mac, 0x86DD, d);
  check_sent();
  return 0;
}

// Packets of every kind the stack answers or drops, with the control bits
// that keep them whole (0x7F, or 0x75 for a group).
extern "C" size_t kiwa_fuzz_seed(unsigned index, const uint8_t** data) {
  using namespace kiwa_test;
  static const std::vector<bytes> seeds = [] {
    const addr6 peer = ip6("fe80::1");
    const addr6 own = ip6("fe80::2001:80ff:fe57:4101");
    const addr6 group = ip6("ff02::1");
    const bytes mac_opt = {1, 1, 2, 0, 0, 0, 0, 1};
    auto cat = [](bytes a, const bytes& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    auto own_b = bytes(own.begin(), own.end());
    auto peer_b = bytes(peer.begin(), peer.end());
    auto icmp = [&](uint8_t type, const bytes& rest, const addr6& dst,
                    std::vector<std::pair<uint8_t, bytes>> ext = {}) {
      ip6_fields f;
      f.src = peer;
      f.dst = dst;
      f.ext = ext;
      return ip6_packet(f, icmp6_message(peer, dst, type, 0, rest));
    };
    auto upper = [&](uint8_t next, const bytes& body, std::vector<std::pair<uint8_t, bytes>> ext) {
      ip6_fields f;
      f.src = peer;
      f.dst = own;
      f.next = next;
      f.ext = ext;
      return ip6_packet(f, body);
    };
    const bytes udp = {0x12, 0x34, 0x00, 0x35, 0x00, 0x0C, 0, 0, 'a', 'b', 'c', 'd'};
    auto tcp = [](uint16_t dport, uint8_t flags, const bytes& options) {
      tcp_fields t;
      t.sport = 2000;
      t.dport = dport;
      t.seq = 1000;
      t.flags = flags;
      t.options = options;
      return t;
    };
    const kiwa_fuzz::control_seed list[] = {
        {0x7F, icmp(128, {0, 1, 0, 1, 'p', 'i', 'n', 'g'}, own)},
        {0x7F, icmp(128, {0, 1, 0, 2}, own, {{0, bytes(6, 0)}})},
        {0x7F, icmp(129, {0, 1, 0, 1}, own)},
        {0x75, icmp(135, cat(cat(bytes(4, 0), own_b), mac_opt), group)},
        {0x7F, icmp(135, cat(bytes(4, 0), own_b), own)},
        {0x7F, icmp(136, cat(cat(bytes{0x60, 0, 0, 0}, peer_b), {2, 1, 2, 0, 0, 0, 0, 7}), own)},
        {0x7F, icmp(136, cat(bytes{0x40, 0, 0, 0}, peer_b), own)},
        {0x75, icmp(134, cat({64, 0, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0}, cat(mac_opt, {3, 0, 1, 2})), group)},
        {0x75, icmp(134, cat({64, 0, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0}, {9, 1, 0, 0, 0, 0, 0, 0, 5, 200}), group)},
        {0x75, icmp(133, bytes(4, 0), group)},
        {0x7F, icmp(137, cat(cat(bytes(4, 0), own_b), own_b), own)},
        {0x7F, icmp(1, cat(bytes(4, 0), bytes(48, 0x60)), own)},
        {0x7F, icmp(2, cat({0, 0, 5, 0xDC}, bytes(48, 0x60)), own)},
        {0x7F, icmp(3, cat(bytes(4, 0), bytes(48, 0x60)), own)},
        {0x7F, icmp(4, cat(bytes(4, 0), bytes(48, 0x60)), own)},
        {0x7F, upper(17, udp, {})},
        {0x7F, upper(17, udp, {{0, bytes(6, 0)}, {60, bytes(14, 1)}})},
        {0x7F, upper(17, udp, {{43, bytes(22, 0)}})},
        {0x7F, upper(17, udp, {{44, bytes(6, 0)}})},
        {0x7F, upper(17, udp, {{50, bytes(6, 0)}})},
        {0x7F, upper(17, udp, {{51, bytes(6, 0)}})},
        {0x7F, upper(6, bytes(20, 0x50), {})},
        {0x7F, upper(6, tcp6_segment(peer, own, tcp(LISTEN_PORT, 0x02, {2, 4, 5, 0xA0}), {}), {})},
        {0x7F, upper(6, tcp6_segment(peer, own, tcp(LISTEN_PORT, 0x02, {2, 4, 5, 0xA0, 1, 3, 3, 7, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 1, 0}), {}), {{0, bytes(6, 0)}})},
        {0x7F, upper(6, tcp6_segment(peer, own, tcp(LISTEN_PORT, 0x10, {}), {}), {})},
        {0x7F, upper(6, tcp6_segment(peer, own, tcp(9999, 0x18, {}), {'d', 'a', 't', 'a'}), {{60, bytes(6, 1)}})},
        {0x7F, upper(6, tcp6_segment(peer, own, tcp(9999, 0x11, {}), {'f'}), {})},
        {0x7F, upper(6, tcp6_segment(peer, own, tcp(9999, 0x14, {}), {}), {})},
        {0x7F, upper(59, {}, {})},
        {0x7F, upper(99, bytes(8, 0), {})},
        {0x7E, upper(17, udp, {{0, bytes(254, 0)}})},
    };
    return kiwa_fuzz::control_inputs(list);
  }();
  return kiwa_fuzz::list_seed(seeds, index, data);
}
