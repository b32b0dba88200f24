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
    std::vector<uint8_t> frame(mode == 0 ? have : len);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = have ? body[i % have] : 0;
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
