/*
 * Plays the remote end of TCP connections against the stack, on an emulated wire and a virtual
 * clock. A test opens a connection with open_active or open_passive, sends with peer_sends, which
 * fills a template from segment() and passes it to deliver(), and reads the replies with sent().
 * The open helpers set the port and sequence numbers that later segments are built from, so they
 * come first. Reading takes the frames off the wire, so each reply is seen by one sent() call.
 */
#include "support/tcp_peer.h"

#include <cstring>

#include "core/hostid.h"
#include "diag/pcstat.h"
#include "link/pcsed.h"
#include "net/pcarp.h"
#include "platform/clock.h"
#include "support/link_wire.h"
#include "transport/pctcp.h"
#include "transport/ports.h"

namespace kiwa_test {

const uint8_t TCP_PEER_MAC[6] = {0x02, 0, 0, 0, 0, 0x01};

void tcp_fixture::SetUp() {
  emu::clock_use_virtual(true);
  ASSERT_EQ(open_wire_link(wire_class), 0);
  kiwa::my_ip_addr = TCP_OWN;
  kiwa::my_netmask = ip4(255, 255, 255, 0);
  kiwa::multihomes = 0;
  kiwa::rand_lport = 0;
  ASSERT_EQ(kiwa::init_localport(), 0xFFFF);
  ASSERT_TRUE(kiwa::_arp_add_cache(TCP_PEER, TCP_PEER_MAC, 0));
  // Pending ARP lookups end through the ARP daemon, as after start-up.
  kiwa::tcp_daemon_add(kiwa::arp_check_timeouts);
  // Drops any frames the set-up left on the wire, so that the first sent() of a test holds only
  // its own traffic.
  wire_sent();
  kiwa::tcp_counters = {};
}

tcp_fields tcp_fixture::segment(uint8_t flags) const {
  tcp_fields s;
  s.src = TCP_PEER;
  s.dst = TCP_OWN;
  s.sport = TCP_PEER_PORT;
  s.dport = our_port;
  s.seq = peer_seq;
  s.ack = peer_ack;
  s.flags = flags;
  s.window = peer_window;
  return s;
}

void tcp_fixture::deliver(const tcp_fields& s, const bytes& data) {
  wire_deliver(eth_frame(kiwa::_eth_own_mac, TCP_PEER_MAC, 0x0800, tcp_datagram(s, data)));
  kiwa::tcp_tick(nullptr);
}

void tcp_fixture::peer_sends(uint8_t flags, const bytes& data, const tcp_change& change) {
  tcp_fields s = segment(flags);
  if (change) change(s);
  deliver(s, data);
  // SYN and FIN take one sequence number each: 3 bytes with a FIN move peer_seq by 4. The step
  // follows the arguments, not what change made of the segment, so a deliberately wrong seq does
  // not disturb the peer's own count.
  peer_seq += uint32_t(data.size()) + ((flags & SYN) ? 1 : 0) + ((flags & FIN) ? 1 : 0);
}

std::vector<sent_tcp> tcp_fixture::sent() { return sent_tcp_all(wire_sent()); }

void tcp_fixture::advance(uint32_t ms) {
  // Whole steps only: advance(25) lets 30 ms pass with three polls.
  for (uint32_t t = 0; t < ms; t += 10) {
    emu::clock_advance_ms(10);
    kiwa::tcp_tick(nullptr);
  }
}

void tcp_fixture::time_passes(uint32_t ms) { emu::clock_advance_ms(ms); }

sent_tcp tcp_fixture::start_active(kiwa::_tcp_Socket& s) {
  EXPECT_EQ(kiwa::tcp_open(&s, 0, TCP_PEER, TCP_PEER_PORT, nullptr), 1);
  our_port = s.own_port;
  return wait_for_syn();
}

sent_tcp tcp_fixture::wait_for_syn() {
  std::vector<sent_tcp> out;
  for (int i = 0; i < 5 && out.empty(); ++i) {
    advance(10);
    out = sent();
  }
  EXPECT_EQ(out.size(), 1u);
  // The empty record has ok false, which stops open_active at its first assertion.
  if (out.empty()) return {};
  EXPECT_EQ(out[0].flags, SYN);
  return out[0];
}

void tcp_fixture::open_active(kiwa::_tcp_Socket& s, uint16_t window, const bytes& syn_ack_options) {
  sent_tcp syn = start_active(s);
  ASSERT_TRUE(syn.ok);
  our_seq = syn.seq + 1;
  peer_ack = our_seq;
  peer_window = window;
  peer_sends(SYN | ACK, {}, [&](tcp_fields& sp) { sp.options = syn_ack_options; });
  ASSERT_EQ(s.state, kiwa::ESTAB);
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].flags, ACK);
}

void tcp_fixture::open_passive(kiwa::_tcp_Socket& s, const bytes& syn_options) {
  ASSERT_EQ(kiwa::tcp_listen(&s, TCP_SERVICE, 0, 0, nullptr, 0), 1);
  our_port = TCP_SERVICE;
  peer_sends(SYN, {}, [&](tcp_fields& sp) { sp.options = syn_options; });
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].flags, SYN | ACK);
  // Compared with the initial number, not with peer_seq, so this fits a peer that has sent nothing
  // before in the test.
  ASSERT_EQ(out[0].ack, TCP_PEER_ISN + 1);
  our_seq = out[0].seq + 1;
  peer_ack = our_seq;
  peer_sends(ACK);
  ASSERT_EQ(s.state, kiwa::ESTAB);
  EXPECT_TRUE(sent().empty());
}

bool tcp_linked(const kiwa::_tcp_Socket* s) {
  // Only addresses are compared; s is not dereferenced, so it may point to a record that is
  // already gone.
  for (const kiwa::_tcp_Socket* t = kiwa::tcp_socket_list; t;
       t = static_cast<const kiwa::_tcp_Socket*>(t->next))
    if (t == s) return true;
  return false;
}

bytes text(const char* s) { return bytes(s, s + std::strlen(s)); }

bytes pattern(size_t n, uint8_t seed) {
  bytes b(n);
  // 7 is odd, so the values repeat only after 256 bytes and shifted or lost data shows up;
  // pattern(3, 1) is 1, 8, 15.
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + seed);
  return b;
}

}  // namespace kiwa_test
