// PPP control packets of any content through a live PPPoE session, with LCP
// and IPCP in any state of the automaton. The first bytes choose LCP's state,
// IPCP's state, the phase and the debug level (so that the decoder and the
// hex dump run too), and both identifiers (so that Acks and Naks can match);
// then packets follow, each as a 2-byte length and its bytes: a selector
// (low 2 bits: LCP, IPCP, IPv4 or the protocol in the next two bytes; bit 2:
// the length field set to what follows) and the packet from its code. After
// the packets the clock moves on so that the restart timers run. Nothing may
// crash or read outside the frame, and every frame sent must be well formed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <tcp.h>

#include "common.h"
#include "link/pcsed.h"
#include "link/ppp.h"
#include "link/pppoe.h"
#include "platform/backend_wire.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "support/pppoe_frames.h"
#include "support/udp_frames.h"

using namespace kiwa;
using kiwa_test::bytes;

namespace {

const uint8_t ac[6] = {0x02, 0xAC, 0, 0, 0, 1};
constexpr uint16_t session = 0x1234;
constexpr size_t SETUP = 4;

void check_sent() {
  std::vector<uint8_t> f;
  while (emu::wire_take_sent(&f)) {
    if (const char* fault = kiwa_test::pppoe_sent_fault(f, ac, session)) {
      std::fprintf(stderr, "fuzz_ppp: sent frame %s\n", fault);
      std::abort();
    }
  }
}

bytes ppp_frame(const uint8_t* p, size_t n) {
  uint8_t sel = p[0];
  size_t skip = 1;
  uint16_t proto = (sel & 3) == 0 ? 0xC021 : (sel & 3) == 1 ? 0x8021 : 0x0021;
  if ((sel & 3) == 3) {
    proto = n >= 3 ? uint16_t(p[1] << 8 | p[2]) : 0;
    skip = n >= 3 ? 3 : n;
  }
  bytes packet(p + skip, p + n);
  if ((sel & 4) && packet.size() >= 4) {
    packet[2] = uint8_t(packet.size() >> 8);
    packet[3] = uint8_t(packet.size());
  }
  bytes frame{uint8_t(proto >> 8), uint8_t(proto)};
  frame.insert(frame.end(), packet.begin(), packet.end());
  if (frame.size() > 1494) frame.resize(1494);
  return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < SETUP) return 0;
  kiwa_fuzz::fresh_wire_link();
  emu::clock_use_virtual(true);
  kiwa_test::open_pppoe_session(ac, session, (data[2] >> 4) % 5);
  ppp_link& link = ppp_link_state;
  link.lcp.state = data[0] % PPP_STATES;
  link.ipcp.state = data[1] % PPP_STATES;
  link.phase = (data[2] & 0x0F) % (PHASE_TERMINATE + 1);
  link.lcp.identifier = data[3];
  link.ipcp.identifier = uint8_t(data[3] + 1);
  check_sent();
  kiwa_fuzz::for_each_piece(data, size, SETUP, [](const uint8_t* piece, size_t n) {
    kiwa_fuzz::deliver_frame(kiwa_test::pppoe_sess(_eth_own_mac, ac, session, ppp_frame(piece, n)));
    check_sent();
  });
  for (int i = 0; i < 6; ++i) {
    emu::clock_advance_ms(1000);
    tcp_tick(nullptr);
    check_sent();
  }
  return 0;
}

// A peer's packets as slirp and an RFC 1661 peer send them: LCP requests with
// options, Acks, Naks and Rejects of our requests, IPCP addresses to Nak and
// to take, echo, terminate, a code and a protocol reject, an unknown protocol,
// malformed options; in the states where they matter.
extern "C" size_t kiwa_fuzz_seed(unsigned index, const uint8_t** data) {
  using namespace kiwa_test;
  static const std::vector<bytes> seeds = [] {
    auto packet = [](uint8_t sel, uint8_t code, uint8_t id, const bytes& d) {
      bytes p = ppp_control(0, code, id, d);
      p.erase(p.begin(), p.begin() + 2);
      bytes c{uint8_t((p.size() + 1) >> 8), uint8_t(p.size() + 1), sel};
      c.insert(c.end(), p.begin(), p.end());
      return c;
    };
    const bytes mru_magic = cat({ppp_option(1, {0x05, 0xD4}), ppp_option(5, be32_bytes(0x01020304))});
    const bytes addr = ppp_option(3, be32_bytes(0x0A00020F));
    const bytes ccp = {0x00, 0x07, 0x03, 0x80, 0xFD, 1, 1, 0, 4};   // selector 3: protocol 80FD
    struct seed {
      uint8_t lcp, ipcp, phase_debug, id;
      std::vector<bytes> packets;
    };
    const seed list[] = {
        {PPP_REQ_SENT, PPP_STARTING, PHASE_ESTABLISH, 0,
         {packet(0, 1, 7, mru_magic), packet(0, 2, 1, {}), packet(0, 1, 8, {})}},
        {PPP_OPENED, PPP_REQ_SENT, PHASE_NETWORK | 0x30, 4,
         {packet(1, 1, 9, ppp_option(3, be32_bytes(0))), packet(1, 3, 5, addr), packet(1, 2, 6, addr)}},
        {PPP_OPENED, PPP_ACK_SENT, PHASE_NETWORK, 4,
         {packet(1, 4, 5, addr), packet(1, 1, 2, cat({ppp_option(2, {0, 0x2D, 15, 1}), addr}))}},
        {PPP_OPENED, PPP_OPENED, PHASE_NETWORK | 0x40, 9,
         {packet(0, 9, 3, {0, 0, 0, 0, 'x'}), packet(0, 11, 3, {}), packet(0, 5, 4, {}), ccp}},
        {PPP_OPENED, PPP_OPENED, PHASE_NETWORK, 9,
         {packet(0, 7, 3, {0x20}), packet(0, 8, 4, {0x80, 0x21}), packet(0, 0x20, 5, {1, 2})}},
        {PPP_REQ_SENT, PPP_STARTING, PHASE_ESTABLISH | 0x30, 0,
         {packet(0, 1, 7, {1, 4, 5}), packet(0, 1, 8, {1, 0, 1, 2}), packet(0, 6, 1, {})}},
        {PPP_CLOSING, PPP_STOPPED, PHASE_TERMINATE, 2, {packet(0, 6, 2, {}), packet(1, 5, 1, {})}},
    };
    std::vector<bytes> out;
    for (const seed& s : list) {
      bytes in{s.lcp, s.ipcp, s.phase_debug, s.id};
      for (const bytes& p : s.packets) in.insert(in.end(), p.begin(), p.end());
      out.push_back(in);
    }
    return out;
  }();
  if (index >= seeds.size()) return 0;
  *data = seeds[index].data();
  return seeds[index].size();
}
