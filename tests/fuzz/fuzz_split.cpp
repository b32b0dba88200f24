// Splits arbitrary bytes as a received frame of each link class and checks
// that every row the list holds lies inside those bytes and that the list's
// end marker survives.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "diag/split.h"
#include "link/pcpkt.h"
#include "seed_builders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiwa;
  if (size < 1) return 0;
  static const uint16_t classes[] = {PDCLASS_ETHER, PDCLASS_TOKEN, PDCLASS_FDDI,
                                     PDCLASS_ARCNET, PDCLASS_SLIP};
  uint16_t cls = classes[data[0] % (sizeof classes / sizeof classes[0])];
  _pktdevclass = cls;
  _pkt_is_serial = cls == PDCLASS_SLIP;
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
  return 0;
}

// Frames of each class and of every layer the lists know: the first byte
// picks the class (Ethernet, Token Ring, FDDI, ARCNET, serial).
extern "C" size_t kiwa_fuzz_seed(unsigned index, const uint8_t** data) {
  using namespace kiwa_fuzz;
  static const std::vector<bytes> seeds = [] {
    enum : uint8_t { ETHER, TOKEN, FDDI, ARCNET, SERIAL };
    const uint8_t a[6] = {0x02, 0, 0, 0, 0, 1}, b[6] = {0x02, 0, 0, 0, 0, 2};
    const uint32_t x = 0x0A000001, y = 0x0A000002;
    const bytes tcp_opts{2, 4, 5, 0xB4, 1, 1, 4, 2};
    bytes ip_tcp = with_sums(ipv4(x, y, 6, tcp(80, 1025, 0x18, tcp_opts, text("payload"))));
    bytes ip_udp = with_sums(ipv4(x, y, 17, udp(53, 1024, dns_msg(0x8180, 0, {}))));
    bytes ip_icmp = with_sums(ipv4(x, y, 1, icmp(8, 0, 1, text("ping")), {1, 1, 1, 0}));
    bytes ip_frag = ipv4(x, y, 17, text("the rest of it"), {}, 0x2000 | 3);
    bytes ip_igmp = ipv4(x, 0xE0000001, 2, bytes{0x16, 0, 0, 0, 0xE0, 0, 0, 1});
    auto ip6 = [](uint8_t next, const bytes& payload) {
      bytes h{0x60, 0, 0, 0};
      be16_to(h, uint16_t(payload.size()));
      h.push_back(next);
      h.push_back(64);
      h.resize(40, 0xFE);
      append(h, payload);
      return h;
    };
    bytes hop{17, 0, 1, 4, 0, 0, 0, 0};
    append(hop, udp(547, 546, text("v6")));
    auto snap = [](const bytes& ip) {
      bytes l{0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
      append(l, ip);
      return l;
    };
    bytes token{0x10, 0x40};
    token.insert(token.end(), b, b + 6);
    token.insert(token.end(), a, a + 6);
    append(token, snap(ip_icmp));
    bytes fddi{0x50};
    fddi.insert(fddi.end(), b, b + 6);
    fddi.insert(fddi.end(), a, a + 6);
    append(fddi, snap(ip_tcp));
    bytes arcnet{0x01, 0x02, 0xD4, 0, 0, 0};
    append(arcnet, ip_udp);
    bytes pppoe_disc{0x11, 0x09, 0, 0, 0, 4, 0x01, 0x01, 0, 0};
    bytes pppoe_sess{0x11, 0x00, 0x12, 0x34, 0, 10, 0xC0, 0x21, 1, 1, 0, 6, 1, 4};
    bytes pppoe_ip{0x11, 0x00, 0x12, 0x34};
    be16_to(pppoe_ip, uint16_t(2 + ip_udp.size()));
    append(pppoe_ip, bytes{0x00, 0x21});
    append(pppoe_ip, ip_udp);
    bytes llc{0x42, 0x42, 0x03};
    llc.resize(46);
    struct seed {
      uint8_t cls;
      bytes frame;
    };
    const seed list[] = {
        {ETHER, eth(b, a, 0x0800, ip_tcp)},
        {ETHER, eth(b, a, 0x0800, ip_udp)},
        {ETHER, eth(b, a, 0x0800, ip_icmp)},
        {ETHER, eth(b, a, 0x0800, ip_frag)},
        {ETHER, eth(b, a, 0x0800, ip_igmp)},
        {ETHER, eth(b, a, 0x0806, arp(1, a, x, b, y))},
        {ETHER, eth(b, a, 0x8035, arp(3, a, 0, a, 0))},
        {ETHER, eth(b, a, 0x86DD, ip6(0, hop))},
        {ETHER, eth(b, a, 0x86DD, ip6(6, tcp(80, 1025, 0x12, tcp_opts)))},
        {ETHER, eth(b, a, 0x86DD, ip6(58, bytes{128, 0, 0, 0, 0, 1, 0, 1}))},
        {ETHER, eth(b, a, 0x8863, pppoe_disc)},
        {ETHER, eth(b, a, 0x8864, pppoe_sess)},
        {ETHER, eth(b, a, 0x8864, pppoe_ip)},
        {ETHER, eth(b, a, uint16_t(llc.size()), llc)},
        {TOKEN, token},
        {FDDI, fddi},
        {ARCNET, arcnet},
        {SERIAL, ip_tcp},
        {SERIAL, ip6(17, udp(547, 546, text("v6")))},
    };
    std::vector<bytes> out;
    for (const seed& s : list) {
      bytes in{s.cls};
      append(in, s.frame);
      out.push_back(in);
    }
    return out;
  }();
  return seed_at(seeds, index, data);
}
