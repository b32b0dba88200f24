#include "bsd_fixture.h"

#include "core/pcconfig.h"
#include "link/pcsed.h"
#include "net/pcarp.h"
#include "platform/backend_wire.h"
#include "platform/clock.h"
#include "support/arp_frames.h"
#include "support/link_wire.h"

namespace kiwa_test {

void bsd_fixture::SetUp() {
  tcp_fixture::SetUp();
  kiwa::no_config_file = 1;
  ASSERT_TRUE(kiwa::_arp_add_gateway("10.0.0.1", 0));
  emu::set_yield_hook(yield_hook, this);
}

void bsd_fixture::TearDown() { emu::set_yield_hook(nullptr, nullptr); }

kiwa::sockaddr_in bsd_fixture::address(uint32_t ip, uint16_t port) {
  kiwa::sockaddr_in a{};
  a.sin_family = kiwa::AF_INET;
  a.sin_port = kiwa::htons(port);
  a.sin_addr.s_addr = kiwa::htonl(ip);
  return a;
}

int bsd_fixture::connect_to(int fd, uint32_t ip, uint16_t port) {
  kiwa::sockaddr_in a = address(ip, port);
  return kiwa::connect(fd, reinterpret_cast<const kiwa::sockaddr*>(&a), sizeof a);
}

int bsd_fixture::connected_stream() {
  int fd = kiwa::socket(kiwa::AF_INET, kiwa::SOCK_STREAM, 0);
  EXPECT_GE(fd, 3);
  EXPECT_EQ(connect_to(fd), 0) << kiwa::stack_errno;
  return fd;
}

void bsd_fixture::run_for(uint32_t ms) {
  for (uint32_t t = 0; t < ms; t += 10) {
    emu::clock_advance_ms(10);
    kiwa::tcp_tick(nullptr);
    peer_turn();
  }
}

void bsd_fixture::peer_turn() {
  for (const bytes& frame : wire_sent()) {
    if (parse_sent_arp(frame).ok) {
      ++arp_requests;
      continue;
    }
    sent_tcp s = parse_sent_tcp(frame);
    if (!s.ok) continue;
    seen.push_back(s);
    if (s.flags != SYN || on_syn == syn_answer::ignore) continue;
    our_port = s.sport;
    our_seq = s.seq + 1;
    peer_ack = our_seq;
    tcp_fields answer = segment(on_syn == syn_answer::accept ? SYN | ACK : RST | ACK);
    if (on_syn == syn_answer::refuse) answer.seq = 0;
    bytes f = eth_frame(kiwa::_eth_own_mac, TCP_PEER_MAC, 0x0800, tcp_datagram(answer, {}));
    emu::wire_inject(f.data(), f.size());
    if (on_syn == syn_answer::accept) ++peer_seq;
  }
}

void bsd_fixture::yield_hook(void* self) {
  emu::clock_advance_ms(10);
  static_cast<bsd_fixture*>(self)->peer_turn();
}

kiwa::Socket* record_of(int fd) {
  for (kiwa::Socket* sk = kiwa::sk_list; sk; sk = sk->next)
    if (sk->fd == fd) return sk;
  return nullptr;
}

}  // namespace kiwa_test
