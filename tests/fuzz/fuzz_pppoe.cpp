// PPPoE frames of any content through tcp_tick, in each state of the client:
// discovery before any PADO, after the PADO (waiting for the PADS), a live
// session with PPP started, and a session the concentrator ended. The first
// byte chooses the state; then frames follow, each as a 2-byte length and
// its bytes: a flag byte (bit 0 session type, else discovery; bit 1 to the
// broadcast address; bit 2 from another station; bit 3 the PPPoE length set
// to what follows; bit 4 the session id set to the session's) and the PPPoE
// packet. After the frames the clock moves on so that PPP's timers run.
// Nothing may crash, nothing may be read outside a frame (ASan), and every
// frame the client sends must be well formed.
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
const uint8_t stranger[6] = {0x02, 0x55, 0, 0, 0, 7};
constexpr uint16_t session = 0x1234;

enum : uint8_t { DISCOVERY = 0, AFTER_PADO = 1, SESSION = 2, ENDED = 3 };

void set_state(uint8_t state) {
  pppoe_enable = 1;
  pppoe_init();
  if (state == DISCOVERY) return;
  std::memcpy(pppoe_ac_mac, ac, 6);
  pppoe_got_pado = 1;
  if (state == AFTER_PADO) return;
  kiwa_test::open_pppoe_session(ac, session);
  if (state == ENDED) {
    pppoe_terminated = 1;
    pppoe_session_id = 0;
  }
}

void check_sent() {
  std::vector<uint8_t> f;
  while (emu::wire_take_sent(&f)) {
    if (const char* fault = kiwa_test::pppoe_sent_fault(f, ac, session)) {
      std::fprintf(stderr, "fuzz_pppoe: sent frame %s\n", fault);
      std::abort();
    }
  }
}

bytes frame_of(uint8_t flags, const uint8_t* p, size_t n) {
  bytes pkt(p, p + n);
  if ((flags & 0x08) && pkt.size() >= 6) {
    pkt[4] = uint8_t((pkt.size() - 6) >> 8);
    pkt[5] = uint8_t(pkt.size() - 6);
  }
  if ((flags & 0x10) && pkt.size() >= 4) {
    pkt[2] = uint8_t(session >> 8);
    pkt[3] = uint8_t(session);
  }
  uint16_t type = (flags & 0x01) ? kiwa_test::ETH_PPPOE_SESS : kiwa_test::ETH_PPPOE_DISC;
  bytes frame = kiwa_test::eth_frame((flags & 0x02) ? _eth_broadcast_mac : _eth_own_mac,
                                     (flags & 0x04) ? stranger : ac, type, pkt);
  if (frame.size() > 1514) frame.resize(1514);
  return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  kiwa_fuzz::fresh_wire_link();
  emu::clock_use_virtual(true);
  set_state(data[0] & 3);
  check_sent();
  kiwa_fuzz::for_each_piece(data, size, 1, [](const uint8_t* piece, size_t n) {
    kiwa_fuzz::deliver_frame(frame_of(piece[0], piece + 1, n - 1));
    check_sent();
  });
  for (int i = 0; i < 8; ++i) {
    emu::clock_advance_ms(500);
    tcp_tick(nullptr);
    check_sent();
  }
  return 0;
}

// Frames a concentrator sends in each state: PADO with cookie and relay id,
// PADS, PADS refusing, PADT, a session's LCP and IPCP requests, an echo, an
// IPv4 datagram; and a PADO whose tag runs past its length.
extern "C" size_t kiwa_fuzz_seed(unsigned index, const uint8_t** data) {
  using namespace kiwa_test;
  static const std::vector<bytes> seeds = [] {
    auto tag = [](uint16_t t, const std::string& v) { return kiwa_test::pppoe_tag(t, v); };
    auto packet = [](uint8_t code, uint16_t sess, const bytes& payload) {
      pppoe_fields f;
      f.code = code;
      f.session = sess;
      return pppoe_packet(f, payload);
    };
    auto chunk = [](uint8_t flags, const bytes& pkt) {
      bytes c{uint8_t((pkt.size() + 1) >> 8), uint8_t(pkt.size() + 1), flags};
      c.insert(c.end(), pkt.begin(), pkt.end());
      return c;
    };
    const bytes pado_tags = cat({tag(0x0102, "kiwa-ac"), tag(0x0101, ""), tag(0x0104, "cookie!"),
                                 tag(0x0110, "relay")});
    const bytes lcp_req = ppp_control(0xC021, 1, 1, cat({ppp_option(1, {0x05, 0xD4}), ppp_option(5, be32_bytes(7))}));
    const bytes ipcp_req = ppp_control(0x8021, 1, 1, ppp_option(3, be32_bytes(0x0A000202)));
    const bytes echo = ppp_control(0xC021, 9, 2, be32_bytes(0));
    bytes ip = {0x00, 0x21, 0x45, 0, 0, 20, 0, 0, 0, 0, 64, 1, 0, 0, 10, 0, 2, 2, 10, 0, 2, 15};
    bytes bad_tags = packet(0x07, 0, tag(0x0104, "cookie"));
    bad_tags.resize(bad_tags.size() - 2);
    struct seed {
      uint8_t state;
      std::vector<bytes> chunks;
    };
    const seed list[] = {
        {DISCOVERY, {chunk(0x08, packet(0x07, 0, pado_tags))}},
        {DISCOVERY, {chunk(0x00, bad_tags), chunk(0x0A, packet(0x07, 0, pado_tags))}},
        {AFTER_PADO, {chunk(0x18, packet(0x65, session, tag(0x0101, "")))}},
        {AFTER_PADO, {chunk(0x08, packet(0x65, 0, tag(0x0202, "No client slots available")))}},
        {SESSION, {chunk(0x19, packet(0, session, lcp_req)), chunk(0x19, packet(0, session, ipcp_req))}},
        {SESSION, {chunk(0x19, packet(0, session, echo)), chunk(0x19, packet(0, session, ip))}},
        {SESSION, {chunk(0x18, packet(0xA7, session, {})), chunk(0x1D, packet(0, session, echo))}},
        {ENDED, {chunk(0x19, packet(0, session, echo))}},
    };
    std::vector<bytes> out;
    for (const seed& s : list) {
      bytes in{s.state};
      for (const bytes& c : s.chunks) in.insert(in.end(), c.begin(), c.end());
      out.push_back(in);
    }
    return out;
  }();
  if (index >= seeds.size()) return 0;
  *data = seeds[index].data();
  return seeds[index].size();
}
