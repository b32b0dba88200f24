/*
 * Plays the server side of TCP for one connection at a time. Each turn first handles the segments
 * the stack sent, updating the connection's sequence numbers and window, and then sends as much of
 * the response as that window allows. What doesn't fit waits for a later turn, so turn must be
 * called repeatedly until the close is sent.
 */
#include "support/http_peer.h"

#include <algorithm>

#include "link/pcsed.h"
#include "support/link_wire.h"

namespace kiwa_test {

namespace {

constexpr uint32_t PEER_ISN = 70000;

bool request_complete(const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; }

}  // namespace

const std::string& http_peer::response_now() const {
  static const std::string none;
  if (responses.empty()) return none;
  // Connection n gets response n, and the index stops at the last: with three requests and two
  // responses, i is 2 and response 1 is used.
  size_t i = requests.empty() ? 0 : requests.size() - 1;
  return responses[i < responses.size() ? i : responses.size() - 1];
}

void http_peer::send(uint8_t flags, const std::string& data) {
  tcp_fields f;
  f.src = ip;
  f.dst = own;
  f.sport = port;
  f.dport = c_.client_port;
  f.seq = c_.seq;
  f.ack = c_.ack;
  f.flags = flags;
  f.window = 8192;
  if (flags & SYN) f.options = opt_mss(1460);
  wire_deliver(eth_frame(kiwa::_eth_own_mac, mac, 0x0800, tcp_datagram(f, bytes(data.begin(), data.end()))));
  // SYN and FIN each take up a sequence number like a data byte; a bare ACK or a RST does not.
  c_.seq += uint32_t(data.size()) + ((flags & (SYN | FIN)) ? 1 : 0);
}

void http_peer::turn() {
  for (const sent_tcp& s : sent_tcp_all(wire_sent())) {
    if (!s.ok || s.ip.dst != ip || s.dport != port) continue;
    if (s.flags & RST) {
      ++resets;
      c_.open = false;
      continue;
    }
    if (s.flags & SYN) {
      if (!answer_syn) continue;
      // A new SYN drops whatever state the previous connection had.
      c_ = {};
      c_.client_port = s.sport;
      c_.seq = c_.una = PEER_ISN;
      c_.ack = s.seq + 1;
      c_.window = s.window;
      c_.open = true;
      requests.emplace_back();
      send(SYN | ACK);
      continue;
    }
    if (!c_.open || s.sport != c_.client_port) continue;
    if (s.flags & ACK) {
      c_.una = s.ack;
      c_.window = s.window;
    }
    bool answer = false;
    // Only data that starts at the next expected byte is taken, so a retransmission isn't added
    // twice.
    if (!s.data.empty() && s.seq == c_.ack) {
      requests.back().append(s.data.begin(), s.data.end());
      c_.ack += uint32_t(s.data.size());
      answer = true;
    }
    // Any data in the segment has already moved ack, so the FIN matches only when everything
    // before it has arrived.
    if ((s.flags & FIN) && s.seq + s.data.size() == c_.ack) {
      ++c_.ack;
      answer = true;
    }
    if (answer) send(ACK);
  }
  if (!c_.open || !answer_request || requests.empty() || !request_complete(requests.back())) return;
  const std::string& r = response_now();
  while (c_.sent < r.size()) {
    size_t n = std::min(chunk, r.size() - c_.sent);
    // Bytes in flight count against the window: with 536 unacknowledged and a window of 1000,
    // another 536 makes 1072 and has to wait.
    if ((c_.seq - c_.una) + n > c_.window) return;
    send(PSH | ACK, r.substr(c_.sent, n));
    c_.sent += n;
  }
  if (!c_.fin_sent) {
    c_.fin_sent = true;
    send(reset_after ? RST | ACK : FIN | ACK);
  }
}

}  // namespace kiwa_test
