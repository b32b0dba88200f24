/*
 * Plays the concentrator and its PPP peer from inside the stack's own waits. Each yield runs a
 * turn: sent frames are recorded, shown to the intercept and answered into a queue, from which one
 * frame is delivered. With PPP on, a granted session is followed by the peer's LCP request, and
 * the Ack to that by its IPCP request. The hook holds a plain pointer to the object, so remove()
 * must run before the object goes away.
 */
#include "support/pppoe_peer.h"

#include "link/pcsed.h"
#include "platform/clock.h"
#include "support/ip4_frames.h"
#include "support/link_wire.h"
#include "support/udp_frames.h"

namespace kiwa_test {

namespace {

constexpr uint16_t LCP = 0xC021, IPCP = 0x8021;
constexpr uint8_t PADI = 0x09, PADO = 0x07, PADR = 0x19, PADS = 0x65;

void on_yield(void* ctx) {
  static_cast<pppoe_ac*>(ctx)->turn();
  // Time moves only after the turn, so the stack's timeouts can run out: 100 yields make one
  // second.
  emu::clock_advance_ms(10);
}

// The value of an option in a control packet's data; empty when absent.
bytes option_in(const bytes& data, uint8_t type) {
  size_t at = 0;
  // An option's length includes its two header bytes, so a smaller one, or one past the end, ends
  // the search as if the option were absent.
  while (at + 2 <= data.size() && data[at + 1] >= 2 && at + data[at + 1] <= data.size()) {
    if (data[at] == type) return bytes(data.begin() + long(at) + 2, data.begin() + long(at) + data[at + 1]);
    at += data[at + 1];
  }
  return {};
}

}  // namespace

void pppoe_ac::install() { emu::set_yield_hook(on_yield, this); }
void pppoe_ac::remove() { emu::set_yield_hook(nullptr, nullptr); }

bytes pppoe_ac::disc(uint8_t code, uint16_t sess, const bytes& tags) const {
  return pppoe_disc(kiwa::_eth_own_mac, mac, code, sess, tags);
}

bytes pppoe_ac::sess(const bytes& ppp_frame) const {
  return pppoe_sess(kiwa::_eth_own_mac, mac, session, ppp_frame);
}

size_t pppoe_ac::count(uint8_t code) const {
  size_t n = 0;
  for (const sent_pppoe& f : seen) n += f.eth_type == ETH_PPPOE_DISC && f.code == code;
  return n;
}

void pppoe_ac::turn() {
  for (const bytes& frame : wire_sent()) {
    sent_pppoe f = parse_sent_pppoe(frame);
    if (!f.ok) {
      other.push_back(frame);
      continue;
    }
    seen.push_back(f);
    // Pushed together with seen, so the same index in both belongs to one frame.
    seen_ms.push_back(emu::now_ns() / 1000000u);
    if (intercept && intercept(f)) continue;
    answer(f);
  }
  // One frame a turn keeps replies in order and 10 ms apart under the installed hook.
  if (!queue.empty()) {
    wire_deliver(queue.front());
    queue.pop_front();
  }
}

void pppoe_ac::answer(const sent_pppoe& f) {
  if (f.eth_type == ETH_PPPOE_SESS) return answer_ppp(f);
  const bytes* asked = f.find_tag(0x0101);
  if (f.code == PADI) {
    // An empty Service-Name asks for any service and is answered; a PADI without the tag is not.
    if (!answer_padi || !asked || (!asked->empty() && std::string(asked->begin(), asked->end()) != service))
      return;
    bytes tags = cat({pppoe_tag(0x0102, ac_name), pppoe_tag(0x0101, service), pppoe_tag(0x0104, cookie)});
    if (!relay.empty()) tags = cat({tags, pppoe_tag(0x0110, relay)});
    send(disc(PADO, 0, tags));
  } else if (f.code == PADR) {
    const bytes* c = f.find_tag(0x0104);
    if (need_cookie && (!c || *c != cookie)) return;
    if (pads_error) {
      send(disc(PADS, 0, pppoe_tag(pads_error, std::string("Kiwa AC refused"))));
      return;
    }
    send(disc(PADS, session, pppoe_tag(0x0101, service)));
    // Queued behind the PADS, so the stack knows its session before LCP arrives.
    if (ppp) lcp_request();
  }
}

void pppoe_ac::lcp_request() {
  bytes opts;
  if (lcp_options_first) {
    // 0x05D4 is an MRU of 1492.
    opts = cat({ppp_option(1, {0x05, 0xD4}), ppp_option(5, be32_bytes(0x12345678))});   // MRU, Magic
  }
  send(sess(ppp_control(LCP, 1, lcp_id, opts)));
}

void pppoe_ac::ipcp_request() {
  send(sess(ppp_control(IPCP, 1, ipcp_id, ppp_option(3, be32_bytes(peer_ip)))));
}

void pppoe_ac::answer_ppp(const sent_pppoe& f) {
  if (!ppp) return;
  const bytes& d = f.ppp_data;
  if (f.protocol == LCP) {
    switch (f.ppp_code) {
      // The peer accepts whatever the stack asks for by echoing its options under the same
      // identifier.
      case 1: send(sess(ppp_control(LCP, 2, f.ppp_id, d))); break;
      case 2:
        // The identifier rules out an Ack to an earlier request, and lcp_open keeps a repeated Ack
        // from sending a second IPCP request.
        if (f.ppp_id == lcp_id && !lcp_open) {
          lcp_open = true;
          ipcp_request();
        }
        break;
      // After a Configure-Reject the request is repeated without options under a new identifier,
      // 0x41 after 0x40, so late answers to the old one no longer match.
      case 4:
        if (f.ppp_id == lcp_id) {
          lcp_options_first = false;
          ++lcp_id;
          lcp_request();
        }
        break;
      case 5: send(sess(ppp_control(LCP, 6, f.ppp_id, {}))); break;
      case 9: {
        bytes reply = d;
        // The first four bytes are the stack's magic number; sent back unchanged, they could look
        // like a looped line.
        if (reply.size() >= 4) reply[0] = 0, reply[1] = 0, reply[2] = 0, reply[3] = 0;
        send(sess(ppp_control(LCP, 10, f.ppp_id, reply)));
        break;
      }
      default: break;
    }
  } else if (f.protocol == IPCP) {
    switch (f.ppp_code) {
      case 1: {
        bytes addr = option_in(d, 3);
        if (addr == be32_bytes(client_ip)) {
          send(sess(ppp_control(IPCP, 2, f.ppp_id, d)));
          ipcp_open = ipcp_acked;
        } else {
          send(sess(ppp_control(IPCP, 3, f.ppp_id, ppp_option(3, be32_bytes(client_ip)))));
        }
        break;
      }
      case 2:
        if (f.ppp_id == ipcp_id) ipcp_acked = true;
        break;
      case 5: send(sess(ppp_control(IPCP, 6, f.ppp_id, {}))); break;
      default: break;
    }
  }
}

}  // namespace kiwa_test
