// A frame round trip through the link layer with a real peer: the program
// opens the link on whatever driver backend the environment names, and
//   arp  OUR PEER   asks the peer for its hardware address and waits for the
//                   reply (Ethernet only);
//   ping OUR PEER   sends an ICMP echo request to the peer (after ARP on
//                   Ethernet) and waits for the echo reply, answering the
//                   peer's ARP requests for OUR meanwhile.
// Prints one line and exits 0 on success, 1 on a time-out, 2 on misuse.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "startup/sock_ini.h"
#include "core/bounded.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "net/chksum.h"
#include "platform/clock.h"
#include "platform/dpmi.h"

using namespace kiwa;

namespace {

constexpr uint16_t net16(uint16_t v) { return uint16_t(v >> 8 | v << 8); }
const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

uint32_t our_ip, peer_ip;   // network order
uint8_t peer_mac[6];

void send_arp(uint16_t op, const uint8_t* dst_mac, uint32_t target_ip, const uint8_t* target_mac) {
  auto* p = static_cast<uint8_t*>(_eth_formatpacket(dst_mac, net16(0x0806)));
  put_be16(p + 0, 1);
  put_be16(p + 2, 0x0800);
  p[4] = 6;
  p[5] = 4;
  put_be16(p + 6, op);
  std::memcpy(p + 8, _eth_own_mac, 6);
  std::memcpy(p + 14, &our_ip, 4);
  std::memcpy(p + 18, target_mac, 6);
  std::memcpy(p + 24, &target_ip, 4);
  _eth_send(28, nullptr, __FILE__, __LINE__);
}

void send_echo(uint16_t seq) {
  auto* ip = static_cast<uint8_t*>(_eth_formatpacket(peer_mac, net16(0x0800)));
  const unsigned data_len = 56, icmp_len = 8 + data_len, total = 20 + icmp_len;
  std::memset(ip, 0, total);
  ip[0] = 0x45;
  put_be16(ip + 2, uint16_t(total));
  put_be16(ip + 4, seq);
  ip[8] = 64;
  ip[9] = 1;
  std::memcpy(ip + 12, &our_ip, 4);
  std::memcpy(ip + 16, &peer_ip, 4);
  put_mem16(ip + 10, uint16_t(~inet_checksum(ip, 20)));
  uint8_t* icmp = ip + 20;
  icmp[0] = 8;
  put_be16(icmp + 4, 0x4B57);
  put_be16(icmp + 6, seq);
  for (unsigned i = 0; i < data_len; ++i) icmp[8 + i] = uint8_t(i);
  put_mem16(icmp + 2, uint16_t(~inet_checksum(icmp, icmp_len)));
  _eth_send(uint16_t(total), nullptr, __FILE__, __LINE__);
}

// What a received frame was, as far as this program cares.
enum class seen { nothing, arp_reply_from_peer, echo_reply, other };

seen classify(const uint8_t* p, uint16_t type, unsigned len) {
  bounded_reader r(p, len);
  if (type == net16(0x0806) && r.has(28) && r.be16(6) == 1 && get_mem32(p + 24) == our_ip) {
    uint8_t asker[6];
    std::memcpy(asker, p + 8, 6);
    send_arp(2, asker, get_mem32(p + 14), asker);
    return seen::other;
  }
  if (type == net16(0x0806) && r.has(28) && r.be16(6) == 2 && get_mem32(p + 14) == peer_ip) {
    std::memcpy(peer_mac, p + 8, 6);
    return seen::arp_reply_from_peer;
  }
  if (type == net16(0x0800) && r.has(28) && (r.u8(0) >> 4) == 4 && r.u8(9) == 1) {
    unsigned hl = (r.u8(0) & 15) * 4u;
    if (get_mem32(p + 12) == peer_ip && r.has(hl, 8) && r.u8(hl) == 0 && r.be16(hl + 4) == 0x4B57)
      return seen::echo_reply;
  }
  return seen::other;
}

bool wait_for(seen want, double seconds, void (*resend)()) {
  uint64_t end = emu::now_ns() + uint64_t(seconds * 1e9);
  uint64_t next_send = 0;
  while (emu::now_ns() < end) {
    if (emu::now_ns() >= next_send) {
      resend();
      next_send = emu::now_ns() + 500000000ull;
    }
    uint16_t type = 0;
    int bc = 0;
    while (auto* p = static_cast<uint8_t*>(_eth_arrived(&type, &bc))) {
      unsigned hdr = _pkt_link_hdr_len;
      unsigned len = _eth_last_rx_len > hdr ? _eth_last_rx_len - hdr : 0;
      seen s = classify(p, type, len);
      _eth_free(p);
      if (s == want) return true;
    }
    emu::dpmi_yield();
  }
  return false;
}

uint16_t echo_seq;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || inet_pton(AF_INET, argv[2], &our_ip) != 1 ||
      inet_pton(AF_INET, argv[3], &peer_ip) != 1) {
    std::fprintf(stderr, "usage: %s arp|ping OUR-IPV4 PEER-IPV4\n", argv[0]);
    return 2;
  }
  bool ping = std::strcmp(argv[1], "ping") == 0;
  stack_bind_layers();
  int rc = _eth_init();
  if (rc != 0) {
    std::fprintf(stderr, "link_roundtrip: the link did not open (%d)\n", rc);
    return 1;
  }
  if (!_pkt_is_serial) {
    if (!wait_for(seen::arp_reply_from_peer, 5, [] { send_arp(1, broadcast, peer_ip, broadcast); })) {
      std::printf("no ARP reply from %s\n", argv[3]);
      return 1;
    }
    std::printf("ARP reply: %s is at %02x:%02x:%02x:%02x:%02x:%02x\n", argv[3], peer_mac[0],
                peer_mac[1], peer_mac[2], peer_mac[3], peer_mac[4], peer_mac[5]);
  }
  if (ping) {
    if (!wait_for(seen::echo_reply, 5, [] { send_echo(++echo_seq); })) {
      std::printf("no echo reply from %s\n", argv[3]);
      return 1;
    }
    std::printf("echo reply from %s\n", argv[3]);
  }
  _eth_release();
  return 0;
}
