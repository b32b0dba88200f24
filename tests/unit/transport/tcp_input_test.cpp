// Checks of received segments, the receive buffer with its out-of-order
// range, the peer's window, and ICMP errors about our segments.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <tcp.h>

#include "diag/pcstat.h"
#include "link/asmpkt.h"
#include "link/pcsed.h"
#include "platform/backend_wire.h"
#include "net/ip4_in.h"
#include "support/link_wire.h"
#include "support/tcp_peer.h"
#include "transport/pcbuf.h"
#include "transport/pctcp.h"

namespace kiwa {
namespace {

using namespace kiwa_test;

// Feeds hand-built TCP segments and ICMP errors to the stack and checks what it kept, what it
// counted and what it answered. A test opens a connection through the fixture, passes segments in
// with peer_sends or deliver, lets time pass where an answer may be delayed, and takes the replies
// with sent(). The fixture's peer_seq ties these steps together: peer_sends moves it past the data
// it sent even when the stack drops them, so tests that send out of order or repeat a range
// correct it themselves. The ICMP tests quote one of our own segments back, mostly straight into
// _tcp_cancel and once as a full frame.
class TcpInput : public tcp_fixture {
 protected:
  // Built from pointer and length, so zero bytes in the data do not end the string early.
  std::string waiting(const _tcp_Socket& s) {
    return std::string(reinterpret_cast<const char*>(s.rx_data), size_t(s.rx_len));
  }
};

// The change is applied to a good segment before it is built. The counter is a pointer to member,
// so a row can name the field of tcp_counters that has to rise.
struct damaged_segment {
  const char* name;
  tcp_change change;
  uint32_t tcp_stats::*counter;
};

TEST_F(TcpInput, DamagedSegmentsAreCountedAndDropped) {
  // An offset of 4 words is 16 bytes, less than the 20-byte fixed header; 15 words is 60 bytes,
  // while header and data make 28. The option {2, 8} claims 8 bytes with 2 left, a length of 0
  // would never move a parser forward, and a final 8 has no room for its length byte.
  const damaged_segment cases[] = {
      {"bad checksum", [](tcp_fields& s) { s.sum_delta = 1; }, &tcp_stats::rcvbadsum},
      {"data offset below 5", [](tcp_fields& s) { s.offset_words = 4; }, &tcp_stats::rcvbadoff},
      {"data offset past the segment", [](tcp_fields& s) { s.offset_words = 15; }, &tcp_stats::rcvbadoff},
      {"option past the header", [](tcp_fields& s) { s.options = {1, 1, 2, 8}; }, &tcp_stats::rcvbadoff},
      {"option of length 0", [](tcp_fields& s) { s.options = {8, 0, 1, 1}; }, &tcp_stats::rcvbadoff},
      {"option without its length", [](tcp_fields& s) { s.options = {1, 1, 1, 8}; }, &tcp_stats::rcvbadoff},
  };
  // One connection serves all the cases, so a bad segment that changed its state would also upset
  // the cases after it.
  _tcp_Socket s;
  open_active(s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting starts afresh for each case, since several rows expect the same counter to read
    // exactly 1.
    tcp_counters = {};
    tcp_fields sp = segment(ACK | PSH);
    c.change(sp);
    deliver(sp, text("12345678"));
    EXPECT_EQ(tcp_counters.*c.counter, 1u);
    EXPECT_EQ(s.rx_len, 0);
    // The peer's SYN took one sequence number. Had the 8 data bytes been accepted, this would be
    // TCP_PEER_ISN + 9.
    EXPECT_EQ(s.rcv_nxt, TCP_PEER_ISN + 1);
    EXPECT_EQ(s.state, ESTAB);
    EXPECT_TRUE(sent().empty());
  }
}

TEST_F(TcpInput, InOrderDataIsTakenAndAcknowledged) {
  _tcp_Socket s;
  open_active(s);
  peer_sends(ACK | PSH, text("hello"));
  EXPECT_EQ(waiting(s), "hello");
  // One for the SYN and five for the data.
  EXPECT_EQ(s.rcv_nxt, TCP_PEER_ISN + 6);
  EXPECT_TRUE(s.local_flags & SOCK_LF_PSH_RECEIVED);
  // The acknowledgement of in-order data may be held back, so time has to pass before it can be
  // expected.
  advance(300);
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, TCP_PEER_ISN + 6);
  // The window shrinks by what the application has not read: 2048 - 5 = 2043.
  EXPECT_EQ(out[0].window, 2048 - 5);
  EXPECT_EQ(tcp_counters.rcvpack, 1u);
  EXPECT_EQ(tcp_counters.rcvbyte, 5u);
}

TEST_F(TcpInput, SegmentsAfterAGapWaitAndJoinWhenTheGapFills) {
  _tcp_Socket s;
  open_active(s);
  // Fixed here because peer_sends moves peer_seq with each piece; offsets must count from the
  // first missing byte.
  uint32_t base = peer_seq;
  auto piece = [&](uint32_t off, const char* t) {
    peer_sends(ACK, text(t), [&](tcp_fields& sp) { sp.seq = base + off; });
  };
  piece(3, "def");
  piece(6, "ghi");
  EXPECT_EQ(s.rx_len, 0);
  EXPECT_EQ(s.ooo_start, base + 3);
  // The end is exclusive: "def" covers 3 to 5 and "ghi" 6 to 8, so the range runs from 3 up to 9.
  EXPECT_EQ(s.ooo_end, base + 9);
  auto dup = sent();
  // No time has passed, so these went out at once, one for each segment after the gap, still
  // asking for base.
  ASSERT_EQ(dup.size(), 2u);
  EXPECT_EQ(dup[1].ack, base);
  piece(0, "abc");
  EXPECT_EQ(waiting(s), "abcdefghi");
  EXPECT_EQ(s.rcv_nxt, base + 9);
  // Equal ends mean that no out-of-order data is held.
  EXPECT_EQ(s.ooo_start, s.ooo_end);
  advance(300);
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, base + 9);
}

TEST_F(TcpInput, OutOfOrderDataPrependsAndAppendsToItsRange) {
  _tcp_Socket s;
  open_active(s);
  uint32_t base = peer_seq;
  auto piece = [&](uint32_t off, const char* t) {
    peer_sends(ACK, text(t), [&](tcp_fields& sp) { sp.seq = base + off; });
  };
  // Offsets 4 and 5 are held first. "CDE" covers 2 to 4 and stretches the range to 2..6, then
  // "FGH" covers 5 to 7 and stretches it to 2..8. The shared bytes agree, so either copy may be
  // kept.
  piece(4, "EF");
  piece(2, "CDE");    // the first two bytes go before the range
  piece(5, "FGH");    // the last two go after it
  EXPECT_EQ(s.ooo_start, base + 2);
  EXPECT_EQ(s.ooo_end, base + 8);
  piece(0, "AB");
  EXPECT_EQ(waiting(s), "ABCDEFGH");
}

TEST_F(TcpInput, DataBeyondTheWindowIsDropped) {
  _tcp_Socket s;
  open_active(s);
  // Starts inside the 2048-byte window but ends at offset 4100. The part that would fit is not
  // kept either.
  peer_sends(ACK, pattern(4000), [](tcp_fields& sp) { sp.seq += 100; });
  EXPECT_EQ(s.rx_len, 0);
  EXPECT_EQ(s.ooo_start, s.ooo_end);
  // peer_seq has moved on by 4000, so this puts the segment exactly at rcv_nxt. It is 2049 bytes
  // long, one more than the window.
  peer_sends(ACK, pattern(2049), [](tcp_fields& sp) { sp.seq -= 4000; });
  EXPECT_EQ(s.rx_len, 0);
}

// Half the sequence space away is neither before nor after the window in
// any sense the window test can use: the segment is dropped, with or
// without a SYN that counts one more.
TEST_F(TcpInput, SegmentsHalfTheSequenceSpaceAwayAreDropped) {
  _tcp_Socket s;
  open_active(s);
  for (uint8_t flags : {uint8_t(ACK | PSH), uint8_t(ACK | SYN)}) {
    SCOPED_TRACE(int(flags));
    // Adding 2^31 and subtracting it give the same 32-bit number, so the sign of the difference
    // cannot tell which side of the window it lies on.
    peer_sends(flags, pattern(100), [](tcp_fields& sp) { sp.seq += 0x80000000u; });
    EXPECT_EQ(s.rx_len, 0);
    EXPECT_EQ(s.ooo_start, s.ooo_end);
    EXPECT_EQ(s.rcv_nxt, TCP_PEER_ISN + 1);
  }
}

// A segment whose source names no single host opens nothing and draws no
// reset (RFC 1122, 3.2.1.3).
TEST_F(TcpInput, SegmentsFromNoSingleHostAreIgnored) {
  _tcp_Socket listener;
  ASSERT_EQ(tcp_listen(&listener, TCP_SERVICE, 0, 0, nullptr, 0), 1);
  for (uint32_t src : {ip4(10, 0, 0, 255), ip4(255, 255, 255, 255), uint32_t(0)}) {
    SCOPED_TRACE(src);
    // A port with a listener and one without: the first could wrongly open a connection, the
    // second could wrongly send a reset.
    for (uint16_t port : {TCP_SERVICE, uint16_t(9999)}) {
      tcp_fields sp = segment(SYN);
      sp.src = src;
      sp.dport = port;
      deliver(sp);
      EXPECT_TRUE(sent().empty());
      EXPECT_EQ(listener.state, LISTEN);
    }
  }
  // The counter-check: the same SYN with the fixture's usual source does draw a reset, so the
  // silence above was due to the source addresses.
  tcp_fields sp = segment(SYN);
  sp.dport = 9999;
  deliver(sp);
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].flags & RST);
}

TEST_F(TcpInput, DataWithAnUpcallIsHandedOverAndOnlyWhatItTookIsAcknowledged) {
  _tcp_Socket s;
  open_active(s);
  // Static because a lambda assigned to a plain function pointer cannot capture a local.
  static std::string got;
  got.clear();
  s.data_upcall = [](sock_header*, const uint8_t* d, int len, const void*, const void*) {
    got.append(reinterpret_cast<const char*>(d), size_t(len));
    // The return value tells the stack how many bytes were taken; here it is the whole piece, so
    // rcv_nxt moves past it.
    return len;
  };
  peer_sends(ACK | PSH, text("abc"));
  peer_sends(ACK, text("xyz"), [](tcp_fields& sp) { sp.seq += 10; });   // after a gap: not kept
  // peer_sends counted the three bytes of "xyz", so step back to make "def" follow "abc" directly.
  peer_seq -= 3;
  peer_sends(ACK | PSH, text("def"));
  EXPECT_EQ(got, "abcdef");
  EXPECT_EQ(s.rx_len, 0);
  EXPECT_EQ(s.ooo_start, s.ooo_end);
  EXPECT_EQ(s.rcv_nxt, TCP_PEER_ISN + 7);
}

TEST_F(TcpInput, ALargerPeerWindowGrowsTheTransmitBufferOnce) {
  _tcp_Socket s;
  open_active(s, 8760);
  EXPECT_NE(s.tx_data, s.tx_buf);
  // The limit is one below the peer's window of 8760, and the free room one below the limit.
  EXPECT_EQ(s.max_tx_data, 8759);
  EXPECT_EQ(sock_tx_left(&s), 8758u);
  // Remembered to show that the later window of 20000 does not replace the buffer a second time.
  uint8_t* grown = s.tx_data;
  peer_window = 20000;
  peer_sends(ACK);
  EXPECT_EQ(s.tx_data, grown);
  tcp_check_buffers(&s);
  TCP_ABORT(&s);
  EXPECT_EQ(s.tx_data, nullptr);
}

TEST_F(TcpInput, TheBuiltInTransmitBufferStaysForSmallWindows) {
  _tcp_Socket s;
  open_active(s, 1000);
  EXPECT_EQ(s.tx_data, s.tx_buf);
  EXPECT_EQ(sock_tx_left(&s), 2047u);
}

TEST_F(TcpInput, AZeroWindowAdvertisedGetsAWindowUpdateOnceTheApplicationReads) {
  _tcp_Socket s;
  open_active(s);
  // 1460 + 588 = 2048 fills the receive buffer exactly, which brings the announced window to 0.
  peer_sends(ACK, pattern(1460));
  peer_sends(ACK | PSH, pattern(588));
  advance(300);
  auto out = sent();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().window, 0);
  // The flag records that the peer was told 0 and is owed an update; without one it could wait
  // although there is room again.
  EXPECT_TRUE(s.local_flags & SOCK_LF_WIN_UPDATE);
  uint8_t buf[3000];
  EXPECT_EQ(sock_fastread(&s, buf, sizeof buf), 2048);
  advance(20);
  out = sent();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().window, 2048);
  EXPECT_FALSE(s.local_flags & SOCK_LF_WIN_UPDATE);
  EXPECT_EQ(tcp_counters.sndwinup, 1u);
}

// A peer may send a whole window at once, and the card hands every frame of it
// to the receive ring before the stack takes one out: with the largest buffer
// the window announced is still one the ring holds, so nothing of it is lost.
TEST_F(TcpInput, AWholeWindowSentAtOnceFitsTheReceiveRing) {
  static uint8_t area[0xFFFE];
  _tcp_Socket s;
  open_active(s);
  ASSERT_GT(sock_set_rx_buffer(&s, area, sizeof area), 60000);
  // One byte makes the stack acknowledge, and that segment shows the window announced with the new
  // buffer.
  peer_sends(ACK | PSH, text("x"));
  advance(300);
  auto out = sent();
  ASSERT_FALSE(out.empty());
  const uint32_t window = out.back().window;
  // Makes sure the burst is more than 30 full segments, so that it really loads the ring.
  EXPECT_GT(window, 30 * s.max_seg);
  const uint32_t dropped = pkt_dropped();
  const bytes all = pattern(window);
  for (uint32_t at = 0; at < window; at += s.max_seg) {
    tcp_fields sp = segment(ACK);
    // segment() leaves peer_seq alone, so the offset into the burst is added here.
    sp.seq = peer_seq + at;
    const uint32_t n = window - at < s.max_seg ? window - at : s.max_seg;
    const bytes f = eth_frame(_eth_own_mac, TCP_PEER_MAC, 0x0800,
                              tcp_datagram(sp, bytes(all.begin() + at, all.begin() + at + n)));
    emu::wire_inject(f.data(), f.size());
  }
  tcp_tick(nullptr);
  tcp_tick(nullptr);
  EXPECT_EQ(pkt_dropped(), dropped);
  // The extra byte is the "x" sent earlier, which has not been read.
  EXPECT_EQ(s.rx_len, int(window) + 1);
  EXPECT_EQ(s.rcv_nxt, peer_seq + window);
}

// --- ICMP errors ----------------------------------------------------------------

class TcpIcmp : public tcp_fixture {
 protected:
  // The ICMP handler's call for an error quoting our segment with seq.
  void icmp_about(_tcp_Socket& s, uint8_t type, uint8_t code, uint32_t seq, const void* arg = nullptr,
                  const char* msg = "ICMP trouble") {
    // Addresses and ports are those of a segment we sent, since an ICMP error quotes the datagram
    // that caused it.
    tcp_fields ours;
    ours.src = TCP_OWN;
    ours.dst = TCP_PEER;
    ours.sport = s.own_port;
    ours.dport = TCP_PEER_PORT;
    ours.seq = seq;
    bytes q = tcp_datagram(ours, {});
    _tcp_cancel(bounded_reader(q.data(), q.size()), type, code, msg, arg);
  }
};

// An mtu of 0 stands for a router that did not say; before and after are the socket's max_seg
// around the error.
struct mtu_case {
  uint16_t mtu;
  uint32_t before, after;
};

TEST_F(TcpIcmp, FragmentationNeededLowersTheSegmentSize) {
  // 1006 less 40 bytes of headers is 966. With 0 the size drops from 1460 to 1440. 500 would give
  // 460, but 536 is the floor, which also holds when the size is already there. 9000 must not
  // raise it.
  const mtu_case cases[] = {
      {1006, 1460, 966},
      {0, 1460, 1440},
      {500, 1460, 536},
      {0, 536, 536},
      {9000, 1460, 1460},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mtu);
    _tcp_Socket s;
    peer_seq = TCP_PEER_ISN;
    open_active(s);
    s.max_seg = c.before;
    // Puts data in flight, so that snd_una names a segment still waiting for its acknowledgement.
    ASSERT_EQ(sock_fastwrite(&s, pattern(10).data(), 10), 10);
    icmp_about(s, 3, 4, s.snd_una, &c.mtu);
    EXPECT_EQ(s.max_seg, c.after);
    TCP_ABORT(&s);
    // Discards the traffic of this pass so that the next starts with nothing collected.
    sent();
  }
}

struct icmp_case {
  const char* name;
  uint8_t type, code;
  bool in_flight;        // the quoted segment is one not yet acknowledged
  tcp_state state;       // SYNSENT or ESTAB
  int errors;            // how many arrive
  bool aborted;
  bool slowed;
};

TEST_F(TcpIcmp, ErrorsActOnlyOnSegmentsInFlightAndSoftOnesSpareEstablishedConnections) {
  const icmp_case cases[] = {
      {"source quench", 4, 0, true, ESTAB, 1, false, false},
      {"host unreachable, old segment", 3, 1, false, ESTAB, 2, false, false},
      {"host unreachable twice, established", 3, 1, true, ESTAB, 2, false, true},
      {"net unreachable twice, established", 3, 0, true, ESTAB, 2, false, true},
      {"time exceeded twice, established", 11, 0, true, ESTAB, 2, false, true},
      {"host unreachable once, opening", 3, 1, true, SYNSENT, 1, false, true},
      {"host unreachable twice, opening", 3, 1, true, SYNSENT, 2, true, true},
      {"port unreachable twice, established", 3, 3, true, ESTAB, 2, true, true},
      {"parameter problem", 12, 0, true, ESTAB, 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    _tcp_Socket s;
    peer_seq = TCP_PEER_ISN;
    if (c.state == ESTAB) {
      open_active(s);
      ASSERT_EQ(sock_fastwrite(&s, pattern(10).data(), 10), 10);
    } else {
      // Without an answer from the peer the socket stays in SYNSENT, with its SYN as the segment
      // in flight.
      ASSERT_EQ(tcp_open(&s, 0, TCP_PEER, TCP_PEER_PORT, nullptr), 1);
      advance(10);
    }
    sent();
    // Known starting values, so that slowing shows as cwindow falling from 4 to 1 and rto rising
    // from 100 to at least 400.
    tcp_set_rto(&s, 100);
    s.cwindow = 4;
    // 100 before snd_una lies in what the peer has already acknowledged, so such an error is out
    // of date.
    uint32_t seq = c.in_flight ? s.snd_una : s.snd_una - 100;
    for (int i = 0; i < c.errors; ++i) icmp_about(s, c.type, c.code, seq);
    EXPECT_EQ(s.proto_kind == 0, c.aborted);
    if (c.aborted) {
      EXPECT_STREQ(s.err_text, "ICMP trouble");
    }
    // The untouched values are compared just where the connection lives on; for a row that aborts
    // without slowing, neither is looked at.
    if (c.slowed) {
      EXPECT_EQ(s.cwindow, 1);
      EXPECT_GE(s.rto, 400u);
    } else if (!c.aborted) {
      EXPECT_EQ(s.cwindow, 4);
      EXPECT_EQ(s.rto, 100u);
    }
    if (!c.aborted) TCP_ABORT(&s);
    sent();
  }
}

TEST_F(TcpIcmp, ErrorsReachTheSocketsCallback) {
  _tcp_Socket s;
  open_active(s);
  ASSERT_EQ(sock_fastwrite(&s, pattern(10).data(), 10), 10);
  static int calls;
  calls = 0;
  s.icmp_notify = [](sock_header*, uint8_t type, uint8_t code) {
    EXPECT_EQ(type, 3);
    EXPECT_EQ(code, 1);
    ++calls;
  };
  icmp_about(s, 3, 1, s.snd_una);
  EXPECT_EQ(calls, 1);
}

TEST_F(TcpIcmp, AnErrorThroughTheIcmpHandlerReachesTheConnection) {
  _tcp_Socket s;
  open_active(s);
  ASSERT_EQ(sock_fastwrite(&s, pattern(10).data(), 10), 10);
  sent();
  tcp_fields ours;
  ours.src = TCP_OWN;
  ours.dst = TCP_PEER;
  ours.sport = s.own_port;
  ours.dport = TCP_PEER_PORT;
  ours.seq = s.snd_una;
  bytes quoted = tcp_datagram(ours, {});
  // 20 bytes of IP header and 20 of TCP header, enough to hold the ports and the sequence number
  // that find the connection.
  quoted.resize(40);
  // The four bytes before the quote are the second word of the ICMP header, whose low half carries
  // the MTU.
  bytes rest(4 + quoted.size());
  rest[2] = 0x03;   // next-hop MTU 1006
  rest[3] = 0xEE;
  std::memcpy(&rest[4], quoted.data(), quoted.size());
  ip4_fields ip;
  // The error comes from a third host, so the connection must be found from the quoted segment,
  // not from the sender of the error.
  ip.src = ip4(10, 0, 0, 1);
  ip.dst = TCP_OWN;
  ip.proto = 1;
  wire_deliver(eth_frame(_eth_own_mac, TCP_PEER_MAC, 0x0800, ip4_datagram(ip, icmp_message(3, 4, rest))));
  tcp_tick(nullptr);
  EXPECT_EQ(s.max_seg, 966u);
}

}  // namespace
}  // namespace kiwa
