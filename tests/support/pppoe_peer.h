// A scripted access concentrator on the in-memory wire: it answers PPPoE
// discovery as an RFC 2516 concentrator does and runs a small PPP peer behind
// the session (LCP with a first request of options the stack rejects, IPCP
// that assigns the stack its address). Each turn of the stack's wait (the
// virtual clock's yield hook) it reads what the stack sent, queues its
// answers and delivers one of them; tests change its script and read what it
// saw.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "support/pppoe_frames.h"

namespace kiwa_test {

struct pppoe_ac {
  uint8_t mac[6] = {0x02, 0xAC, 0x00, 0x00, 0x00, 0x01};
  std::string ac_name = "kiwa-ac";
  std::string service = "";          // offered; a PADI asking another gets no PADO
  bytes cookie = {0xC0, 0x0C, 0x1E, 0x05, 0xAA, 0xBB, 0xCC, 0xDD};
  bytes relay;                       // Relay-Session-Id to add to the PADO (none when empty)
  uint16_t session = 0x1234;
  bool answer_padi = true;
  bool need_cookie = true;           // a PADR without the cookie gets nothing
  uint16_t pads_error = 0;           // an error tag in the PADS (session 0) instead of a session

  // The PPP peer.
  bool ppp = true;
  uint32_t peer_ip = 0x0A000202;     // 10.0.2.2
  uint32_t client_ip = 0x0A00020F;   // 10.0.2.15, Nak'd to the stack
  bool lcp_options_first = true;     // MRU and Magic-Number in the first request
  uint8_t lcp_id = 0x40, ipcp_id = 0x80;
  bool lcp_open = false, ipcp_acked = false, ipcp_open = false;

  // Every PPPoE frame the stack sent, in order, and every other frame.
  std::vector<sent_pppoe> seen;
  std::vector<uint64_t> seen_ms;     // the machine's clock when each was taken
  std::vector<bytes> other;
  std::deque<bytes> queue;
  // Called for every PPPoE frame the stack sent before the script answers
  // it; returning true means the test answered (or dropped) it itself.
  std::function<bool(const sent_pppoe&)> intercept;

  // Reads what the stack sent, answers it, delivers one queued frame.
  void turn();
  // Installs turn() with a 10 ms step of the virtual clock as the yield hook;
  // remove() takes it away.
  void install();
  static void remove();

  // Frames to the stack.
  bytes disc(uint8_t code, uint16_t sess, const bytes& tags) const;
  bytes sess(const bytes& ppp) const;
  void send(const bytes& frame) { queue.push_back(frame); }

  size_t count(uint8_t code) const;   // discovery frames seen with that code

 private:
  void answer(const sent_pppoe& f);
  void answer_ppp(const sent_pppoe& f);
  void lcp_request();
  void ipcp_request();
};

}  // namespace kiwa_test
