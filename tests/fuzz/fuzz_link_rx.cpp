// Frames of any length and content, as a network or a misbehaving driver may
// deliver them, go through the real-mode receiver, the ring and
// _eth_arrived. Nothing may crash, and the ring must stay intact: its check
// passes after every input and the indices stay inside it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "startup/sock_ini.h"
#include "core/pcconfig.h"
#include "link/asmpkt.h"
#include "link/pcpkt.h"
#include "link/pcqueue.h"
#include "link/pcsed.h"
#include "platform/backend_wire.h"
#include "platform/machine.h"
#include "platform/memory.h"
#include "platform/pktdrv.h"
#include "common.h"
#include "support/udp_frames.h"

using namespace kiwa;

namespace {

const uint8_t classes[] = {PDCLASS_ETHER, PDCLASS_TOKEN, PDCLASS_TOKEN_ALT, PDCLASS_FDDI,
                           PDCLASS_ARCNET, PDCLASS_SLIP, PDCLASS_AX25, PDCLASS_PPP};
void open_link(uint8_t cls) {
  kiwa_fuzz::fresh_wire_link(cls, 4000);
  pkt_set_rcv_mode(RXMODE_PROMISCOUS);
}

void check_ring() {
  uint32_t hdr = uint32_t(rm_base) + PKT_INFO_OFS + PKTQ_FAR_HEADER_OFS;
  if (emu::peekw(hdr) >= RX_SLOTS || emu::peekw(hdr + 2) >= RX_SLOTS ||
      !pktq_far_check(&_pkt_inf->ring)) {
    std::fprintf(stderr, "fuzz_link_rx: ring damaged\n");
    std::abort();
  }
}

void drain() {
  for (int i = 0; i < 64; ++i) {
    uint16_t type;
    int bc;
    void* p = _eth_arrived(&type, &bc);
    if (!p) {
      if (pkt_rx_queued() == 0) break;
      continue;
    }
    // Touch the first payload bytes the way a protocol handler would.
    volatile uint8_t sink = static_cast<uint8_t*>(p)[0];
    (void)sink;
    _eth_free(p);
  }
}

// A stray or malformed upcall, as a faulty driver might make it.
void raw_upcall(const uint8_t* d) {
  emu::dpmi_regs r{};
  r.x.cs = _pkt_inf->rm_seg;
  r.x.ip = ASMPKT_ENTRY;
  r.h.al = d[0] & 1;
  r.x.bx = (d[0] & 2) ? _pkt_inf->handle : uint16_t(d[1]);
  r.x.cx = uint16_t(d[2] | d[3] << 8);
  r.x.ds = (d[0] & 4) ? _pkt_inf->rm_seg : uint16_t(d[4] | d[5] << 8);
  r.x.si = uint16_t(d[6] | d[7] << 8);
  emu::dpmi_call_far(&r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  open_link(classes[data[0] % sizeof classes]);
  unsigned mode = data[1] % 4;
  // The length may exceed what the input holds: the frame repeats it.
  size_t len = size_t(data[2] | data[3] << 8);
  const uint8_t* body = data + 4;
  size_t have = size - 4;
  if (mode == 3 && have >= 8) {
    for (size_t at = 0; at + 8 <= have; at += 8) raw_upcall(body + at);
  } else {
    std::vector<uint8_t> frame = kiwa_fuzz::repeated(body, have, mode == 0 ? have : len);
    unsigned copies = mode == 2 ? 45 : 1;
    for (unsigned i = 0; i < copies; ++i) {
      if (mode == 1 || mode == 2)
        emu::wire_inject(frame.data(), frame.size());
      else
        pkt_append_recv(frame.data(), int(frame.size()));
    }
    emu::interrupt_point();
  }
  check_ring();
  drain();
  check_ring();
  return 0;
}

// Frames of each class by each way in, and upcalls of a faulty driver: the
// class index, the way (0 straight into the ring, 1 from the wire, 2 many
// times from the wire, 3 raw upcalls of 8 bytes each), the frame's length

// Frames of each class by each way in, and upcalls of a faulty driver: the
// class index, the way (0 straight into the ring, 1 from the wire, 2 many
// times from the wire, 3 raw upcalls of 8 bytes each), the frame's length
// (little-endian; the body repeats to fill it) and the body.
extern "C" size_t kiwa_fuzz_seed(unsigned index, const uint8_t** data) {
  using namespace kiwa_test;
  static const std::vector<bytes> seeds = [] {
    enum : uint8_t { ETHER, TOKEN, TOKEN_ALT, FDDI, ARCNET, SLIP, AX25, PPP };
    const uint8_t a[6] = {0x02, 0, 0, 0, 0, 1}, all[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    udp_addressing u;
    u.src = ip4(10, 0, 0, 1);
    u.dst = ip4(10, 0, 0, 2);
    u.sport = u.dport = 7;
    bytes ip = udp_datagram(u, bytes(18, 0x55));
    bytes ether = eth_frame(all, a, 0x0800, ip);
    bytes station = cat({bytes(all, all + 6), bytes(a, a + 6)});
    bytes snap{0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
    bytes token = cat({{0x10, 0x40}, station, snap, ip});
    bytes fddi = cat({{0x50}, station, snap, ip});
    bytes arcnet = cat({{0x01, 0xFF, 0xD4, 0, 0, 0}, ip});
    bytes ppp = cat({{0xFF, 0x03, 0x00, 0x21}, ip});
    // how: bit 0 the second call, bit 1 our handle, bit 2 our segment.
    auto upcall = [](uint8_t how, uint16_t len, uint16_t offset) {
      return bytes{how, 0, uint8_t(len), uint8_t(len >> 8), 0, 0, uint8_t(offset),
                   uint8_t(offset >> 8)};
    };
    bytes upcalls = cat({upcall(2, 100, 0), upcall(7, 100, 0),
                         upcall(7, 100, 0),   // a commit without a buffer
                         upcall(0, 60, 0),    // another handle
                         upcall(2, 0xFFFF, 0), upcall(6, 60, 0xFFF0)});
    struct seed {
      uint8_t cls, way;
      size_t len;
      bytes body;
    };
    const seed list[] = {
        {ETHER, 0, 0, ether},
        {ETHER, 1, ether.size(), ether},
        {ETHER, 2, ether.size(), ether},
        {ETHER, 1, 1600, ether},
        {ETHER, 1, 1514, ether},
        {ETHER, 1, 13, ether},
        {ETHER, 0, 0, bytes(1521, 0xA5)},
        {TOKEN, 1, token.size(), token},
        {TOKEN_ALT, 0, 0, token},
        {FDDI, 1, fddi.size(), fddi},
        {ARCNET, 1, arcnet.size(), arcnet},
        {SLIP, 1, ip.size(), ip},
        {AX25, 0, 0, ip},
        {PPP, 1, ppp.size(), ppp},
        {ETHER, 3, 0, upcalls},
    };
    std::vector<bytes> out;
    for (const seed& s : list)
      out.push_back(cat({{s.cls, s.way, uint8_t(s.len), uint8_t(s.len >> 8)}, s.body}));
    return out;
  }();
  if (index >= seeds.size()) return 0;
  *data = seeds[index].data();
  return seeds[index].size();
}
