/*
 * Turns packets addressed to the host itself around in the buffer they were sent from.
 * loopback_bind gives the link layer a table of two functions: one recognises a loopback
 * destination, the other, loopback_device, picks the path by IP version. Each path checks the
 * lengths against room before it touches the packet, exchanges the addresses and tries to answer
 * an echo request; what is not answered goes to loopback_hook, or back at full length without one.
 */
#include "net/loopback.h"

#include <cstring>

#include "core/bounded.h"
#include "core/pcconfig.h"
#include "diag/pcstat.h"
#include "link/pcsed.h"
#include "net/chksum.h"
#include "net/ip4_in.h"

namespace kiwa {

uint16_t loopback_mode = 1;
loopback_fn loopback_hook;
uint16_t loopback_echo_seq;

namespace {

constexpr unsigned IP6_HDR = 40;
constexpr uint8_t NH_UDP = 17, NH_ICMP6 = 58;

// The buffer holds 16 bytes, so n may be 16 at most.
void swap_bytes(uint8_t* a, uint8_t* b, size_t n) {
  uint8_t t[16];
  std::memcpy(t, a, n);
  std::memcpy(a, b, n);
  std::memcpy(b, t, n);
}

int others(void* ip, int length) { return loopback_hook ? loopback_hook(ip) : length; }

int loop_ip4(uint8_t* p, size_t room) {
  auto* ip = reinterpret_cast<ip4_header*>(p);
  if (room < sizeof(ip4_header) || !_ip4_check_header(ip)) return -1;
  unsigned hl = ip4_hlen(ip), total = ip4_total_len(ip);
  if (total < hl || total > room) return -1;
  swap_bytes(p + 12, p + 16, 4);
  // The checksum field counts as zero while the header is summed, so it is cleared first.
  put_mem16(p + 10, 0);
  put_mem16(p + 10, uint16_t(~inet_checksum(p, hl)));
  // A fragment holds only part of the ICMP or UDP data, so it goes back with its addresses
  // exchanged, past both the echo reply and the hook.
  if (ip4_frag_field(ip) & (IP4_MF | IP4_OFFMASK)) return int(total);
  if (ip->proto == IP4_PROTO_ICMP) {
    int r = loopback_icmp(p + hl, total - hl);
    if (r > 0) return int(hl) + r;
  } else if (ip->proto == IP4_PROTO_UDP) {
    loopback_udp(p + hl, total - hl);
  }
  return others(p, int(total));
}

int loop_ip6(uint8_t* p, size_t room) {
  if (room < IP6_HDR) return -1;
  unsigned payload = get_be16(p + 4);
  if (IP6_HDR + payload > room) return -1;
  swap_bytes(p + 8, p + 24, 16);
  if (p[6] == NH_ICMP6) {
    int r = loopback_icmp(p + IP6_HDR, payload);
    if (r > 0) return r + int(IP6_HDR);
  } else if (p[6] == NH_UDP) {
    loopback_udp(p + IP6_HDR, payload);
  }
  return others(p, int(payload + IP6_HDR));
}

}  // namespace

int loopback_device(void* ip, size_t room) {
  if (!(loopback_mode & 1)) return -1;
  auto* p = static_cast<uint8_t*>(ip);
  // An empty packet gets version 0 and is refused without its first byte being read.
  int version = room ? p[0] >> 4 : 0;
  if (version == 4) return loop_ip4(p, room);
  if (version == 6) return loop_ip6(p, room);
  (*print_hook)("%s: Illegal IP-packet (ver %d) for loopback device\n", "loopback", version);
  return -1;
}

int loopback_icmp(uint8_t* icmp, unsigned len) {
  // Summed together with its stored checksum, an intact message gives 0xFFFF. A result of 0 means
  // not answered.
  if (len < 12 || inet_checksum(icmp, len) != 0xFFFF || icmp[0] != 8) return 0;
  icmp[0] = 0;
  put_be16(icmp + 6, loopback_echo_seq++);
  put_mem16(icmp + 2, 0);
  put_mem16(icmp + 2, uint16_t(~inet_checksum(icmp, len)));
  ++icmp_counters.outhist[0];
  ++icmp_counters.reflect;
  return int(len);
}

// UDP is never answered by the device; it is looped back like the rest.
int loopback_udp(uint8_t*, unsigned) { return 0; }

namespace {

// The destination of an IPv4 packet is at bytes 16 to 19 and that of an
// IPv6 packet at 24 to 39; a datagram being sent has them both in place.
bool loopback_destination(uint16_t type, const uint8_t* payload) {
  if (type == net16(ETYPE_IP4)) return payload[16] == 127;
  if (type == net16(ETYPE_IP6)) {
    static const uint8_t v6_loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(payload + 24, v6_loop, 16) == 0;
  }
  return false;
}

const eth_loopback_ops loopback_ops = {loopback_destination, loopback_device};

}  // namespace

void loopback_bind() { _eth_loopback = &loopback_ops; }

void loopback_reset() {
  loopback_mode = 1;
  loopback_hook = nullptr;
  loopback_echo_seq = 0;
}

}  // namespace kiwa
