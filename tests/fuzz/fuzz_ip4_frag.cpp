// Fragments of one or two datagrams, cut as the input says, taken in through
// the wire and tcp_tick by a stack with its link open. Each datagram has one
// content (bytes that tell their place and the datagram); every fragment
// carries that content at its offsets, so whatever reaches the protocol
// above must be exactly a prefix of its datagram's content, behind a good
// header whose total length is the bytes delivered and behind the sender's
// link header. Whatever the stack sends meanwhile must be a Time Exceeded
// from our own address to the sender.
//
// Input: a control byte (bit 0 a second datagram, bit 1 a serial link, the
// rest the content seed), then up to 16 records of six bytes:
//   0  bit 0 datagram, bit 1 more fragments, bit 2 header options, bit 3 a
//      whole train, bit 4 virtual time passes first
//      (byte 5, its low five bits, in seconds), bit 5
//      sent to the subnet broadcast, bits 6-7 the TTL (64, 1, 2, 0)
//   a single fragment: 1-2 offset in 8-byte units, 3-4 data length
//   a train: 1-2 the datagram's data length, 3 the piece size in blocks,
//      4 the order (bits 0-1) and a piece left out (bits 2-7, 0: none)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <tcp.h>

#include "core/daemon.h"
#include "core/hostid.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "net/chksum.h"
#include "net/ip4_frag.h"
#include "net/ip4_in.h"
#include "net/pcarp.h"
#include "platform/backend_wire.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "support/ip4_frames.h"
#include "common.h"

using namespace kiwa;
using kiwa_test::bytes;

namespace {

const uint8_t peer_mac[6] = {0x02, 0, 0, 0, 0, 0x01};
constexpr uint32_t own = 0x0A000002;     // 10.0.0.2
constexpr uint32_t peer = 0x0A000001;    // 10.0.0.1
constexpr uint32_t subnet_bcast = 0x0A0000FF;
constexpr uint8_t PROTO = 253;
constexpr uint16_t ID_BASE = 0x1000;
constexpr unsigned MAX_DATA = 1480;      // one Ethernet frame's worth
constexpr size_t MAX_RECORDS = 16;

uint8_t seed_of[2];
bool serial;

uint8_t content(unsigned i, unsigned k) { return uint8_t(i * 13 + (i >> 9) + seed_of[k] * 59); }

[[noreturn]] void bad(const char* what) {
  std::fprintf(stderr, "fuzz_ip4_frag: %s\n", what);
  std::abort();
}

void check_delivery(ip4_header* ip, bounded_reader payload, int) {
  const auto* h = reinterpret_cast<const uint8_t*>(ip);
  unsigned hlen = ip4_hlen(ip);
  if ((h[0] >> 4) != 4 || hlen < 20) bad("delivered header is no IPv4 header");
  if (inet_checksum(h, hlen) != 0xFFFF) bad("delivered header has a bad checksum");
  if (ip4_total_len(ip) != hlen + payload.size()) bad("total length is not what was delivered");
  if (ip4_frag_field(ip) & (IP4_MF | IP4_OFFMASK)) bad("a piece was delivered as a datagram");
  unsigned k = unsigned(host16(ip->identification) - ID_BASE);
  if (k > 1 || ip4_src(ip) != peer) bad("a datagram nobody sent");
  for (size_t i = 0; i < payload.size(); ++i)
    if (payload.data()[i] != content(unsigned(i), k)) bad("a byte that was not sent for it");
  if (!serial && std::memcmp(_eth_mac_src(ip), peer_mac, 6) != 0)
    bad("the sender's link address is not in front of the datagram");
}

void check_sent() {
  std::vector<uint8_t> f;
  while (emu::wire_take_sent(&f)) {
    size_t at = serial ? 0 : 14;
    if (!serial && (f.size() < 14 || std::memcmp(f.data(), peer_mac, 6) != 0))
      bad("sent a frame to someone else");
    if (f.size() < at + 20 + 8) bad("sent a short frame");
    const uint8_t* ip = f.data() + at;
    if (ip[9] != 1 || ip[20] != 11 || ip[21] != 1) bad("sent something else than Time Exceeded");
    if (kiwa_test::be32(ip + 12) != own || kiwa_test::be32(ip + 16) != peer)
      bad("Time Exceeded not from our own address to the sender");
  }
}

void open_link(uint8_t ctl) {
  serial = (ctl & 0x02) != 0;
  kiwa_fuzz::fresh_wire_link(serial ? 6 : 1);
  emu::clock_use_virtual(true);
  my_ip_addr = own;
  my_netmask = 0xFFFFFF00;
  if (!serial) _arp_add_cache(peer, peer_mac, 0);
  _ip4_set_protocol(PROTO, check_delivery);
  tcp_daemon_add(_ip4_frag_check_timeouts);
  seed_of[0] = uint8_t(ctl >> 2);
  seed_of[1] = uint8_t(seed_of[0] + 101);
}

void put_on_wire(const bytes& datagram) {
  bytes frame;
  if (serial) {
    frame = datagram;
  } else {
    frame = kiwa_test::eth_frame(_eth_own_mac, peer_mac, 0x0800, datagram);
  }
  emu::wire_inject(frame.data(), frame.size());
  emu::interrupt_point();
  tcp_tick(nullptr);
  check_sent();
}

struct shape {
  kiwa_test::ip4_fields f;
  unsigned k;
};

shape shape_of(const uint8_t* r, bool two) {
  static const uint8_t ttls[4] = {64, 1, 2, 0};
  shape s;
  s.k = two ? (r[0] & 1u) : 0u;
  s.f.src = peer;
  s.f.dst = (r[0] & 0x20) ? subnet_bcast : own;
  s.f.proto = PROTO;
  s.f.id = uint16_t(ID_BASE + s.k);
  s.f.ttl = ttls[r[0] >> 6];
  if (r[0] & 0x04) s.f.options = {1, 1, 1, 1};
  return s;
}

bytes content_of(unsigned k, unsigned first, unsigned len) {
  bytes b(len);
  for (unsigned i = 0; i < len; ++i) b[i] = content(first + i, k);
  return b;
}

void single(const shape& s, const uint8_t* r) {
  unsigned first = (unsigned(r[1] << 8 | r[2]) & IP4_OFFMASK) * 8u;
  unsigned len = unsigned(r[3] << 8 | r[4]) % (MAX_DATA - unsigned(s.f.options.size()) + 1);
  kiwa_test::ip4_fields f = s.f;
  f.frag = uint16_t(first / 8 | ((r[0] & 0x02) ? IP4_MF : 0));
  put_on_wire(kiwa_test::ip4_datagram(f, content_of(s.k, first, len)));
}

// The pieces of a datagram in one of four orders: forward, backward, every
// other one first, or the odd ones backward and then the even ones.
std::vector<size_t> piece_order(size_t n, unsigned how) {
  std::vector<size_t> order;
  switch (how & 3) {
    case 0: for (size_t i = 0; i < n; ++i) order.push_back(i); break;
    case 1: for (size_t i = n; i-- > 0;) order.push_back(i); break;
    case 2:
      for (size_t i = 0; i < n; i += 2) order.push_back(i);
      for (size_t i = 1; i < n; i += 2) order.push_back(i);
      break;
    default:
      for (size_t i = n; i-- > 0;) if (i % 2) order.push_back(i);
      for (size_t i = 0; i < n; i += 2) order.push_back(i);
  }
  return order;
}

void train(const shape& s, const uint8_t* r) {
  unsigned total = unsigned(r[1] << 8 | r[2]);
  unsigned piece = ((r[3] % (MAX_DATA / 8)) + 1) * 8u;
  // At most 64 pieces: a run stays quick, and small pieces still come in
  // the small datagrams.
  if (total / piece >= 64) piece = (total / 64 + 8) & ~7u;
  auto pieces = kiwa_test::ip4_fragments(s.f, content_of(s.k, 0, total), piece);
  size_t skip = r[4] >> 2;
  for (size_t i : piece_order(pieces.size(), r[4]))
    if (skip == 0 || i != skip % pieces.size()) put_on_wire(pieces[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  open_link(data[0]);
  const bool two = (data[0] & 1) != 0;
  // A few records make every case there is; more only make a run slow.
  const size_t end = size < 1 + 6 * MAX_RECORDS ? size : 1 + 6 * MAX_RECORDS;
  for (size_t at = 1; at + 6 <= end; at += 6) {
    const uint8_t* r = data + at;
    if (r[0] & 0x10) {
      for (unsigned t = 0; t < (r[5] & 0x1Fu); ++t) {
        emu::clock_advance_ms(1000);
        tcp_tick(nullptr);
        check_sent();
      }
    }
    shape s = shape_of(r, two);
    if (r[0] & 0x08)
      train(s, r);
    else
      single(s, r);
  }
  return 0;
}

// Hand-built inputs: whole trains in every order, two datagrams interleaved,
// overlaps, a teardrop, the largest datagram, and a train left to expire.
extern "C" size_t kiwa_fuzz_seed(unsigned index, const uint8_t** data) {
  static const std::vector<bytes> inputs = {
      {0x10, 0x08, 0x0B, 0xB8, 0xB8, 0x00, 0x00},                       // 3000 bytes, 1480 a piece
      {0x10, 0x08, 0x0B, 0xB8, 0xB8, 0x01, 0x00},                       // backward
      {0x22, 0x08, 0x10, 0x00, 0x44, 0x02, 0x00},                       // serial, odd order
      {0x11, 0x08, 0x0F, 0xA0, 0x40, 0x00, 0x00,                        // two datagrams
       0x09, 0x13, 0x88, 0x20, 0x03, 0x00},
      {0x10, 0x02, 0x00, 0x00, 0x00, 0x28, 0x00,                        // 0..40, MF
       0x00, 0x00, 0x03, 0x00, 0x04, 0x00,                              // 24..28, last
       0x02, 0x00, 0x01, 0x00, 0x10, 0x00,                              // 8..24, MF
       0x00, 0x00, 0x05, 0x00, 0x08, 0x00},                             // 40..48, last
      {0x10, 0x08, 0xFF, 0xEB, 0xB8, 0x03, 0x00},                       // 65515 bytes
      {0x10, 0x48, 0x0B, 0xB8, 0xB8, 0x04, 0x00,                        // TTL 1, a piece missing
       0x50, 0x00, 0x00, 0x00, 0x00, 0x03},                             // ... 3 s pass
      {0x10, 0x28, 0x0B, 0xB8, 0xB8, 0x00, 0x00},                       // to the broadcast
      {0x10, 0x0C, 0x0B, 0xB8, 0xB8, 0x02, 0x00},                       // with options
  };
  if (index >= inputs.size()) return 0;
  *data = inputs[index].data();
  return inputs[index].size();
}
