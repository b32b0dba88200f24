// A TCP peer on the emulated wire for tests of the stack's TCP: it keeps its
// own sequence numbers, builds each segment from a template that a test
// changes where it matters, and reads back what the stack sent. The clock
// is virtual: time passes only when a test lets it.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include <tcp.h>

#include "support/tcp_frames.h"

namespace kiwa_test {

constexpr uint32_t TCP_OWN = ip4(10, 0, 0, 2);
constexpr uint32_t TCP_PEER = ip4(10, 0, 0, 1);
constexpr uint16_t TCP_PEER_PORT = 4000;
constexpr uint16_t TCP_SERVICE = 80;
constexpr uint32_t TCP_PEER_ISN = 5000;
extern const uint8_t TCP_PEER_MAC[6];

using tcp_change = std::function<void(tcp_fields&)>;

class tcp_fixture : public ::testing::Test {
 public:
  void SetUp() override;

  // The peer's next segment: its numbers, ports and window, and the flags.
  tcp_fields segment(uint8_t flags) const;
  // Puts a segment on the wire and runs one pass of the stack.
  void deliver(const tcp_fields& s, const bytes& data = {});
  // The peer sends: its sequence number moves past the data (and SYN, FIN).
  void peer_sends(uint8_t flags, const bytes& data = {}, const tcp_change& change = nullptr);
  // The segments the stack sent since the last call.
  std::vector<sent_tcp> sent();
  // Lets virtual time pass in 10 ms steps, the stack polled at each.
  void advance(uint32_t ms);
  // Lets virtual time pass without polling the stack.
  void time_passes(uint32_t ms);

  // An active open to the peer, started: the SYN the stack sent.
  sent_tcp start_active(kiwa::_tcp_Socket& s);
  // The SYN of an active open made on our_port: the timer engine sends it
  // on its next pass, within its period.
  sent_tcp wait_for_syn();
  // An active open to the peer, answered: the socket is in ESTAB and the
  // stack's ACK of the SYN-ACK has been read off the wire.
  void open_active(kiwa::_tcp_Socket& s, uint16_t peer_window = 8192, const bytes& syn_ack_options = {});
  // A listener on TCP_SERVICE that took the peer's SYN and ACK.
  void open_passive(kiwa::_tcp_Socket& s, const bytes& syn_options = {});
  // The stack's first sequence number after the handshake.
  uint32_t our_next() const { return our_seq; }

  uint32_t peer_seq = TCP_PEER_ISN;   // next sequence number the peer sends
  uint32_t peer_ack = 0;              // what the peer acknowledges
  uint16_t peer_window = 8192;
  uint16_t our_port = 0;
  uint32_t our_seq = 0;               // the stack's next sequence number
  int wire_class = 1;                 // the link class SetUp opens (a derived fixture's choice)
};

// The record is in the stack's list of TCP sockets.
bool tcp_linked(const kiwa::_tcp_Socket* s);

bytes text(const char* s);
bytes pattern(size_t n, uint8_t seed = 0);

}  // namespace kiwa_test
