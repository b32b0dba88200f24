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

  std::vector<uint8_t> frame(14 + d.size());
  std::memcpy(&frame[0], (ctl & 0x10) ? _eth_broadcast_mac : _eth_own_mac, 6);
  std::memcpy(&frame[6], peer_mac, 6);
  frame[12] = 0x08;
  frame[13] = 0x00;
  if (!d.empty()) std::memcpy(&frame[14], d.data(), d.size());
  if (frame.size() > 1514) frame.resize(1514);
  emu::wire_inject(frame.data(), frame.size());
  emu::interrupt_point();
  tcp_tick(nullptr);
  check_sent();
  return 0;
}
