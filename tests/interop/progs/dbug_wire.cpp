// The packet debugger on the in-memory wire, for the link classes no device
// here speaks: the stack starts from KIWANO.CFG (the debugger on), sends a
// UDP datagram to 10.0.0.1 port 7, and takes in a datagram and an echo
// request from there, framed for the driver's class (KIWA_PKTDRV_CLASS),
// which it answers. The capture is then what the debugger wrote.
//   dbug_wire        exit 0 when the exchange went as described
#include <tcp.h>

#include <cstdio>
#include <cstring>

#include "core/hostid.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "platform/backend_wire.h"
#include "platform/machine.h"
#include "support/ip4_frames.h"
#include "support/udp_frames.h"

using namespace kiwa;

namespace {

const uint8_t peer_mac[6] = {0x07, 0, 0, 0, 0, 0x01};
constexpr uint32_t peer = 0x0A000001;

void deliver(const kiwa_test::bytes& ip) {
  uint8_t own[6];
  std::memcpy(own, _eth_own_mac, 6);
  kiwa_test::bytes f = kiwa_test::link_frame(_pktdevclass, own, peer_mac, 0x0800, ip);
  emu::wire_inject(f.data(), f.size());
  for (int i = 0; i < 10; ++i) tcp_tick(nullptr);
}

}  // namespace

int main() {
  dbug_init();
  if (sock_init(sizeof(_tcp_Socket), sizeof(_udp_Socket)) != 0 || !emu::wire_active()) return 1;
  static _udp_Socket s;
  if (!udp_open(&s, 1024, peer, 7, nullptr) || sock_write(&s, reinterpret_cast<const uint8_t*>("kiwa"), 4) != 4) {
    std::printf("cannot send: %s\n", sock_error_text(&s));
    return 1;
  }
  kiwa_test::udp_addressing u;
  u.src = peer;
  u.dst = my_ip_addr;
  u.sport = 7;
  u.dport = 1024;
  deliver(kiwa_test::udp_datagram(u, {'b', 'a', 'c', 'k'}));
  uint8_t got[8] = {};
  int n = sock_fastread(&s, got, sizeof got);
  kiwa_test::ip4_fields e;
  e.src = peer;
  e.dst = my_ip_addr;
  deliver(kiwa_test::ip4_datagram(e, kiwa_test::icmp_echo(8, 0x4B57, 1, {'p', 'i', 'n', 'g'})));
  std::vector<uint8_t> frame;
  int sent = 0;
  while (emu::wire_take_sent(&frame)) ++sent;
  udp_close(&s);
  std::printf("class %u: received %d bytes, %d frames sent\n", unsigned(_pktdevclass), n, sent);
  return n == 4 && sent >= 2 ? 0 : 1;
}
