/*
 * Extends the TCP peer to BSD calls that block. While such a call waits, the yield hook moves the
 * clock and runs peer_turn, which takes the frames off the wire, records them and answers SYNs as
 * on_syn says; run_for does the same between calls. The counters, seen and frames() are all fed by
 * peer_turn, so frames read through the inherited sent() are missing from them. The functions at
 * the end put input straight into a socket's buffers, without the wire.
 */
#include "bsd_fixture.h"

#include <cstring>

#include "core/bounded.h"
#include "link/pcqueue.h"
#include "support/udp_frames.h"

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

// The hook holds a pointer to this fixture, so it must go before the object does.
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
    // Runs after the stack's pass, so a SYN sent in it is answered at once and the stack can read
    // the answer on its next pass.
    peer_turn();
  }
}

void bsd_fixture::peer_accepts_last_syn() {
  // Needs a SYN already collected by peer_turn and left unanswered, as with syn_answer::ignore.
  const sent_tcp syn = seen.back();
  ASSERT_EQ(syn.flags, SYN);
  our_port = syn.sport;
  peer_ack = syn.seq + 1;
  peer_sends(SYN | ACK);
}

void bsd_fixture::peer_turn() {
  for (const bytes& frame : wire_sent()) {
    // Kept before any parsing, so frames() also returns what the steps below skip.
    kept_.push_back(frame);
    if (parse_sent_arp(frame).ok) {
      ++arp_requests;
      continue;
    }
    sent_tcp s = parse_sent_tcp(frame);
    if (!s.ok) continue;
    seen.push_back(s);
    // SYN must be the only flag. With several connections the last SYN answered sets the port and
    // numbers for later segments.
    if (s.flags != SYN || on_syn == syn_answer::ignore) continue;
    our_port = s.sport;
    our_seq = s.seq + 1;
    peer_ack = our_seq;
    tcp_fields answer = segment(on_syn == syn_answer::accept ? SYN | ACK : RST | ACK);
    // A reset that answers a SYN is judged by its ack, here syn + 1, and carries sequence number
    // 0.
    if (on_syn == syn_answer::refuse) answer.seq = 0;
    bytes f = eth_frame(kiwa::_eth_own_mac, TCP_PEER_MAC, 0x0800, tcp_datagram(answer, {}));
    // Injected without deliver(), which would call tcp_tick from inside the stack's own wait.
    emu::wire_inject(f.data(), f.size());
    if (on_syn == syn_answer::accept) ++peer_seq;
  }
}

void bsd_fixture::yield_hook(void* self) {
  // Each yield costs 10 ms, so time-outs of a blocking call can run out. on_yield comes last and
  // sees what the stack has just sent.
  emu::clock_advance_ms(10);
  auto* f = static_cast<bsd_fixture*>(self);
  f->peer_turn();
  if (f->on_yield) f->on_yield();
}

void bsd_fixture::inject_segment(uint8_t flags, const bytes& data) {
  bytes f = eth_frame(kiwa::_eth_own_mac, TCP_PEER_MAC, 0x0800, tcp_datagram(segment(flags), data));
  emu::wire_inject(f.data(), f.size());
  // Unlike in peer_sends, a SYN is not counted here; 5 bytes with a FIN move peer_seq by 6.
  peer_seq += uint32_t(data.size()) + ((flags & FIN) ? 1 : 0);
}

void bsd_fixture::peer_udp(uint16_t sport, uint16_t dport, const bytes& data, uint32_t src) {
  udp_addressing a;
  a.src = src;
  a.dst = TCP_OWN;
  a.sport = sport;
  a.dport = dport;
  bytes f = eth_frame(kiwa::_eth_own_mac, TCP_PEER_MAC, 0x0800, udp_datagram(a, data));
  emu::wire_inject(f.data(), f.size());
}

std::vector<bytes> bsd_fixture::frames() {
  // Collects what is still on the wire first, which may also answer a waiting SYN.
  peer_turn();
  std::vector<bytes> out;
  out.swap(kept_);
  return out;
}

kiwa::Socket* record_of(int fd) {
  for (kiwa::Socket* sk = kiwa::sk_list; sk; sk = sk->next)
    if (sk->fd == fd) return sk;
  return nullptr;
}

void store_raw(kiwa::Socket* sk, const bytes& datagram) {
  for (kiwa::raw_ip4_record* r = sk->raw4; r; r = r->next) {
    if (r->in_use) continue;
    // The first 20 bytes go to ip and the rest to data: 28 bytes split into 20 and 8, and header
    // options land in data.
    size_t head = datagram.size() < 20 ? datagram.size() : 20;
    std::memcpy(r->ip, datagram.data(), head);
    std::memcpy(r->data, datagram.data() + head, datagram.size() - head);
    r->in_use = 1;
    r->sequence = ++kiwa::sock_raw_arrivals;
    return;
  }
  ADD_FAILURE() << "no free raw buffer";
}

void store_frame(kiwa::Socket* sk, const bytes& frame) {
  kiwa::pkt_ringbuf* q = sk->pkt_queue;
  uint8_t* slot = kiwa::pktq_in_buf(q);
  kiwa::put_mem16(slot, uint16_t(frame.size()));
  std::memcpy(slot + 2, frame.data(), frame.size());
  // The slot counts as filled only from here, so length and bytes are written before.
  kiwa::pktq_inc_in(q);
}

}  // namespace kiwa_test
