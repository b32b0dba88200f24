// BSD sockets on the emulated wire with a virtual clock. The stack is not
// started by the fixture: the first BSD call starts it, as in a program
// that uses only these calls. While a blocking call waits, each pass lets
// 10 ms go by and the peer answers the stack's SYNs as the test says.
#pragma once
#include <gtest/gtest.h>

#include <sys/kiwa_socket.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bsd/socket.h"
#include "support/host_fds.h"
#include "support/sklog_capture.h"
#include "support/tcp_peer.h"

namespace kiwa_test {

// The peer's answer to a SYN from the stack.
enum class syn_answer { accept, refuse, ignore };

class bsd_fixture : public tcp_fixture {
 public:
  void SetUp() override;
  void TearDown() override;

  // An AF_INET address record, network order.
  static kiwa::sockaddr_in address(uint32_t ip, uint16_t port);
  int connect_to(int fd, uint32_t ip = TCP_PEER, uint16_t port = TCP_PEER_PORT);
  // A STREAM socket connected to the peer (blocking connect, accepted).
  int connected_stream();
  // Time passes in 10 ms steps with the stack and the peer going on.
  void run_for(uint32_t ms);
  // The peer's segments: read what the stack sent, answer SYNs.
  void peer_turn();
  // The peer, silent until now, answers the stack's last SYN with its
  // SYN-ACK: the connection is up.
  void peer_accepts_last_syn();

  // The peer's segment goes on the wire without a pass of the stack (from
  // inside a blocking call).
  void inject_segment(uint8_t flags, const bytes& data = {});
  // The peer sends a UDP datagram to the stack.
  void peer_udp(uint16_t sport, uint16_t dport, const bytes& data, uint32_t src = TCP_PEER);
  // Every frame the stack sent since the last call, whoever looked at it.
  std::vector<bytes> frames();

  syn_answer on_syn = syn_answer::accept;
  std::vector<sent_tcp> seen;        // every TCP segment the stack sent
  int arp_requests = 0;              // ARP requests the stack sent
  std::function<void()> on_yield;    // runs each time a blocking call gives up its slice

 private:
  static void yield_hook(void* self);
  std::vector<bytes> kept_;
};

// The record of a descriptor, whatever the layer's lookup says.
kiwa::Socket* record_of(int fd);

// What the input of raw and packet sockets leaves: a datagram in the first
// free buffer of a raw socket's chain with the next arrival number, a frame
// (its length, then its bytes) in the next slot of a packet socket's ring.
void store_raw(kiwa::Socket* sk, const bytes& datagram);
void store_frame(kiwa::Socket* sk, const bytes& frame);

// The socket debug log written to a file of its own while the object lives.
using trace_log = sklog_capture;

}  // namespace kiwa_test
