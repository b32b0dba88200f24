// TCP over IPv6 on the wire: records marked IPv6 take IPv6 segments only and
// IPv4 records IPv4 ones; what the input refuses; the resets that answer a
// segment no socket takes; a connection's segments, retransmissions and
// keep-alives over IPv6; the round-trip cache kept apart by family.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <tcp.h>

#include "core/hostid.h"
#include "diag/pcstat.h"
#include "link/pcsed.h"
#include "net/ip6_in.h"
#include "support/link_wire.h"
#include "support/tcp_peer.h"
#include "transport/pctcp.h"

namespace kiwa {
namespace {

using namespace kiwa_test;

const addr6 PEER6 = ip6("fe80::1");
const uint8_t OTHER_MAC[6] = {0x02, 0, 0, 0, 0, 0x07};
const uint8_t BCAST_MAC[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// What differs in the IPv6 packet around a segment.
struct packet6 {
  ip6_fields ip;
  const uint8_t* eth_dst = nullptr;   // null: our own MAC
  const uint8_t* eth_src = TCP_PEER_MAC;
  size_t padding = 0;                 // bytes of the frame behind the packet
};
using packet_change = std::function<void(packet6&)>;

class Tcp6 : public tcp_fixture {
 protected:
  void SetUp() override {
    tcp_fixture::SetUp();
    tcp_reset_timeout = 0;
    ASSERT_EQ(_ip6_init_link_local(), 1);
    std::memcpy(own6.data(), my_ip6_addr, 16);
    wire_sent();
  }

  // The peer's segment over IPv6, the packet around it changed as given.
  void deliver6(const tcp_fields& s, const bytes& data = {}, const packet_change& change = nullptr) {
    packet6 p;
    p.ip.src = PEER6;
    p.ip.dst = own6;
    p.ip.next = 6;
    p.ip.hops = 64;
    if (change) change(p);
    bytes pkt = ip6_packet(p.ip, tcp6_segment(p.ip.src, p.ip.dst, s, data));
    pkt.insert(pkt.end(), p.padding, 0xEE);
    wire_deliver(eth_frame(p.eth_dst ? p.eth_dst : _eth_own_mac, p.eth_src, 0x86DD, pkt));
    tcp_tick(nullptr);
  }
  void peer_sends6(uint8_t flags, const bytes& data = {}) {
    deliver6(segment(flags), data);
    peer_seq += uint32_t(data.size()) + ((flags & SYN) ? 1 : 0) + ((flags & FIN) ? 1 : 0);
  }
  std::vector<sent_tcp6> sent6() {
    std::vector<sent_tcp6> out;
    for (const bytes& f : wire_sent()) {
      sent_tcp6 t = parse_sent_tcp6(f);
      if (t.tcp.ok) out.push_back(t);
    }
    return out;
  }

  // A listener on the port, marked IPv6 as the BSD layer marks its own.
  void listen6(_tcp_Socket& s, uint16_t port = TCP_SERVICE) {
    ASSERT_EQ(tcp_listen(&s, port, 0, 0, nullptr, 0), 1);
    s.is_ip6 = 1;
  }
  // An IPv6 listener that took the peer's SYN and ACK.
  void open_passive6(_tcp_Socket& s) {
    listen6(s);
    our_port = TCP_SERVICE;
    peer_sends6(SYN);
    auto out = sent6();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].tcp.flags, SYN | ACK);
    our_seq = out[0].tcp.seq + 1;
    peer_ack = our_seq;
    peer_sends6(ACK);
    ASSERT_EQ(s.state, ESTAB);
    ASSERT_TRUE(sent6().empty());
  }

  addr6 own6{};
};

bool same6(const uint8_t* a, const addr6& b) { return std::memcmp(a, b.data(), 16) == 0; }

TEST_F(Tcp6, SegmentsReachOnlyRecordsOfTheirFamily) {
  struct row {
    const char* name;
    bool over_ip6;       // the SYN comes over IPv6, else IPv4
    uint16_t port;       // 80: an IPv4 listener only; 81: an IPv6 listener only
    uint8_t answer;      // the flags of what goes back, over the SYN's family
    bool v4_moves, v6_moves;
  } rows[] = {
      {"IPv6 SYN to a port with only an IPv4 listener", true, 80, RST | ACK, false, false},
      {"IPv4 SYN to a port with only an IPv6 listener", false, 81, RST | ACK, false, false},
      {"IPv6 SYN to the IPv6 listener", true, 81, SYN | ACK, false, true},
      {"IPv4 SYN to the IPv4 listener", false, 80, SYN | ACK, true, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    static _tcp_Socket v4, v6;
    ASSERT_EQ(tcp_listen(&v4, 80, 0, 0, nullptr, 0), 1);
    listen6(v6, 81);
    our_port = r.port;
    tcp_fields syn = segment(SYN);
    syn.options = opt_mss(1460);
    if (r.over_ip6) {
      deliver6(syn, {}, [](packet6& p) { p.eth_src = OTHER_MAC; });
    } else {
      deliver(syn);
    }
    std::vector<bytes> frames = wire_sent();
    ASSERT_EQ(frames.size(), 1u);
    uint8_t flags = 0;
    uint32_t ack = 0;
    if (r.over_ip6) {
      sent_tcp6 t = parse_sent_tcp6(frames[0]);
      ASSERT_TRUE(t.tcp.ok);
      EXPECT_TRUE(t.tcp.checksum_good);
      EXPECT_EQ(t.ip.src, own6);
      EXPECT_EQ(t.ip.dst, PEER6);
      EXPECT_EQ(0, std::memcmp(t.ip.eth_dst, OTHER_MAC, 6));
      EXPECT_EQ(t.tcp.sport, r.port);
      EXPECT_EQ(t.tcp.dport, TCP_PEER_PORT);
      if (t.tcp.flags & SYN) {
        EXPECT_EQ(t.tcp.mss, 1440);
      }
      flags = t.tcp.flags;
      ack = t.tcp.ack;
    } else {
      sent_tcp t = parse_sent_tcp(frames[0]);
      ASSERT_TRUE(t.ok);
      EXPECT_TRUE(t.checksum_good);
      EXPECT_EQ(t.ip.dst, TCP_PEER);
      if (t.flags & SYN) {
        EXPECT_EQ(t.mss, 1460);
      }
      flags = t.flags;
      ack = t.ack;
    }
    EXPECT_EQ(flags, r.answer);
    EXPECT_EQ(ack, TCP_PEER_ISN + 1);
    EXPECT_EQ(v4.state, r.v4_moves ? SYNREC : LISTEN);
    EXPECT_EQ(v6.state, r.v6_moves ? SYNREC : LISTEN);
    if (r.v6_moves) {
      // Bound to the sender: its address, port and the frame's hardware address.
      EXPECT_TRUE(same6(v6.peer_ip6, PEER6));
      EXPECT_TRUE(same6(v6.own_ip6, own6));
      EXPECT_EQ(v6.peer_port, TCP_PEER_PORT);
      EXPECT_EQ(0, std::memcmp(v6.peer_mac, OTHER_MAC, 6));
      EXPECT_EQ(v6.peer_ip, 0u);
    } else {
      EXPECT_TRUE(same6(v6.peer_ip6, addr6{}));
      EXPECT_EQ(v6.peer_port, 0);
    }
    if (!r.v4_moves) {
      EXPECT_EQ(v4.peer_ip, 0u);
    }
    TCP_ABORT(&v4);
    TCP_ABORT(&v6);
    wire_sent();
  }
}

TEST_F(Tcp6, SegmentsTheInputRefuses) {
  struct row {
    const char* name;
    tcp_change seg;
    packet_change pkt;
    std::function<void()> host;
    uint32_t badsum;
  } rows[] = {
      {"bad checksum", [](tcp_fields& s) { s.sum_delta = 1; }, nullptr, nullptr, 1},
      {"to another address on the link", nullptr,
       [](packet6& p) { p.ip.dst = ip6("fe80::2001:80ff:fe57:4199"); }, nullptr, 0},
      {"to a global address not ours", nullptr, [](packet6& p) { p.ip.dst = ip6("2001:db8:1::2"); },
       nullptr, 0},
      {"to the all-nodes group", nullptr, [](packet6& p) { p.ip.dst = ip6("ff02::1"); }, nullptr, 0},
      {"from a group", nullptr, [](packet6& p) { p.ip.src = ip6("ff02::1"); }, nullptr, 0},
      {"from ::", nullptr, [](packet6& p) { p.ip.src = addr6{}; }, nullptr, 0},
      {"a link broadcast", nullptr, [](packet6& p) { p.eth_dst = BCAST_MAC; }, nullptr, 0},
      {"to :: while the host has no address", nullptr, [](packet6& p) { p.ip.dst = addr6{}; },
       [] { set_my_ip6(ip6_addr_any); }, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    static _tcp_Socket v6;
    listen6(v6);
    our_port = TCP_SERVICE;
    tcp_counters = {};
    if (r.host) r.host();
    tcp_fields syn = segment(SYN);
    if (r.seg) r.seg(syn);
    deliver6(syn, {}, r.pkt);
    EXPECT_TRUE(wire_sent().empty());
    EXPECT_EQ(v6.state, LISTEN);
    EXPECT_EQ(v6.peer_port, 0);
    EXPECT_EQ(tcp_counters.rcvbadsum, r.badsum);
    set_my_ip6(own6.data());
    TCP_ABORT(&v6);
  }
}

TEST_F(Tcp6, SegmentsTheInputTakes) {
  const addr6 global = ip6("2001:db8:1::2");
  struct row {
    const char* name;
    packet_change pkt;
    const addr6* own;   // the host's address, null: the link-local one
  } rows[] = {
      {"plain", nullptr, nullptr},
      {"to a global own address", [&](packet6& p) { p.ip.dst = global; }, &global},
      // The sum covers the upper layer's bytes: neither the header before
      // it nor what the frame carries behind the packet.
      {"behind a hop-by-hop header", [](packet6& p) { p.ip.ext = {{0, bytes{1, 4, 0, 0, 0, 0}}}; },
       nullptr},
      {"with padding behind the packet", [](packet6& p) { p.padding = 6; }, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.own) set_my_ip6(r.own->data());
    static _tcp_Socket v6;
    listen6(v6);
    our_port = TCP_SERVICE;
    deliver6(segment(SYN), {}, r.pkt);
    auto out = sent6();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].tcp.flags, SYN | ACK);
    EXPECT_TRUE(out[0].tcp.checksum_good);
    EXPECT_EQ(out[0].ip.src, r.own ? *r.own : own6);
    EXPECT_EQ(v6.state, SYNREC);
    set_my_ip6(own6.data());
    TCP_ABORT(&v6);
    wire_sent();
  }
}

TEST_F(Tcp6, ResetsForSegmentsNoSocketTakes) {
  struct row {
    const char* name;
    uint8_t flags;
    uint32_t seq, ack;
    size_t data;
    bool hop_by_hop;
    bool answered;
    uint8_t rflags;
    uint32_t rseq, rack;
  } rows[] = {
      {"SYN", SYN, 1000, 0, 0, false, true, RST | ACK, 0, 1001},
      {"ACK", ACK, 1000, 777, 3, false, true, RST, 777, 0},
      {"FIN and data behind a hop-by-hop header", FIN | PSH, 1000, 0, 5, true, true, RST | ACK, 0, 1005},
      {"RST", RST | ACK, 1000, 777, 0, false, false, 0, 0, 0},
      {"no flags", 0, 1000, 0, 0, false, false, 0, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    our_port = 9999;
    tcp_fields s = segment(r.flags);
    s.seq = r.seq;
    s.ack = r.ack;
    deliver6(s, pattern(r.data), [&](packet6& p) {
      p.eth_src = OTHER_MAC;
      if (r.hop_by_hop) p.ip.ext = {{0, bytes{1, 4, 0, 0, 0, 0}}};
    });
    auto out = sent6();
    if (!r.answered) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    const sent_tcp6& t = out[0];
    EXPECT_EQ(0, std::memcmp(t.ip.eth_dst, OTHER_MAC, 6));
    EXPECT_EQ(t.ip.src, own6);
    EXPECT_EQ(t.ip.dst, PEER6);
    EXPECT_EQ(t.ip.next, 6);
    EXPECT_EQ(t.ip.hops, 255);
    ASSERT_EQ(t.ip.payload.size(), 20u);
    EXPECT_TRUE(t.tcp.checksum_good);
    EXPECT_EQ(t.tcp.sport, 9999);
    EXPECT_EQ(t.tcp.dport, TCP_PEER_PORT);
    EXPECT_EQ(t.tcp.flags, r.rflags);
    EXPECT_EQ(t.tcp.seq, r.rseq);
    EXPECT_EQ(t.tcp.ack, r.rack);
    EXPECT_EQ(t.tcp.window, 0);
    EXPECT_EQ(t.tcp.hlen, 20u);
  }
}

TEST_F(Tcp6, AConnectionRunsOverIpv6) {
  static _tcp_Socket s;
  open_passive6(s);

  // The peer's data is taken and acknowledged over IPv6.
  peer_sends6(ACK | PSH, text("hello"));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.rx_data), size_t(s.rx_len)), "hello");
  advance(300);
  auto acks = sent6();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].tcp.ack, peer_seq);

  // Ours goes in segments a frame holds behind the IPv6 header.
  peer_window = 16384;
  peer_sends6(ACK);
  bytes data = pattern(3000);
  s.cwindow = 4;
  ASSERT_EQ(tcp_write(&s, data.data(), int(data.size())), 3000);
  auto out = sent6();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].tcp.data.size(), 1440u);
  EXPECT_EQ(out[1].tcp.data.size(), 1440u);
  EXPECT_EQ(out[2].tcp.data.size(), 120u);
  for (const auto& t : out) {
    EXPECT_TRUE(t.tcp.checksum_good);
    EXPECT_EQ(t.ip.dst, PEER6);
    EXPECT_EQ(0, std::memcmp(t.ip.eth_dst, TCP_PEER_MAC, 6));
  }
  // Unacknowledged, it goes again over IPv6 from the oldest byte.
  advance(1500);
  auto again = sent6();
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again[0].tcp.seq, our_seq);
  EXPECT_EQ(again[0].tcp.data.size(), 1440u);
  peer_ack = our_seq + 3000;
  peer_sends6(ACK);
  EXPECT_EQ(s.tx_len, 0);
  sent6();

  // A keep-alive probe: one byte below the send edge.
  EXPECT_EQ(_tcp_keepalive(&s), 1);
  auto probe = sent6();
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0].tcp.seq, our_seq + 3000 - 1);

  // Closed in order: our FIN, the peer's FIN, its acknowledgement.
  _tcp_close(&s);
  auto fin = sent6();
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0].tcp.flags, FIN | ACK);
  peer_ack = our_seq + 3000 + 1;
  peer_sends6(FIN | ACK);
  auto last = sent6();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].tcp.flags, ACK);
  EXPECT_EQ(s.state, TIMEWT);
}

// A segment whose complement comes out 0 carries 0x0000: 0xFFFF is UDP's
// form, and analysers report it in a TCP header as a wrong checksum.
TEST_F(Tcp6, ASumWhoseComplementIsZeroIsSentAsZero) {
  static _tcp_Socket s;
  open_passive6(s);
  peer_window = 16384;
  peer_sends6(ACK);
  const bytes first = {0, 0};
  ASSERT_EQ(tcp_write(&s, first.data(), 2), 2);
  std::vector<bytes> frames = wire_sent();
  ASSERT_EQ(frames.size(), 1u);
  // The next segment is this one two bytes on; its last word is chosen so
  // that the whole sum is 0xFFFF.
  constexpr size_t ip_at = 14, tcp_at = ip_at + 40;
  bytes next(frames[0].begin() + tcp_at, frames[0].end());
  ASSERT_EQ(next.size(), 22u);
  put_be32(&next[4], get_be32(&next[4]) + 2);
  next[16] = next[17] = 0;
  const uint16_t word = uint16_t(~kiwa_test::pseudo6_sum(&frames[0][ip_at + 8], &frames[0][ip_at + 24], 6,
                                                         next.data(), next.size()));
  const bytes second = {uint8_t(word >> 8), uint8_t(word)};
  // Acknowledged, so the next write goes at once.
  peer_ack = our_seq + 2;
  peer_sends6(ACK);
  ASSERT_TRUE(wire_sent().empty());
  ASSERT_EQ(tcp_write(&s, second.data(), 2), 2);
  frames = wire_sent();
  ASSERT_EQ(frames.size(), 1u);
  sent_tcp6 t = parse_sent_tcp6(frames[0]);
  ASSERT_TRUE(t.tcp.ok);
  EXPECT_EQ(t.tcp.data, second);
  EXPECT_EQ(get_be16(&frames[0][tcp_at + 16]), 0u);
  EXPECT_TRUE(t.tcp.checksum_good);
}

TEST_F(Tcp6, ARecordNamingNoOwnAddressHasTheHosts) {
  static _tcp_Socket s;
  open_passive6(s);
  std::memset(s.own_ip6, 0, sizeof s.own_ip6);
  peer_sends6(ACK | PSH, text("hi"));
  EXPECT_EQ(s.rx_len, 2);
  advance(300);
  auto out = sent6();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ip.src, own6);
  EXPECT_EQ(out[0].tcp.ack, peer_seq);
  EXPECT_TRUE(out[0].tcp.checksum_good);
}

TEST_F(Tcp6, RoundTripCacheKeepsTheFamiliesApart) {
  // fe80::1 and 10.0.0.1 fall on the same row.
  static _tcp_Socket v6, v4, v6b;
  v6.is_ip6 = 1;
  std::memcpy(v6.peer_ip6, PEER6.data(), 16);
  v4.peer_ip = TCP_PEER;
  v6b.is_ip6 = 1;
  std::memcpy(v6b.peer_ip6, ip6("fe80::2:1").data(), 16);

  tcp_rtt_add(&v6, 300, 1500);
  uint32_t rto = 0;
  EXPECT_EQ(tcp_rtt_get(&v6, &rto, nullptr), 1);
  EXPECT_EQ(rto, 300u);
  EXPECT_EQ(tcp_rtt_get(&v4, &rto, nullptr), 0);
  EXPECT_EQ(tcp_rtt_get(&v6b, &rto, nullptr), 0);
  // The row is the IPv6 peer's: neither the IPv4 peer nor another IPv6 one takes it.
  tcp_rtt_add(&v4, 900, 1500);
  tcp_rtt_add(&v6b, 700, 1500);
  EXPECT_EQ(tcp_rtt_get(&v4, &rto, nullptr), 0);
  EXPECT_EQ(tcp_rtt_get(&v6, &rto, nullptr), 1);
  EXPECT_EQ(rto, 300u);
  tcp_rtt_clear(&v4);
  EXPECT_EQ(tcp_rtt_get(&v6, &rto, nullptr), 1);
  tcp_rtt_clear(&v6);
  EXPECT_EQ(tcp_rtt_get(&v6, &rto, nullptr), 0);
  tcp_rtt_add(&v4, 900, 1500);
  EXPECT_EQ(tcp_rtt_get(&v4, &rto, nullptr), 1);
  EXPECT_EQ(rto, 900u);
  EXPECT_EQ(tcp_rtt_get(&v6, &rto, nullptr), 0);
}

}  // namespace
}  // namespace kiwa
