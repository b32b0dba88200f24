// Splits arbitrary bytes as a received frame of each link class and checks
// that every row the list holds lies inside those bytes and that the list's
// end marker survives; the socket debug log then shows the rows.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "diag/bsddbug.h"
#include "diag/pcdbug.h"
#include "diag/split.h"
#include "link/pcpkt.h"
#include "common.h"
#include "support/arp_frames.h"
#include "support/tcp_frames.h"
#include "support/udp_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiwa;
  if (size < 1) return 0;
  static const uint16_t classes[] = {PDCLASS_ETHER, PDCLASS_TOKEN, PDCLASS_FDDI,
                                     PDCLASS_ARCNET, PDCLASS_SLIP};
  uint16_t cls = classes[data[0] % (sizeof classes / sizeof classes[0])];
  kiwa_fuzz::fresh_wire_link(uint8_t(cls));
  // a buffer of exactly the frame's length: a read past it is an ASan report
  std::vector<uint8_t> frame(data + 1, data + size);
  const uint8_t* base = frame.data();
  split_entry* list = _split_frame_in(base, unsigned(frame.size()));
  for (int i = 0; i < MAX_SPLITS && list[i].data; ++i) {
    if (i == MAX_SPLITS - 1) std::abort();   // only the marker row may be last
    size_t off = size_t(list[i].data - base);
    if (list[i].data < base || off > frame.size() || list[i].length < 0 ||
        size_t(list[i].length) > frame.size() - off)
      std::abort();
  }
  if (uint32_t(_split_in_list()[MAX_SPLITS - 1].type) != MARKER) std::abort();
  // The rows as the socket debug log shows them: a name and a length each.
  bsddbug_stream = std::fopen("/dev/null", "w");
  dbug_xmit_hook = [](const void*, const void*, const char*, unsigned) {};
  _split_dump_in();
  bsddbug_close();
  return 0;
}

// Frames of each class and of every layer the lists know: the first byte

// Frames of each class and of every layer the lists know: the first byte
// picks the class (Ethernet, Token Ring, FDDI, ARCNET, serial).
extern "C" size_t kiwa_fuzz_seed(unsigned index, const uint8_t** data) {
  using namespace kiwa_test;
  static const std::vector<bytes> seeds = [] {
    enum : uint8_t { ETHER, TOKEN, FDDI, ARCNET, SERIAL };
    const uint8_t a[6] = {0x02, 0, 0, 0, 0, 1}, b[6] = {0x02, 0, 0, 0, 0, 2};
    const uint32_t x = ip4(10, 0, 0, 1), y = ip4(10, 0, 0, 2);
    tcp_fields t;
    t.src = x;
    t.dst = y;
    t.sport = 80;
    t.dport = 1025;
    t.flags = ACK | PSH;
    t.options = {2, 4, 5, 0xB4, 1, 1, 4, 2};
    bytes ip_tcp = tcp_datagram(t, bytes(7, 't'));
    bytes tcp_only(ip_tcp.begin() + 20, ip_tcp.end());
    udp_addressing u;
    u.src = x;
    u.dst = y;
    u.sport = 53;
    u.dport = 1024;
    bytes ip_udp = udp_datagram(u, cat({dns_header(1, 0x8180, 1, 0), dns_question("www.example", 1)}));
    bytes udp_only(ip_udp.begin() + 20, ip_udp.end());
    auto ip = [&](uint8_t proto, const bytes& payload, const bytes& options = {}, uint16_t frag = 0) {
      ip4_fields f;
      f.src = x;
      f.dst = proto == 2 ? ip4(224, 0, 0, 1) : y;
      f.proto = proto;
      f.options = options;
      f.frag = frag;
      return ip4_datagram(f, payload);
    };
    bytes ip_icmp = ip(1, icmp_echo(8, 1, 1, bytes(4, 'e')), {1, 1, 1, 0});
    auto ip6 = [](uint8_t next, const bytes& payload) {
      bytes h{0x60, 0, 0, 0, uint8_t(payload.size() >> 8), uint8_t(payload.size()), next, 64};
      h.resize(40, 0xFE);
      h.insert(h.end(), payload.begin(), payload.end());
      return h;
    };
    auto snap = [](const uint8_t* dst, const uint8_t* src, std::initializer_list<uint8_t> head,
                   const bytes& payload) {
      bytes f(head);
      f.insert(f.end(), dst, dst + 6);
      f.insert(f.end(), src, src + 6);
      return cat({f, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00}, payload});
    };
    arp_fields request;
    request.sender_ip = x;
    request.target_ip = y;
    arp_fields rarp;
    rarp.opcode = 3;
    bytes pppoe_ip{0x11, 0x00, 0x12, 0x34, uint8_t((ip_udp.size() + 2) >> 8),
                   uint8_t(ip_udp.size() + 2), 0x00, 0x21};
    struct seed {
      uint8_t cls;
      bytes frame;
    };
    const seed list[] = {
        {ETHER, eth_frame(b, a, 0x0800, ip_tcp)},
        {ETHER, eth_frame(b, a, 0x0800, ip_udp)},
        {ETHER, eth_frame(b, a, 0x0800, ip_icmp)},
        {ETHER, eth_frame(b, a, 0x0800, ip(17, bytes(14, 'f'), {}, 0x2000 | 3))},
        {ETHER, eth_frame(b, a, 0x0800, ip(2, {0x16, 0, 0, 0, 0xE0, 0, 0, 1}))},
        {ETHER, arp_eth_frame(request, b)},
        {ETHER, eth_frame(b, a, 0x8035, arp_packet_bytes(rarp))},
        {ETHER, eth_frame(b, a, 0x86DD, ip6(0, cat({{17, 0, 1, 4, 0, 0, 0, 0}, udp_only})))},
        {ETHER, eth_frame(b, a, 0x86DD, ip6(6, tcp_only))},
        {ETHER, eth_frame(b, a, 0x86DD, ip6(58, {128, 0, 0, 0, 0, 1, 0, 1}))},
        {ETHER, eth_frame(b, a, 0x8863, {0x11, 0x09, 0, 0, 0, 4, 0x01, 0x01, 0, 0})},
        {ETHER, eth_frame(b, a, 0x8864, {0x11, 0, 0x12, 0x34, 0, 10, 0xC0, 0x21, 1, 1, 0, 6, 1, 4})},
        {ETHER, eth_frame(b, a, 0x8864, cat({pppoe_ip, ip_udp}))},
        {ETHER, eth_frame(b, a, 46, cat({{0x42, 0x42, 0x03}, bytes(43)}))},
        {TOKEN, snap(b, a, {0x10, 0x40}, ip_icmp)},
        {FDDI, snap(b, a, {0x50}, ip_tcp)},
        {ARCNET, cat({{0x01, 0x02, 0xD4, 0, 0, 0}, ip_udp})},
        {SERIAL, ip_tcp},
        {SERIAL, ip6(17, udp_only)},
    };
    std::vector<bytes> out;
    for (const seed& s : list) out.push_back(cat({{s.cls}, s.frame}));
    return out;
  }();
  if (index >= seeds.size()) return 0;
  *data = seeds[index].data();
  return seeds[index].size();
}
