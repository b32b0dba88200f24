// BSD sockets on the emulated wire with a virtual clock. The stack is not
// started by the fixture: the first BSD call starts it, as in a program
// that uses only these calls. While a blocking call waits, each pass lets
// 10 ms go by and the peer answers the stack's SYNs as the test says.
#pragma once
#include <gtest/gtest.h>

#include <sys/kiwa_socket.h>

#include <string>
#include <vector>

#include "bsd/socket.h"
#include "support/host_fds.h"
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

  syn_answer on_syn = syn_answer::accept;
  std::vector<sent_tcp> seen;        // every TCP segment the stack sent
  int arp_requests = 0;              // ARP requests the stack sent

 private:
  static void yield_hook(void* self);
};

// The record of a descriptor, whatever the layer's lookup says.
kiwa::Socket* record_of(int fd);

}  // namespace kiwa_test
