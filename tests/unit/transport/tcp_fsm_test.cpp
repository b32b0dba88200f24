// The state machine: every transition of a connection, driven by the peer's
// segments on the wire.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <tcp.h>

#include "core/pcconfig.h"
#include "diag/pcstat.h"
#include "support/link_wire.h"
#include "support/tcp_peer.h"
#include "transport/pctcp.h"
#include "transport/ports.h"

namespace kiwa {
namespace {

using namespace kiwa_test;

// Drives one connection through its teardown on top of tcp_fixture. The helpers share fin_seq:
// close_ours stores the number our FIN takes, and ack_our_fin acknowledges one past it, since a
// FIN uses up one sequence number. So ack_our_fin needs close_ours, or a fin_seq set by the test,
// before it.
class TcpFsm : public tcp_fixture {
 protected:
  // Brings a fresh connection into a state of the teardown.
  void reach(_tcp_Socket& s, tcp_state st) {
    open_active(s);
    switch (st) {
      case ESTAB: break;
      case FINWT1: close_ours(s); break;
      case FINWT2:
        close_ours(s);
        ack_our_fin();
        break;
      case CLOSING:
        // The peer's FIN arrives while ours is still unacknowledged, which makes this a
        // simultaneous close. For TIMEWT below, our FIN is acknowledged first, so the path runs
        // through FINWT2 instead.
        close_ours(s);
        peer_sends(FIN | ACK);
        break;
      case LASTACK:
        peer_sends(FIN | ACK);
        break;
      case TIMEWT:
        close_ours(s);
        ack_our_fin();
        peer_sends(FIN | ACK);
        break;
      default: FAIL() << "no way to " << tcp_state_name(st);
    }
    ASSERT_EQ(s.state, st);
    // Drops the segments of the way here, so the caller's next sent() holds only what its own
    // steps caused.
    sent();
  }
  void close_ours(_tcp_Socket& s) {
    _tcp_close(&s);
    fin_seq = our_next();
  }
  void ack_our_fin() {
    peer_ack = fin_seq + 1;
    peer_sends(ACK);
  }
  uint32_t fin_seq = 0;
};

// One row of the teardown table: a segment arriving in state `from`, and the state and answer it
// must lead to. `acks_our_fin` chooses whether its acknowledgement covers our FIN or stops just
// before it.
struct transition {
  const char* name;
  tcp_state from;
  uint8_t flags;
  size_t data;
  bool acks_our_fin;
  tcp_state to;
  uint8_t answer;   // flags of the stack's answer, 0 = none
};

TEST_F(TcpFsm, TeardownTransitions) {
  const transition cases[] = {
      {"peer FIN in ESTAB", ESTAB, FIN | ACK, 0, false, LASTACK, FIN | ACK},
      {"data and FIN in ESTAB", ESTAB, FIN | ACK | PSH, 300, false, LASTACK, FIN | ACK},
      {"FIN acknowledged in FINWT1", FINWT1, ACK, 0, true, FINWT2, 0},
      {"FIN and ACK of ours in FINWT1", FINWT1, FIN | ACK, 0, true, TIMEWT, ACK},
      {"FIN before our FIN was acknowledged", FINWT1, FIN | ACK, 0, false, CLOSING, FIN | ACK},
      {"data in FINWT1", FINWT1, ACK | PSH, 200, false, FINWT1, FIN | ACK},
      {"data with FIN, ours acknowledged, in FINWT1", FINWT1, FIN | ACK | PSH, 200, true, TIMEWT, ACK},
      {"our FIN acknowledged in CLOSING", CLOSING, ACK, 0, true, TIMEWT, 0},
      {"peer FIN in FINWT2", FINWT2, FIN | ACK, 0, true, TIMEWT, ACK},
      {"data in FINWT2", FINWT2, ACK | PSH, 100, true, FINWT2, ACK},
      {"data with FIN in FINWT2", FINWT2, FIN | ACK | PSH, 100, true, TIMEWT, ACK},
      {"our FIN acknowledged in LASTACK", LASTACK, ACK, 0, true, CLOSED, 0},
      {"an old ACK in LASTACK", LASTACK, ACK, 0, false, LASTACK, 0},
      {"the peer's FIN again in LASTACK", LASTACK, FIN | ACK, 0, false, LASTACK, FIN | ACK},
      {"ACK in TIMEWT", TIMEWT, ACK, 0, true, CLOSED, ACK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    _tcp_Socket s;
    // Each round opens a new connection, so the peer's numbering has to start over from its
    // initial number.
    peer_seq = TCP_PEER_ISN;
    reach(s, c.from);
    // On the way to LASTACK the stack sends its FIN in reply to the peer's, so close_ours never
    // ran and fin_seq would still hold the value of an earlier row.
    if (c.from == LASTACK) fin_seq = our_next();
    peer_ack = c.acks_our_fin ? fin_seq + 1 : our_next();
    uint32_t before = s.rcv_nxt;
    // Stepping back by one puts the FIN on the number it had before; sending it moves peer_seq
    // forward again, so the acknowledgement expected below is still peer_seq.
    if (c.from == LASTACK && (c.flags & FIN)) peer_seq -= 1;   // the same FIN once more
    peer_sends(c.flags, pattern(c.data));
    EXPECT_STREQ(tcp_state_name(s.state), tcp_state_name(c.to));
    auto out = sent();
    if (c.answer) {
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(out.back().flags, c.answer);
      EXPECT_EQ(out.back().ack, peer_seq);
    } else {
      EXPECT_TRUE(out.empty());
    }
    if (c.data) {
      // A FIN counts in the sequence numbers but is no data: 300 bytes with a FIN move rcv_nxt by
      // 301, while rx_len becomes 300.
      EXPECT_EQ(s.rcv_nxt - before, c.data + ((c.flags & FIN) ? 1 : 0));
      EXPECT_EQ(s.rx_len, int(c.data));
    }
    // The record lives only for this round of the loop, so it is taken out of the stack before it
    // goes, and whatever the abort sends is discarded.
    TCP_ABORT(&s);
    sent();
  }
}

TEST_F(TcpFsm, OurFinIsRetransmittedInFinwt1UntilAcknowledged) {
  _tcp_Socket s;
  reach(s, FINWT1);
  // The peer goes on without acknowledging our FIN: a window update, data.
  peer_ack = fin_seq;
  peer_sends(ACK);
  EXPECT_TRUE(sent().empty());
  peer_sends(ACK, pattern(50));
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, peer_seq);
  int fins = 0;
  // Ten seconds in steps of 100 ms. Every repeat must keep the number of the first FIN, since a
  // different one would be a new place in the stream.
  for (int i = 0; i < 100; ++i) {
    advance(100);
    for (const auto& seg : sent())
      if (seg.flags & FIN) {
        EXPECT_EQ(seg.seq, fin_seq);
        ++fins;
      }
  }
  EXPECT_GE(fins, 2);
  ack_our_fin();
  EXPECT_EQ(s.state, FINWT2);
}

TEST_F(TcpFsm, OurFinIsRetransmittedAfterAnAckThatDoesNotCoverIt) {
  _tcp_Socket s;
  reach(s, FINWT1);
  // This number covers everything before our FIN but not the FIN itself, so the retransmission
  // must stay armed after it.
  peer_ack = fin_seq;
  peer_sends(ACK);
  int fins = 0;
  for (int i = 0; i < 30; ++i) {
    advance(100);
    for (const auto& seg : sent()) fins += (seg.flags & FIN) ? 1 : 0;
  }
  EXPECT_GE(fins, 1);
}

TEST_F(TcpFsm, OurFinIsRetransmittedInClosing) {
  _tcp_Socket s;
  reach(s, CLOSING);
  advance(3000);
  int fins = 0;
  for (const auto& seg : sent())
    if (seg.flags & FIN) ++fins;
  EXPECT_GE(fins, 1);
  ack_our_fin();
  // The peer's FIN was taken on the way to CLOSING, so the acknowledgement of ours leads straight
  // to TIMEWT, not to FINWT2.
  EXPECT_EQ(s.state, TIMEWT);
}

TEST_F(TcpFsm, TimewtEndsAfterTwoSecondsAndTheSocketLeaves) {
  _tcp_Socket s;
  reach(s, TIMEWT);
  uint16_t port = s.own_port;
  advance(1900);
  EXPECT_EQ(s.state, TIMEWT);
  // 1900 + 200 = 2100 ms, just past the two seconds. The local port must be free again as well.
  advance(200);
  EXPECT_FALSE(tcp_linked(&s));
  EXPECT_EQ(localport_in_use(port, 1), 0);
}

TEST_F(TcpFsm, LastackClosesOnlyWhenTheFinItselfIsAcknowledged) {
  _tcp_Socket s;
  open_active(s);
  ASSERT_EQ(sock_fastwrite(&s, pattern(500).data(), 500), 500);
  sent();
  // This FIN does not acknowledge our 500 bytes, so they are still outstanding when our own FIN is
  // placed behind them.
  peer_sends(FIN | ACK);
  EXPECT_EQ(s.state, LASTACK);
  sent();
  // The data is acknowledged, the FIN behind it not yet.
  peer_ack = our_next() + 500;
  peer_sends(ACK);
  EXPECT_EQ(s.state, LASTACK);
  EXPECT_EQ(s.tx_len, 0);
  // Both offsets count from the first data byte: 500 covers the data alone, 501 also the FIN.
  peer_ack = our_next() + 501;
  peer_sends(ACK);
  EXPECT_EQ(s.state, CLOSED);
}

TEST_F(TcpFsm, FinIsTakenOnlyWithAllTheDataBeforeIt) {
  _tcp_Socket s;
  open_active(s);
  // An upcall that takes 10 of every segment's bytes.
  s.data_upcall = [](sock_header*, const uint8_t*, int len, const void*, const void*) {
    return len < 10 ? len : 10;
  };
  peer_sends(FIN | ACK | PSH, pattern(40));
  EXPECT_EQ(s.state, ESTAB);
  // The SYN took one number and the upcall 10 of the 40 bytes. The FIN stands behind the 30 bytes
  // refused, so it must not be taken yet.
  EXPECT_EQ(s.rcv_nxt, TCP_PEER_ISN + 1 + 10);
  EXPECT_FALSE(s.local_flags & SOCK_LF_FIN_RECEIVED);
  advance(300);   // the acknowledgement of data alone may wait a little
  auto out = sent();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().ack, TCP_PEER_ISN + 1 + 10);
  EXPECT_EQ(out.back().flags & FIN, 0);
}

TEST_F(TcpFsm, FinAfterAGapWaitsForTheGap) {
  _tcp_Socket s;
  open_active(s);
  // Moved 100 numbers ahead, the segment leaves a hole of 100 bytes in front of it, and its FIN
  // lies 200 past the next number expected.
  peer_sends(FIN | ACK, pattern(100), [](tcp_fields& sp) { sp.seq += 100; });
  EXPECT_EQ(s.state, ESTAB);
  EXPECT_FALSE(s.local_flags & SOCK_LF_FIN_RECEIVED);
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, TCP_PEER_ISN + 1);   // a duplicate acknowledgement
}

TEST_F(TcpFsm, WithoutWaitingInFinwt2TheSocketLeavesWhenOurFinIsAcknowledged) {
  _tcp_Socket s;
  reach(s, FINWT1);
  // With this flag set, the same acknowledgement would leave the socket waiting in FINWT2 for the
  // peer's FIN.
  s.local_flags &= ~SOCK_LF_WAIT_FINWT2;
  ack_our_fin();
  EXPECT_FALSE(tcp_linked(&s));
}

TEST_F(TcpFsm, PassiveOpenTakesThePeersMssAndAnnouncesItsOwn) {
  _tcp_Socket s;
  ASSERT_EQ(tcp_listen(&s, TCP_SERVICE, 0, 0, nullptr, 0), 1);
  our_port = TCP_SERVICE;
  peer_sends(SYN, {}, [](tcp_fields& sp) { sp.options = opt_mss(536); });
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, SYN | ACK);
  // The two sizes are independent: we announce 1460, an Ethernet frame's 1500 less 20 bytes each
  // of IP and TCP header, while the peer's 536 limits what we send. The accept is counted at the
  // SYN, the connect only at the ACK that ends the handshake.
  EXPECT_EQ(out[0].mss, 1460);
  EXPECT_EQ(s.max_seg, 536u);
  EXPECT_EQ(s.state, SYNREC);
  EXPECT_EQ(s.peer_ip, TCP_PEER);
  EXPECT_EQ(tcp_counters.accepts, 1u);
  peer_ack = out[0].seq + 1;
  peer_sends(ACK);
  EXPECT_EQ(s.state, ESTAB);
  EXPECT_EQ(tcp_counters.connects, 1u);
}

TEST_F(TcpFsm, RepeatedSynInSynrecGetsTheSynAckAgain) {
  _tcp_Socket s;
  ASSERT_EQ(tcp_listen(&s, TCP_SERVICE, 0, 0, nullptr, 0), 1);
  our_port = TCP_SERVICE;
  peer_sends(SYN);
  auto first = sent();
  // Makes the second SYN a true repeat of the first. The answer must then keep its sequence number
  // too, or it would contradict the SYN-ACK already sent.
  peer_seq = TCP_PEER_ISN;
  peer_sends(SYN);
  auto again = sent();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].flags, SYN | ACK);
  EXPECT_EQ(again[0].seq, first[0].seq);
}

TEST_F(TcpFsm, CloseInSynrecSendsItsFinAfterTheHandshake) {
  _tcp_Socket s;
  ASSERT_EQ(tcp_listen(&s, TCP_SERVICE, 0, 0, nullptr, 0), 1);
  our_port = TCP_SERVICE;
  peer_sends(SYN);
  auto synack = sent();
  ASSERT_EQ(synack.size(), 1u);
  // The close is only remembered here: no FIN may go out before the peer has acknowledged our SYN.
  // That ACK then moves the state to FINWT1, with the FIN one past the SYN-ACK's number.
  _tcp_close(&s);
  for (const auto& seg : sent()) EXPECT_EQ(seg.flags & FIN, 0);
  EXPECT_EQ(s.state, SYNREC);
  peer_ack = synack[0].seq + 1;
  peer_sends(ACK);
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, FIN | ACK);
  EXPECT_EQ(out[0].seq, synack[0].seq + 1);
  EXPECT_EQ(s.state, FINWT1);
}

// A peer restriction given to tcp_listen, where 0 as address or port admits any, and whether the
// fixture's peer passes it.
struct restriction {
  const char* name;
  uint32_t ip;
  uint16_t port;
  bool takes;
};

TEST_F(TcpFsm, ListenerHonoursItsOwnPeerRestriction) {
  const restriction cases[] = {
      {"anyone", 0, 0, true},
      {"this address", TCP_PEER, 0, true},
      {"this address and port", TCP_PEER, TCP_PEER_PORT, true},
      {"this port", 0, TCP_PEER_PORT, true},
      {"another address", ip4(10, 0, 0, 9), 0, false},
      {"another port", 0, 1234, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    _tcp_Socket s;
    ASSERT_EQ(tcp_listen(&s, TCP_SERVICE, c.ip, c.port, nullptr, 0), 1);
    our_port = TCP_SERVICE;
    peer_seq = TCP_PEER_ISN;
    peer_sends(SYN);
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    if (c.takes) {
      EXPECT_EQ(out[0].flags, SYN | ACK);
      EXPECT_EQ(s.state, SYNREC);
      // A reset sends it back to listening, under the same restriction.
      peer_sends(RST, {}, [&](tcp_fields& sp) { sp.seq = s.rcv_nxt; });
      EXPECT_EQ(s.state, LISTEN);
      EXPECT_EQ(s.peer_ip, c.ip);
      EXPECT_EQ(s.peer_port, c.port);
    } else {
      EXPECT_EQ(out[0].flags, RST | ACK);
      EXPECT_EQ(s.state, LISTEN);
      EXPECT_EQ(s.peer_ip, c.ip);
    }
    TCP_ABORT(&s);
    advance(200);   // past the reset rate limit
  }
}

TEST_F(TcpFsm, ListenerBindsOnlyToASynItAccepts) {
  _tcp_Socket s;
  ASSERT_EQ(tcp_listen(&s, TCP_SERVICE, 0, 0, nullptr, 0), 1);
  our_port = TCP_SERVICE;
  peer_sends(SYN | RST, {}, [](tcp_fields& sp) { sp.sport = 5555; });
  EXPECT_EQ(s.state, LISTEN);
  EXPECT_EQ(s.peer_port, 0);
  EXPECT_EQ(s.peer_ip, 0u);
  peer_sends(SYN);
  auto out = sent();
  // Nothing was drained since the SYN with RST, so a single segment here also shows that the
  // earlier one drew no answer.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, SYN | ACK);
  EXPECT_EQ(out[0].dport, TCP_PEER_PORT);
}

TEST_F(TcpFsm, ResetOfAHalfOpenListenerMakesItListenAgainForAnyone) {
  _tcp_Socket s;
  ASSERT_EQ(tcp_listen(&s, TCP_SERVICE, 0, 0, nullptr, 0), 1);
  our_port = TCP_SERVICE;
  peer_sends(SYN);
  ASSERT_EQ(s.state, SYNREC);
  sent();
  // The reset carries exactly the next number expected. The listener must then forget the old
  // peer, or it would refuse the one below, which comes from another port.
  peer_sends(RST, {}, [&](tcp_fields& sp) { sp.seq = s.rcv_nxt; });
  EXPECT_EQ(s.state, LISTEN);
  EXPECT_EQ(s.peer_ip, 0u);
  EXPECT_EQ(s.peer_port, 0);
  EXPECT_EQ(s.rx_len, 0);
  EXPECT_TRUE(tcp_linked(&s));
  // A new peer gets a fresh connection.
  peer_seq = 90000;
  peer_sends(SYN, {}, [](tcp_fields& sp) { sp.sport = 4444; });
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, SYN | ACK);
  EXPECT_EQ(out[0].ack, 90001u);
  EXPECT_EQ(out[0].dport, 4444);
}

TEST_F(TcpFsm, HalfOpenListenerThatTimesOutListensAgain) {
  _tcp_Socket s;
  ASSERT_EQ(tcp_listen(&s, TCP_SERVICE, 0, 0, nullptr, 0), 1);
  our_port = TCP_SERVICE;
  peer_sends(SYN);
  EXPECT_EQ(s.state, SYNREC);
  advance(14000);
  EXPECT_EQ(s.state, LISTEN);
  EXPECT_EQ(s.peer_port, 0);
  EXPECT_TRUE(tcp_linked(&s));
  bool reset = false;
  // The reset may come among other segments sent during the 14 seconds, so all of them are
  // searched.
  for (const auto& seg : sent()) reset |= (seg.flags & RST) != 0;
  EXPECT_TRUE(reset);
}

TEST_F(TcpFsm, ListenTimeoutAbortsTheListener) {
  _tcp_Socket s;
  ASSERT_EQ(tcp_listen(&s, TCP_SERVICE, 0, 0, nullptr, 2), 1);
  // The listen timeout is in seconds, so 2100 ms is just past it. Unlike a half-open connection
  // that times out, the listener itself leaves the stack.
  advance(2100);
  EXPECT_FALSE(tcp_linked(&s));
  EXPECT_STREQ(s.err_text, "Timeout, aborting");
}

TEST_F(TcpFsm, DuplicateSynAckInEstabIsAcknowledgedAgain) {
  _tcp_Socket s;
  open_active(s);
  peer_seq = TCP_PEER_ISN;
  peer_sends(SYN | ACK);
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, ACK);
  EXPECT_EQ(out[0].ack, TCP_PEER_ISN + 1);
  EXPECT_EQ(s.state, ESTAB);
}

TEST_F(TcpFsm, AckOfMoreThanWasSentCountsPersistDrop) {
  _tcp_Socket s;
  open_active(s);
  // Nothing has been sent since the handshake, so this acknowledges 10 bytes that do not exist;
  // snd_una must stay where it was.
  peer_ack = our_next() + 10;
  peer_sends(ACK);
  EXPECT_EQ(tcp_counters.persistdrop, 1u);
  EXPECT_EQ(s.unacked, 0);
  EXPECT_EQ(s.snd_una, our_next());
}

TEST_F(TcpFsm, KeepaliveProbeOfThePeerIsAnswered) {
  _tcp_Socket s;
  open_active(s);
  // A probe sits one number below the next expected, on a byte already acknowledged, so that it
  // draws an ACK without bringing anything new.
  peer_sends(ACK, {}, [](tcp_fields& sp) { sp.seq -= 1; });
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, TCP_PEER_ISN + 1);
  EXPECT_TRUE(s.local_flags & SOCK_LF_KEEPALIVE_SEEN);
}

TEST_F(TcpFsm, StateChangesArePrintedAtHighDebugLevels) {
  _tcp_Socket s;
  open_active(s);
  debug_level = 3;
  std::string printed;
  {
    // The capture ends with this block, before the check, so a failure message is not swallowed by
    // it.
    kiwa_test::output_capture cap;
    peer_sends(FIN | ACK);
    printed = cap.text();
  }
  // debug_level is shared beyond this test, so it is put back before the check.
  debug_level = 0;
  EXPECT_NE(printed.find("tcp-state: ESTAB -> LASTACK"), std::string::npos) << printed;
}

}  // namespace
}  // namespace kiwa
