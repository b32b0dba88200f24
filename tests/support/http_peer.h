// A scripted HTTP server on the emulated wire: it accepts each connection
// the stack opens to it, takes the request as it arrives, and once the
// request's blank line has come answers with the response the test gives,
// in segments of the size it chooses and within the stack's window, then
// closes. Its turn runs while the stack waits (the machine's yield hook).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "support/tcp_frames.h"

namespace kiwa_test {

struct http_peer {
  uint32_t ip = ip4(10, 0, 0, 1);
  uint16_t port = 80;
  uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x01};
  uint32_t own = ip4(10, 0, 0, 2);       // the stack's address

  std::vector<std::string> responses;    // one per connection, the last for any later
  size_t chunk = 536;                    // bytes of a response a segment
  bool answer_syn = true;                // false: SYNs go unanswered
  bool answer_request = true;            // false: the request is acknowledged, never answered
  bool reset_after = false;              // the response ends with a RST, not a FIN

  std::vector<std::string> requests;     // each connection's bytes as received
  int resets = 0;                        // RSTs the stack sent

  // Reads what the stack sent since the last turn and answers it.
  void turn();

 private:
  struct connection {
    uint16_t client_port = 0;
    uint32_t seq = 0;           // our next sequence number
    uint32_t una = 0;           // the first we sent that is not acknowledged
    uint32_t ack = 0;           // the client's next sequence number
    uint16_t window = 0;        // the client's window
    size_t sent = 0;            // response bytes sent
    bool fin_sent = false;
    bool open = false;
  };
  connection c_;
  void send(uint8_t flags, const std::string& data = {});
  const std::string& response_now() const;
};

}  // namespace kiwa_test
