// What a peer that lies about its acknowledgements, or a host that cannot
// see the connection and guesses its numbers, can do to it: nothing taken
// from such a segment, the connection's own numbers never leave what was
// really sent, and each such segment answered at most with an ACK.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <tcp.h>

#include "diag/pcstat.h"
#include "support/link_wire.h"
#include "support/tcp_peer.h"
#include "transport/pctcp.h"
#include "transport/ports.h"

namespace kiwa {
namespace {

using namespace kiwa_test;

class TcpBlind : public tcp_fixture {
 protected:
  // Every segment the stack sent lies inside what it queued: from the oldest
  // unacknowledged number on, with exactly the queued bytes at their places.
  void expect_sound(const std::vector<sent_tcp>& out, uint32_t base, const bytes& queued) {
    for (const auto& seg : out) {
      int32_t at = int32_t(seg.seq - base);
      EXPECT_GE(at, 0) << "a segment starts before the first byte queued";
      if (at < 0) continue;
      ASSERT_LE(size_t(at) + seg.data.size(), queued.size());
      EXPECT_TRUE(std::equal(seg.data.begin(), seg.data.end(), queued.begin() + at));
    }
  }
  // An open connection with 32 bytes sent, then the peer's FIN that closes
  // its window and acknowledges `ack_offset` from the first byte sent.
  uint32_t sent_32_then_fin(_tcp_Socket& s, const bytes& queued, int64_t ack_offset) {
    open_active(s);
    EXPECT_EQ(sock_fastwrite(&s, queued.data(), 32), 32);
    sent();
    uint32_t base = s.snd_una;
    peer_window = 0;
    peer_ack = base + uint32_t(ack_offset);
    peer_sends(FIN | ACK);
    return base;
  }
  // The one acknowledgement that answered a segment which was not taken.
  void expect_one_ack(const _tcp_Socket& s) {
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags & (ACK | SYN | RST | FIN), ACK);
    EXPECT_EQ(out[0].ack, s.rcv_nxt);
    EXPECT_TRUE(out[0].data.empty());
  }
};

struct rst_case {
  const char* name;
  int32_t seq_offset;   // from rcv_nxt; INT32_MIN: at the window's edge
  bool ends;
  bool challenged;
};

TEST_F(TcpBlind, OnlyAResetAtTheNextNumberEndsTheConnectionOneInTheWindowIsChallenged) {
  constexpr int32_t EDGE = INT32_MIN;
  const rst_case cases[] = {
      {"at rcv_nxt", 0, true, false},
      {"one past rcv_nxt", 1, false, true},
      {"inside the window", 1000, false, true},
      {"the last number of the window", EDGE + 1, false, true},
      {"at the window's edge", EDGE, false, false},
      {"beyond the window", 70000, false, false},
      {"behind rcv_nxt", -1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    _tcp_Socket s;
    peer_seq = TCP_PEER_ISN;
    open_active(s);
    uint16_t port = s.own_port;
    uint32_t window = s.adv_window;
    ASSERT_GT(window, 1u);
    int32_t off = c.seq_offset == EDGE ? int32_t(window)
                  : c.seq_offset == EDGE + 1 ? int32_t(window) - 1
                                             : c.seq_offset;
    peer_sends(RST | ACK, {}, [&](tcp_fields& sp) { sp.seq = s.rcv_nxt + uint32_t(off); });
    EXPECT_EQ(tcp_linked(&s), !c.ends);
    if (c.ends) {
      EXPECT_STREQ(s.err_text, "Remote reset connection");
      EXPECT_EQ(s.proto_kind, 0);
      EXPECT_EQ(localport_in_use(port, 1), 0);
      EXPECT_TRUE(sent().empty());
      continue;
    }
    EXPECT_EQ(s.state, ESTAB);
    if (c.challenged)
      expect_one_ack(s);
    else
      EXPECT_TRUE(sent().empty());
    // The connection goes on as before.
    peer_sends(ACK | PSH, text("still here"));
    EXPECT_EQ(s.rx_len, 10);
    TCP_ABORT(&s);
    sent();
  }
}

TEST_F(TcpBlind, ASynOnASynchronizedConnectionDrawsAnAckAndChangesNothing) {
  const tcp_state states[] = {ESTAB, FINWT1, FINWT2, LASTACK, CLOSING, TIMEWT};
  for (tcp_state st : states) {
    for (uint8_t flags : {uint8_t(SYN), uint8_t(SYN | ACK)}) {
      SCOPED_TRACE(std::string(tcp_state_name(st)) + ((flags & ACK) ? " SYN-ACK" : " SYN"));
      _tcp_Socket s;
      peer_seq = TCP_PEER_ISN;
      open_active(s);
      uint32_t fin = 0;
      if (st == FINWT1 || st == FINWT2 || st == CLOSING || st == TIMEWT) {
        _tcp_close(&s);
        fin = our_next();
      }
      if (st == FINWT2 || st == TIMEWT) {
        peer_ack = fin + 1;
        peer_sends(ACK);
      }
      if (st != ESTAB && st != FINWT1 && st != FINWT2) peer_sends(FIN | ACK);
      ASSERT_STREQ(tcp_state_name(s.state), tcp_state_name(st));
      sent();
      uint32_t rcv_nxt = s.rcv_nxt, snd_una = s.snd_una;
      peer_sends(flags, text("abc"), [&](tcp_fields& sp) { sp.seq = rcv_nxt + 500; });
      EXPECT_STREQ(tcp_state_name(s.state), tcp_state_name(st));
      EXPECT_EQ(s.rcv_nxt, rcv_nxt);
      EXPECT_EQ(s.snd_una, snd_una);
      EXPECT_EQ(s.rx_len, 0);
      expect_one_ack(s);
      TCP_ABORT(&s);
      sent();
      advance(200);
    }
  }
}

struct ack_case {
  const char* name;
  int64_t ack_offset;   // from the first number not yet acknowledged
  bool taken;
};

TEST_F(TcpBlind, DataWithAnAcknowledgementOfWhatWasNeverSentIsDroppedAndAnswered) {
  const ack_case cases[] = {
      {"what was sent", 32, true},
      {"nothing new", 0, true},
      {"an older number", -1000, true},
      {"one beyond what was sent", 33, false},
      {"4096 beyond", 32 + 4096, false},
      {"a billion ahead", 1000000000, false},
      {"a billion behind", -1000000000, false},
      {"three billion ahead", 3000000000LL, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    _tcp_Socket s;
    peer_seq = TCP_PEER_ISN;
    open_active(s);
    ASSERT_EQ(sock_fastwrite(&s, pattern(32).data(), 32), 32);
    sent();
    uint32_t snd_una = s.snd_una;
    tcp_counters = {};
    peer_sends(ACK | PSH, pattern(200, 9),
               [&](tcp_fields& sp) { sp.ack = snd_una + uint32_t(c.ack_offset); });
    EXPECT_EQ(s.state, ESTAB);
    if (c.taken) {
      EXPECT_EQ(s.rx_len, 200);
    } else {
      EXPECT_EQ(s.rx_len, 0);
      EXPECT_EQ(s.rcv_nxt, TCP_PEER_ISN + 1);
      EXPECT_EQ(s.snd_una, snd_una);
      EXPECT_EQ(s.tx_len, 32);
      EXPECT_EQ(tcp_counters.persistdrop, 1u);
      expect_one_ack(s);
      // The sender's own bytes are taken when they come.
      peer_seq = TCP_PEER_ISN + 1;
      peer_sends(ACK | PSH, text("the real bytes"), [&](tcp_fields& sp) { sp.ack = snd_una; });
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.rx_data), size_t(s.rx_len)),
                "the real bytes");
    }
    TCP_ABORT(&s);
    sent();
  }
}

TEST_F(TcpBlind, AFinWithAnAcknowledgementFarBeyondWhatWasSentIsNotTaken) {
  _tcp_Socket s;
  bytes queued = pattern(32);
  uint32_t base = sent_32_then_fin(s, queued, 32 + 4096);
  EXPECT_EQ(s.state, ESTAB);
  EXPECT_FALSE(s.local_flags & SOCK_LF_FIN_RECEIVED);
  expect_one_ack(s);
  peer_window = 8192;
  peer_ack = base + 32;
  peer_seq = TCP_PEER_ISN + 1;
  peer_sends(ACK);
  EXPECT_EQ(s.tx_len, 0);
  EXPECT_EQ(s.unacked, 0);
  ASSERT_EQ(sock_fastwrite(&s, queued.data(), 32), 32);
  auto out = sent();
  ASSERT_FALSE(out.empty());
  expect_sound(out, base + 32, queued);
}

TEST_F(TcpBlind, AnAcknowledgementAfterTheSenderWentBackNeverMakesItSendFromBeforeItsQueue) {
  // The peer's FIN carries an old acknowledgement and closes its window: the
  // stack starts over from the oldest byte but sends nothing; a later ACK of
  // the 32 bytes sent before leaves nothing outstanding.
  _tcp_Socket s;
  uint32_t base = sent_32_then_fin(s, pattern(32), -1);
  ASSERT_EQ(s.state, LASTACK);
  sent();
  peer_window = 8192;
  peer_ack = base + 32;
  peer_sends(ACK);
  EXPECT_EQ(s.unacked, 0);
  EXPECT_EQ(s.tx_len, 0);
  advance(3000);
  auto out = sent();
  ASSERT_FALSE(out.empty());
  for (const auto& seg : out) {
    EXPECT_EQ(seg.seq, base + 32);
    EXPECT_TRUE(seg.data.empty());
  }
  EXPECT_TRUE(out.back().flags & FIN);
  peer_ack = base + 33;
  peer_sends(ACK);
  EXPECT_EQ(s.state, CLOSED);
}

TEST_F(TcpBlind, AnAcknowledgementCountsOnlyTheProbeThatWasSentIntoAClosedWindow) {
  _tcp_Socket s;
  open_active(s, 0);
  bytes queued = pattern(1000);
  ASSERT_EQ(sock_fastwrite(&s, queued.data(), 1000), 1000);
  uint32_t base = s.snd_una;
  std::vector<sent_tcp> out;
  for (int i = 0; i < 100 && out.empty(); ++i) {
    advance(100);
    for (const auto& seg : sent())
      if (!seg.data.empty()) out.push_back(seg);
  }
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].data.size(), 1u);
  expect_sound(out, base, queued);
  // The peer claims all of the queue, of which only the probe went.
  peer_ack = base + 1000;
  peer_sends(ACK);
  EXPECT_EQ(s.snd_una, base);
  EXPECT_EQ(s.tx_len, 1000);
  expect_one_ack(s);
  peer_ack = base + 1;
  peer_window = 8192;
  peer_sends(ACK);
  EXPECT_EQ(s.snd_una, base + 1);
  EXPECT_EQ(s.tx_len, 999);
  EXPECT_GE(s.unacked, 0);
  advance(500);
  out = sent();
  ASSERT_FALSE(out.empty());
  expect_sound(out, base, queued);
  EXPECT_EQ(out[0].seq, base + 1);
}

// The passive connection under a program blocked in sock_read.
TcpBlind* reading_fixture;
_tcp_Socket* reading_socket;
int reading_passes;

TEST_F(TcpBlind, AResetOfAnEstablishedPassiveConnectionEndsTheReadAndTheConnection) {
  _tcp_Socket s;
  open_passive(s);
  reading_fixture = this;
  reading_socket = &s;
  reading_passes = 0;
  // While the program waits, the peer sends a few bytes, then resets.
  s.yield_fn = [] {
    TcpBlind& f = *reading_fixture;
    _tcp_Socket& r = *reading_socket;
    ++reading_passes;
    if (reading_passes == 1) f.peer_sends(ACK | PSH, text("first"));
    if (reading_passes == 2)
      f.peer_sends(RST | ACK, {}, [&](tcp_fields& sp) { sp.seq = r.rcv_nxt; });
    if (reading_passes > 100) ADD_FAILURE() << "the read goes on after the reset";
    if (reading_passes > 100) r.proto_kind = 0;
  };
  uint8_t buf[64];
  int n = sock_read(&s, buf, sizeof buf);
  EXPECT_LE(reading_passes, 3);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(n > 0 ? n : 0)), "first");
  EXPECT_STREQ(sock_error_text(&s), "Remote reset connection");
  EXPECT_FALSE(tcp_linked(&s));
  sent();
  // Another peer's connection is not the one that ended.
  peer_seq = 90000;
  peer_sends(SYN, {}, [](tcp_fields& sp) { sp.sport = 4444; });
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, RST | ACK);
  peer_sends(ACK | PSH, text("second"), [](tcp_fields& sp) { sp.sport = 4444; });
  EXPECT_EQ(sock_fastread(&s, buf, sizeof buf), -1);
}

}  // namespace
}  // namespace kiwa
