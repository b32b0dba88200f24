// Any run of datagrams to the boot loader's port during a load. The input is
// a series of records: a control byte (its low two bits choose the sender:
// the server's transfer port, the server's address from another port, or
// another host; bit 2 fills the block number in with the one the loader
// waits for; bit 7 makes it a full block), a length byte, then that many bytes of TFTP packet. One record
// arrives at each turn of the loader's wait. Whatever arrives, the writer
// is given only what the server sent, at most 512 bytes a call, and the load
// ends with one of its three outcomes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <tcp.h>

#include "common.h"
#include "core/hostid.h"
#include "link/pcsed.h"
#include "net/pcarp.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "services/tftp.h"
#include "startup/sock_ini.h"
#include "support/link_wire.h"
#include "support/udp_frames.h"
#include "transport/ports.h"

using namespace kiwa;

namespace {

constexpr uint32_t OWN = 0x0A090002;
constexpr uint32_t SERVER = 0x0A090001;
constexpr uint32_t STRANGER = 0x0A090042;
const uint8_t server_mac[6] = {0x02, 0, 0, 0, 0, 0x01};
const uint8_t stranger_mac[6] = {0x02, 0, 0, 0, 0, 0x42};

struct feed {
  const uint8_t* p;
  size_t left;
  size_t from_server;   // bytes of packets the server sent
  long written;
};
feed in;

uint16_t client_port() {
  for (const auto& u : kiwa_test::sent_udp_all(kiwa_test::wire_sent()))
    if (u.sport) return u.sport;
  return 0;
}

uint16_t last_port;
unsigned next_block = 1;

void turn(void*) {
  if (uint16_t p = client_port()) last_port = p;
  emu::clock_advance_ms(300);
  if (in.left < 2) return;
  uint8_t ctl = in.p[0];
  size_t len = in.p[1];
  in.p += 2;
  in.left -= 2;
  if (len > in.left) len = in.left;
  std::vector<uint8_t> pkt(in.p, in.p + len);
  in.p += len;
  in.left -= len;
  if ((ctl & 4) && pkt.size() >= 4) {
    pkt[2] = uint8_t(next_block >> 8);
    pkt[3] = uint8_t(next_block);
    ++next_block;
  }
  uint32_t src = (ctl & 3) == 2 ? STRANGER : SERVER;
  uint16_t sport = (ctl & 3) == 1 ? 40002 : 40001;
  // With bit 7 the record stands for a full block: its bytes repeated.
  if ((ctl & 0x80) && pkt.size() >= 4) pkt = kiwa_fuzz::repeated(pkt.data(), pkt.size(), 516);
  if (src == SERVER && pkt.size() > 4) in.from_server += pkt.size() - 4;
  kiwa_test::wire_deliver(kiwa_test::eth_frame(
      _eth_own_mac, src == SERVER ? server_mac : stranger_mac, 0x0800,
      kiwa_test::udp_datagram({src, OWN, sport, last_port}, pkt)));
}

int writer(const void*, int len) {
  if (len <= 0 || len > 512) abort();
  in.written += len;
  return len;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiwa_fuzz::fresh_wire_link();
  emu::clock_use_virtual(true);
  kiwa_fuzz::quiet_output();
  init_localport();
  my_ip_addr = OWN;
  my_netmask = 0xFFFFFF00u;
  _arp_init();
  _arp_add_cache(SERVER, server_mac, 0);
  _arp_add_cache(STRANGER, stranger_mac, 0);
  sock_init_called = 1;   // the load runs inside start-up
  tftp_server = SERVER;
  tftp_set_boot_file("boot.bin", 8);
  tftp_timeout = 1;
  tftp_retry = 2;
  tftp_writer = writer;
  in = {data, size, 0, 0};
  last_port = 0;
  next_block = 1;
  kiwa_test::wire_sent();
  emu::set_yield_hook(turn, nullptr);
  int r = tftp_boot_load();
  emu::set_yield_hook(nullptr, nullptr);
  if (r < -1 || r > 1) abort();
  if (size_t(in.written) > in.from_server) abort();
  return 0;
}

// A whole small transfer, an error, a stranger's block, a wrong block.
extern "C" size_t kiwa_fuzz_seed(unsigned index, const uint8_t** data) {
  static const std::vector<std::vector<uint8_t>> seeds = {
      {0x84, 8, 0, 3, 0, 0, 'a', 'b', 'c', 'd', 0x04, 6, 0, 3, 0, 0, 'e', 'f'},
      {0x00, 9, 0, 5, 0, 1, 'n', 'o', 'p', 'e', 0},
      {0x06, 6, 0, 3, 0, 0, 'x', 'y', 0x84, 5, 0, 3, 0, 0, 'z', 0x05, 5, 0, 3, 0, 0, 'q'},
      {0x00, 6, 0, 3, 0, 2, 'x', 'y', 0x00, 3, 0, 3, 0, 0x04, 4, 0, 4, 0, 0},
  };
  if (index >= seeds.size()) return 0;
  *data = seeds[index].data();
  return seeds[index].size();
}
