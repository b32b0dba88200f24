// IPv4 datagrams of any content, wrapped in an Ethernet frame to the host and
// taken in through tcp_tick: the header checks, ICMP and everything above.
// Control bits in the first byte set the version and header length, the
// protocol (ICMP), no fragment, the destination (us), the total length and
// the ICMP and header checksums, so that inputs reach past the first checks. Nothing may crash, and whatever the stack sends in answer
// must be well formed: a good header, a total length within the frame and,
// for ICMP, a good checksum.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <tcp.h>

#include "startup/sock_ini.h"
#include "core/hostid.h"
#include "core/pcconfig.h"
#include "link/pcsed.h"
#include "net/chksum.h"
#include "net/pcarp.h"
#include "platform/backend_wire.h"
#include "platform/machine.h"
#include "platform/pktdrv.h"
#include "common.h"
#include "support/tcp_frames.h"
#include "support/udp_frames.h"

using namespace kiwa;

namespace {

const uint8_t peer_mac[6] = {0x02, 0, 0, 0, 0, 0x01};
constexpr uint32_t own = 0x0A000002;    // 10.0.0.2
constexpr uint32_t peer = 0x0A000001;   // 10.0.0.1

void open_link() {
  kiwa_fuzz::fresh_wire_link();
  my_ip_addr = own;
  my_netmask = 0xFFFFFF00;
  _arp_add_cache(peer, peer_mac, 0);
}

void store_sum(uint8_t* at, const uint8_t* data, size_t len) {
  at[0] = at[1] = 0;
  uint16_t c = uint16_t(~inet_checksum(data, unsigned(len)));
  std::memcpy(at, &c, 2);
}

[[noreturn]] void bad(const char* what) {
  std::fprintf(stderr, "fuzz_ip4_in: sent frame %s\n", what);
  std::abort();
}

void check_sent() {
  std::vector<uint8_t> f;
  while (emu::wire_take_sent(&f)) {
    if (f.size() < 14 || f[12] != 0x08 || f[13] != 0x00) continue;
    const uint8_t* ip = f.data() + 14;
    size_t room = f.size() - 14;
    if (room < 20) bad("too short for its header");
    unsigned hlen = (ip[0] & 0x0Fu) * 4u;
    unsigned total = unsigned(ip[2] << 8 | ip[3]);
    if ((ip[0] >> 4) != 4 || hlen != 20) bad("with a bad version or header length");
    if (total < hlen || total > room) bad("with a total length beyond the frame");
    if (inet_checksum(ip, hlen) != 0xFFFF) bad("with a bad header checksum");
    bool first = (ip[6] & 0x3F) == 0 && ip[7] == 0;
    bool whole = first && (ip[6] & 0x20) == 0;
    if (ip[9] == 1 && whole && inet_checksum(ip + hlen, total - hlen) != 0xFFFF)
      bad("with a bad ICMP checksum");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  open_link();
  const uint8_t ctl = data[0];
  std::vector<uint8_t> d(data + 1, data + size);
  if ((ctl & 0x20) && !d.empty()) d[0] = 0x45;
  if ((ctl & 0x40) && d.size() >= 10) d[9] = 1;
  if ((ctl & 0x80) && d.size() >= 8) d[6] = d[7] = 0;
  if ((ctl & 0x08) && d.size() >= 20) {
    const uint8_t to[4] = {10, 0, 0, 2};
    std::memcpy(&d[16], to, 4);
  }
  if ((ctl & 0x02) && d.size() >= 4) {
    d[2] = uint8_t(d.size() >> 8);
    d[3] = uint8_t(d.size());
  }
  unsigned hlen = d.empty() ? 0 : (d[0] & 0x0Fu) * 4u;
  if ((ctl & 0x04) && hlen >= 20 && d.size() >= hlen + 4) store_sum(&d[hlen + 2], &d[hlen], d.size() - hlen);
  if ((ctl & 0x01) && hlen >= 20 && d.size() >= hlen) store_sum(&d[10], d.data(), hlen);

  if (d.size() > 1500) d.resize(1500);   // what one Ethernet frame carries
  kiwa_fuzz::deliver_ether((ctl & 0x10) ? _eth_broadcast_mac : _eth_own_mac, peer_mac, 0x0800, d);
  check_sent();
  return 0;
}

// Datagrams of every kind the stack answers, passes up or refuses, each with
// the control bits that keep its mutations past the first checks: 0x01 the
// header sum, 0x02 the total length, 0x04 the ICMP sum, 0x08 to us, 0x10 as
// a link broadcast, 0x20 version and header length, 0x40 ICMP, 0x80 whole.
extern "C" size_t kiwa_fuzz_seed(unsigned index, const uint8_t** data) {
  using namespace kiwa_test;
  static const std::vector<bytes> seeds = [] {
    constexpr uint8_t ICMP = 0xEF, ICMP_OPTS = 0xCF, ICMP_BCAST = 0xF7, OTHER = 0xAB, FRAG = 0x2B;
    constexpr uint32_t BCAST = ip4(10, 0, 0, 255), GROUP = ip4(224, 0, 0, 1);
    bytes ping(56);
    for (size_t i = 0; i < ping.size(); ++i) ping[i] = uint8_t(i);
    auto datagram = [](uint32_t src, uint32_t dst, uint8_t proto, const bytes& payload,
                       const bytes& options = {}, uint16_t frag = 0) {
      ip4_fields f;
      f.src = src;
      f.dst = dst;
      f.proto = proto;
      f.options = options;
      f.frag = frag;
      return ip4_datagram(f, payload);
    };
    auto echo = [&](uint32_t src, uint32_t dst, uint8_t type, uint32_t number,
                    const bytes& options = {}) {
      return datagram(src, dst, 1, icmp_echo(type, 0x1234, number, ping), options);
    };
    auto error = [&](uint8_t type, uint8_t code, uint32_t word, const bytes& quote) {
      bytes rest{uint8_t(word >> 24), uint8_t(word >> 16), uint8_t(word >> 8), uint8_t(word)};
      rest.insert(rest.end(), quote.begin(), quote.end());
      return datagram(peer, own, 1, icmp_message(type, code, rest));
    };
    udp_addressing u;
    u.src = own;
    u.dst = peer;
    u.sport = 1024;
    u.dport = 53;
    bytes udp_quote = udp_datagram(u, bytes(5, 'q'));
    udp_quote.resize(28);
    tcp_fields t;
    t.src = own;
    t.dst = peer;
    t.sport = 1025;
    t.dport = 80;
    t.seq = 0x01020304;
    t.flags = SYN;
    bytes tcp_quote = tcp_datagram(t, {});
    tcp_quote.resize(28);
    std::swap(u.src, u.dst);
    u.sport = 1234;
    u.dport = 9;
    t = {};
    t.src = peer;
    t.dst = own;
    t.sport = 1234;
    t.dport = 80;
    t.seq = 7000;
    tcp_fields syn = t;
    syn.flags = SYN;
    syn.options = {2, 4, 5, 0xB4};
    tcp_fields push = t;
    push.flags = ACK | PSH;
    push.ack = 9000;
    const kiwa_fuzz::control_seed list[] = {
        {ICMP, echo(peer, own, 8, 1)},
        {ICMP_OPTS, echo(peer, own, 8, 2, {1, 1, 1, 0})},
        {ICMP_OPTS, echo(peer, own, 8, 3, {7, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
        {ICMP_BCAST, echo(peer, BCAST, 8, 4)},
        {ICMP, echo(GROUP, own, 8, 5)},
        {ICMP, echo(peer, own, 0, 6)},
        {ICMP, datagram(peer, own, 1, icmp_message(13, 0, bytes(16)))},
        {ICMP, datagram(peer, own, 1, icmp_message(17, 0, bytes(8)))},
        {ICMP, datagram(peer, own, 1, icmp_message(18, 0, {0, 9, 0, 1, 255, 255, 255, 0}))},
        {ICMP, error(3, 3, 0, udp_quote)},
        {ICMP, error(3, 4, 576, tcp_quote)},
        {ICMP, error(3, 1, 0, tcp_quote)},
        {ICMP, error(5, 1, ip4(10, 0, 0, 3), udp_quote)},
        {ICMP, error(11, 0, 0, tcp_quote)},
        {ICMP, error(12, 0, 0x14000000, udp_quote)},
        {OTHER, udp_datagram(u, bytes(14, 'n'))},
        {OTHER, tcp_datagram(syn, {})},
        {OTHER, tcp_datagram(push, bytes(4, 'd'))},
        {OTHER, datagram(peer, own, 2, {0x11, 10, 0xEE, 0xF5, 0, 0, 0, 0})},
        {OTHER, datagram(peer, own, 99, bytes(16, 'p'))},
        {FRAG, datagram(peer, own, 1, icmp_echo(8, 0x1234, 10, ping), {}, 0x2000)},
        {FRAG, datagram(peer, own, 1, ping, {}, 185)},
    };
    return kiwa_fuzz::control_inputs(list);
  }();
  return kiwa_fuzz::list_seed(seeds, index, data);
}
