// Segment output, write coalescing, retransmission timing and back-off, the
// round-trip estimator and its cache, window probes and keep-alives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <tcp.h>

#include "core/pcconfig.h"
#include "diag/pcstat.h"
#include "platform/pktdrv.h"
#include "support/link_wire.h"
#include "support/tcp_peer.h"
#include "transport/pctcp.h"

namespace kiwa {
namespace {

using namespace kiwa_test;

// Gives the timing tests a known start and a clock: settle() overwrites the values that the
// handshake left behind, and until_sent() measures the wait for the next segment to within 10 ms.
class TcpOutput : public tcp_fixture {
 protected:
  // Time until the stack next sends something, in 10 ms steps; the segments
  // it sent then are in `got`.
  uint32_t until_sent(uint32_t limit = 70000) {
    // Segments already sent but not yet read would end the wait at t = 10, so callers read sent()
    // before they start measuring.
    for (uint32_t t = 10; t <= limit; t += 10) {
      advance(10);
      got = sent();
      if (!got.empty()) return t;
    }
    // 0 means that nothing was sent within the limit, and `got` is then empty. A real wait is at
    // least 10, so the two cannot be confused.
    return 0;
  }
  // An established connection with a fixed rto and no timer running.
  void settle(_tcp_Socket& s, uint32_t rto, uint8_t cwindow) {
    open_active(s, 30000);
    tcp_set_rto(&s, rto);
    s.cwindow = cwindow;
    // wwindow counts acknowledgements towards the next growth of cwindow; starting from 0 makes
    // that growth predictable.
    s.wwindow = 0;
    s.rtt_time = 0;
  }
  std::vector<sent_tcp> got;
};

TEST_F(TcpOutput, QueuedDataGoesOutInSegmentsOfTheMssUpToTheCongestionWindow) {
  struct seg_case {
    const char* name;
    uint8_t cwindow;
    size_t bytes;
    std::vector<size_t> sizes;
  };
  const seg_case cases[] = {
      {"one segment", 4, 1000, {1000}},
      {"two full and a rest", 4, 3000, {1460, 1460, 80}},
      {"the window of segments", 2, 4000, {1460, 1460}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    _tcp_Socket s;
    // Each row opens a new connection, so the peer's numbering, which moved on in the row before,
    // goes back to its start.
    peer_seq = TCP_PEER_ISN;
    settle(s, 1000, c.cwindow);
    s.mode_bits &= uint16_t(~SOCK_MODE_NAGLE);
    ASSERT_EQ(sock_fastwrite(&s, pattern(c.bytes).data(), int(c.bytes)), int(c.bytes));
    auto out = sent();
    // For 3000 bytes two full segments carry 2920 and the third the last 80. With a congestion
    // window of 2 only 2920 of 4000 bytes may go and 1080 stay queued.
    ASSERT_EQ(out.size(), c.sizes.size());
    uint32_t seq = our_next();
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].data.size(), c.sizes[i]);
      EXPECT_EQ(out[i].seq, seq);
      EXPECT_TRUE(out[i].checksum_good);
      EXPECT_EQ(std::memcmp(out[i].data.data(), pattern(c.bytes).data() + (seq - our_next()),
                            out[i].data.size()),
                0);
      seq += uint32_t(out[i].data.size());
    }
    // The record lives only for this pass, so it must leave the list before it goes out of scope.
    // The read that follows discards the reset.
    TCP_ABORT(&s);
    sent();
  }
}

// Acknowledged bytes leave the front of the queue and writes go on at its
// end, wrapping round the buffer: every segment, a retransmission and the
// copy into a larger buffer that a wider window brings read across the wrap,
// and a segment's checksum holds whether its first piece was odd or even.
TEST_F(TcpOutput, TheQueueWrapsRoundItsBufferAndSendsWhatWasWrittenInOrder) {
  _tcp_Socket s;
  open_active(s, 2000);
  // With this small window the queue sits in the buffer inside the record; the move to another
  // buffer is checked further down.
  ASSERT_EQ(s.tx_data, s.tx_buf);
  tcp_set_rto(&s, 1000);
  s.mode_bits &= uint16_t(~SOCK_MODE_NAGLE);
  const bytes stream = pattern(40000);
  const uint32_t base = our_next();
  size_t written = 0;
  bool wrapped = false;
  auto check = [&](const std::vector<sent_tcp>& out) {
    for (const auto& seg : out) {
      if (seg.data.empty()) continue;
      uint32_t at = seg.seq - base;
      // No segment may reach past what was written. The check also keeps the memcmp below inside
      // the stream.
      ASSERT_LE(at + seg.data.size(), written);
      EXPECT_EQ(std::memcmp(seg.data.data(), stream.data() + at, seg.data.size()), 0) << "at " << at;
      EXPECT_TRUE(seg.checksum_good) << "at " << at;
    }
  };
  auto round = [&](uint32_t ack_step) {
    // Offers all that remains each time and lets the call take what fits, so the queue is filled
    // to its limit in each round.
    int n = sock_fastwrite(&s, stream.data() + written, int(stream.size() - written));
    ASSERT_GE(n, 0);
    written += size_t(n);
    // One byte of max_tx_data is held back, so a full queue has tx_len equal to max_tx_data - 1.
    EXPECT_EQ(sock_tx_left(&s), uint32_t(s.max_tx_data - s.tx_len - 1));
    EXPECT_EQ(sock_tx_used(&s), uint32_t(s.tx_len));
    check(sent());
    // The buffer holds max_tx_data + 1 bytes, so a start plus length beyond that means that the
    // queued bytes continue at its front.
    if (s.tx_start + s.tx_len > s.max_tx_data + 1) wrapped = true;
    uint32_t sent_so_far = s.snd_una + uint32_t(s.unacked) - base;
    // The acknowledgement is capped at what has been sent: with 500 bytes outstanding, a step of
    // 700 acknowledges just 500.
    peer_ack = base + std::min<uint32_t>(s.snd_una - base + ack_step, sent_so_far);
    peer_sends(ACK);
    check(sent());
  };
  for (int i = 0; i < 12; ++i) round(700);
  EXPECT_TRUE(wrapped);
  EXPECT_NE(s.tx_start, 0);
  // Unanswered: the retransmission starts at the oldest byte, wherever it lies.
  ASSERT_GT(s.tx_len, 0);
  uint32_t t = 0;
  std::vector<sent_tcp> again;
  for (t = 10; t <= 2000 && again.empty(); t += 10) {
    advance(10);
    again = sent();
  }
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again[0].seq, s.snd_una);
  check(again);
  // A wider window moves the queue into a larger buffer, in order.
  const uint32_t queued = uint32_t(s.tx_len);
  peer_window = 9000;
  // A step of 0 acknowledges nothing new and only carries the window of 9000. No byte can leave
  // the queue, so tx_len must be at least what it was.
  round(0);
  EXPECT_NE(s.tx_data, s.tx_buf);
  EXPECT_EQ(s.max_tx_data, 8999);
  EXPECT_GE(uint32_t(s.tx_len), queued);
  while (written < stream.size() || s.tx_len > 0) {
    ASSERT_LT(s.snd_una - base, stream.size() + 1);
    round(2900);
  }
  EXPECT_EQ(s.snd_una - base, stream.size());
  // Once the queue is empty the start goes back to the front of the buffer.
  EXPECT_EQ(s.tx_start, 0);
  TCP_ABORT(&s);
  sent();
}

TEST_F(TcpOutput, NagleSendsAtOnceOnAnIdleConnectionAndDelaysSmallWritesBehindIt) {
  _tcp_Socket s;
  settle(s, 640, 4);
  ASSERT_EQ(sock_fastwrite(&s, pattern(1000).data(), 1000), 1000);
  ASSERT_EQ(sent().size(), 1u);
  // 1000 bytes are still unacknowledged and 1010 queued bytes do not fill a segment of 1460, so
  // these 10 have to wait.
  ASSERT_EQ(sock_fastwrite(&s, pattern(10).data(), 10), 10);
  EXPECT_TRUE(sent().empty());
  uint32_t t = until_sent();
  EXPECT_GE(t, 10u);            // rto / 64 = 10 ms, served by the next engine pass
  EXPECT_LE(t, 30u);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data.size(), 10u);
  // Offset 1000 shows that the delayed send carries the new bytes and is no retransmission of the
  // first segment.
  EXPECT_EQ(got[0].seq, our_next() + 1000);
}

TEST_F(TcpOutput, AWriteThatFillsTheQueueToTheMssGoesAtOnce) {
  _tcp_Socket s;
  settle(s, 640, 4);
  ASSERT_EQ(sock_fastwrite(&s, pattern(100).data(), 100), 100);
  sent();
  // 100 queued bytes and 1400 new ones make 1500, which is over the 1460 of a full segment, so the
  // write need not wait.
  ASSERT_EQ(sock_fastwrite(&s, pattern(1400).data(), 1400), 1400);
  auto out = sent();
  ASSERT_FALSE(out.empty());
}

TEST_F(TcpOutput, NoflushOnlyQueuesUntilTheFlush) {
  _tcp_Socket s;
  settle(s, 1000, 4);
  sock_noflush(&s);
  ASSERT_EQ(sock_fastwrite(&s, pattern(300).data(), 300), 300);
  // 500 ms is far more than the small-write delay of rto / 64, about 15 ms here, so silence shows
  // that noflush holds the data back.
  advance(500);
  EXPECT_TRUE(sent().empty());
  sock_flush(&s);
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data.size(), 300u);
  EXPECT_EQ(out[0].flags & PSH, PSH);
}

TEST_F(TcpOutput, RetransmissionBacksOffAndShrinksTheCongestionWindow) {
  _tcp_Socket s;
  settle(s, 1000, 4);
  ASSERT_EQ(sock_fastwrite(&s, pattern(200).data(), 200), 200);
  ASSERT_EQ(sent().size(), 1u);
  // Deadlines are met within one period of the timer engine (10 ms).
  EXPECT_NEAR(until_sent(), 1100u, 10u);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seq, our_next());
  EXPECT_EQ(got[0].data.size(), 200u);
  EXPECT_EQ(s.cwindow, 2);          // (3 * 4 + 3) / 4 = 3, one less for the data
  // Each timeout multiplies the rto by 3/2: 1000, 1500, 2250. The deadline is the rto plus 100 ms,
  // which gives the waits of 1100 and 1600.
  EXPECT_EQ(s.rto, 1500u);
  EXPECT_EQ(tcp_counters.rexmttimeo, 1u);
  EXPECT_NEAR(until_sent(), 1600u, 10u);   // rto 1500 + 100
  EXPECT_EQ(s.rto, 2250u);
}

TEST_F(TcpOutput, RtoNeverGrowsPastItsCeiling) {
  _tcp_Socket s;
  settle(s, 50000, 4);
  ASSERT_EQ(sock_fastwrite(&s, pattern(20).data(), 20), 20);
  sent();
  // One more back-off would turn 50000 into 75000, so this timeout is the one that has to meet the
  // ceiling.
  until_sent();
  EXPECT_EQ(s.rto, TCP_RTO_MAX);
  EXPECT_NEAR(until_sent(), TCP_RTO_MAX + 100, 10u);
  EXPECT_EQ(s.rto, TCP_RTO_MAX);
}

TEST_F(TcpOutput, EstimatorFollowsTheMeasuredRoundTrip) {
  struct rtt_case {
    uint32_t rtt_ms;
    uint32_t sa, sd, rto;
  };
  // From vj_sa 220, vj_sd 0: err = m - 27; sa += err; sd += |err|;
  // rto = ((sa >> 2) + sd) / 2 + 10.
  const rtt_case cases[] = {
      {0, 193, 27, 47},
      {50, 243, 23, 51},
      {200, 393, 173, 145},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rtt_ms);
    _tcp_Socket s;
    peer_seq = TCP_PEER_ISN;
    settle(s, 1000, 4);
    // Set by hand so that each row starts from the same estimate, whatever the previous row left
    // in the cache for this peer.
    s.vj_sa = 220;
    s.vj_sd = 0;
    s.mode_bits &= uint16_t(~SOCK_MODE_NAGLE);
    ASSERT_EQ(sock_fastwrite(&s, pattern(10).data(), 10), 10);
    sent();
    time_passes(c.rtt_ms);
    peer_ack = our_next() + 10;
    peer_sends(ACK);
    // The 27 in the formula is 220 >> 3. For 50 ms the error is 23, so sa becomes 243 and sd 23,
    // and the rto is (60 + 23) / 2 + 10 = 51 in whole numbers.
    EXPECT_EQ(s.vj_sa, c.sa);
    EXPECT_EQ(s.vj_sd, c.sd);
    EXPECT_EQ(s.rto, c.rto);
    uint32_t rto = 0;
    EXPECT_EQ(tcp_rtt_get(&s, &rto, nullptr), 1);
    EXPECT_EQ(rto, c.rto);
    TCP_ABORT(&s);
    sent();
  }
}

TEST_F(TcpOutput, AcknowledgementOfARetransmissionGivesNoSample) {
  _tcp_Socket s;
  settle(s, 1000, 4);
  ASSERT_EQ(sock_fastwrite(&s, pattern(10).data(), 10), 10);
  sent();
  until_sent();   // retransmitted: rto 1500
  uint32_t sa = s.vj_sa;
  peer_ack = our_next() + 10;
  peer_sends(ACK);
  // After a retransmission the acknowledgement could belong to either copy, so the time measured
  // says nothing. The estimate stays, and so does the backed-off rto of 1500.
  EXPECT_EQ(s.vj_sa, sa);
  EXPECT_EQ(s.rto, 1500u);
  EXPECT_EQ(s.karn_count, 0);
}

TEST_F(TcpOutput, CongestionWindowGrowsByOneEveryWindowOfSegments) {
  _tcp_Socket s;
  settle(s, 1000, 2);
  // Nothing is queued, so it is the segments with ACK that are counted, not bytes. Two of them
  // raise 2 to 3, then it takes three to reach 4.
  for (int i = 0; i < 2; ++i) peer_sends(ACK);
  EXPECT_EQ(s.cwindow, 3);
  for (int i = 0; i < 3; ++i) peer_sends(ACK);
  EXPECT_EQ(s.cwindow, 4);
}

TEST_F(TcpOutput, SynUsesTheCachedRtoOfItsPeer) {
  _tcp_Socket s;
  open_active(s);
  // Stores 300 ms for this peer; the second open goes to the same address and has to find it
  // there.
  tcp_rtt_add(&s, 300, 1500);
  TCP_ABORT(&s);
  sent();
  _tcp_Socket t;
  ASSERT_EQ(tcp_open(&t, 0, TCP_PEER, TCP_PEER_PORT, nullptr), 1);
  advance(10);
  ASSERT_EQ(sent().size(), 1u);
  // 310 is the cached 300 ms plus one step of the clock.
  EXPECT_LE(until_sent(), 310u);
  EXPECT_EQ(got[0].flags, SYN);
  EXPECT_EQ(tcp_counters.cachehit, 1u);
}

TEST_F(TcpOutput, ZeroWindowIsProbedWithOneByteAtGrowingIntervals) {
  _tcp_Socket s;
  settle(s, 200, 4);
  ASSERT_EQ(sock_fastwrite(&s, pattern(500).data(), 500), 500);
  sent();
  // Everything acknowledged but the window closed... and 300 more waiting.
  peer_ack = our_next() + 500;
  peer_window = 0;
  peer_sends(ACK);
  ASSERT_EQ(sock_fastwrite(&s, pattern(300).data(), 300), 300);
  sent();
  std::vector<uint32_t> probes;
  uint32_t elapsed = 0;
  while (probes.size() < 4 && elapsed < 60000) {
    uint32_t t = until_sent();
    ASSERT_NE(t, 0u);
    elapsed += t;
    for (const auto& seg : got) {
      // While the window is closed no segment may carry more than one byte. Empty ones are allowed
      // but do not count as probes.
      EXPECT_LE(seg.data.size(), 1u);
      if (seg.data.size() == 1) {
        probes.push_back(elapsed);
        // peer_ack is left as it was, so the probe byte is not acknowledged and stays at the front
        // of the queue.
        peer_sends(ACK);   // still closed
      }
    }
  }
  ASSERT_EQ(probes.size(), 4u);
  for (size_t i = 2; i < probes.size(); ++i) EXPECT_GT(probes[i] - probes[i - 1], probes[i - 1] - probes[i - 2]);
  // The window opens: what waited goes at once, and the timer is the
  // estimate again.
  uint32_t backed_off = s.rto;
  peer_window = 8192;
  peer_sends(ACK);
  auto out = sent();
  ASSERT_FALSE(out.empty());
  // All 300 bytes go, the probed one included, because it was never acknowledged.
  EXPECT_EQ(out[0].data.size(), 300u);
  EXPECT_LT(s.rto, backed_off);
  EXPECT_EQ(s.rto, tcp_rto_estimate(&s));
}

TEST_F(TcpOutput, KeepaliveProbeSendsOneByteBelowTheEdgeAndLeavesTheTimerAlone) {
  _tcp_Socket s;
  settle(s, 400, 4);
  EXPECT_EQ(sock_keepalive(&s), 1);
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  // The number just below the edge has been acknowledged already, so the peer takes no new data
  // from the probe but has to answer it with an ACK.
  EXPECT_EQ(out[0].seq, our_next() - 1);
  EXPECT_EQ(out[0].data, bytes{'0'});
  EXPECT_EQ(out[0].flags, ACK);
  EXPECT_EQ(s.rto, 400u);
  EXPECT_EQ(s.snd_una, our_next());
  EXPECT_EQ(s.tx_len, 0);
  EXPECT_EQ(tcp_counters.keepprobe, 1u);
  // Nothing queued: a probe with data waiting is not one.
  ASSERT_EQ(sock_fastwrite(&s, pattern(5).data(), 5), 5);
  EXPECT_EQ(sock_keepalive(&s), 0);
}

TEST_F(TcpOutput, DelayedAcknowledgementWaitsNoLongerThanItsCeiling) {
  _tcp_Socket s;
  // With an rto of 50 seconds, a delay that followed the rto would run far past TCP_DELACK_MAX, so
  // only the ceiling can bring the answer in time.
  settle(s, 50000, 4);
  s.rx_data = s.rx_buf;
  peer_sends(ACK | PSH, pattern(100));
  uint32_t t = until_sent();
  EXPECT_GT(t, 0u);
  EXPECT_LE(t, TCP_DELACK_MAX + 10);
  ASSERT_EQ(got.size(), 1u);
  // One number for the peer's SYN and 100 for its data.
  EXPECT_EQ(got[0].ack, TCP_PEER_ISN + 1 + 100);
}

TEST_F(TcpOutput, RefusedSendIsRetriedByTheTimerEngine) {
  _tcp_Socket s;
  settle(s, 640, 4);
  // The setting outlives the connection, so it is put back to 0 below. 1000 refusals are meant to
  // outlast the 50 ms in which the engine tries again.
  emu::pktdrv_fault_settings().refuse_sends = 1000;
  {
    output_capture quiet;
    EXPECT_EQ(sock_fastwrite(&s, pattern(100).data(), 100), 0);   // -1 from the send
    // The write returned 0, yet the bytes are in the queue; the timer engine sends them later
    // without another write.
    EXPECT_EQ(s.tx_len, 100);
    EXPECT_EQ(s.karn_count, 1);
    advance(50);
  }
  emu::pktdrv_fault_settings().refuse_sends = 0;
  uint32_t t = until_sent(2000);
  EXPECT_GT(t, 0u);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].data.size(), 100u);
}

TEST_F(TcpOutput, FinRidesOnlyOnTheSegmentWithTheLastQueuedByte) {
  _tcp_Socket s;
  settle(s, 1000, 1);
  s.mode_bits &= uint16_t(~SOCK_MODE_NAGLE);
  s.window = 0;   // nothing goes until the peer says so
  ASSERT_EQ(sock_fastwrite(&s, pattern(3000).data(), 3000), 3000);
  sent();
  // Room for all three segments, 1460 + 1460 + 80, so that a single acknowledgement releases the
  // whole queue.
  s.cwindow = 8;
  peer_window = 30000;
  peer_sends(FIN | ACK);   // the peer closes: our FIN follows the data
  // The state changes at once, although the data and our FIN go out only with this same answer.
  EXPECT_EQ(s.state, LASTACK);
  auto out = sent();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].flags & FIN, 0);
  EXPECT_EQ(out[1].flags & FIN, 0);
  EXPECT_EQ(out[2].flags & FIN, FIN);
  // The last segment ends at byte 3000; the FIN takes the number after it and is not part of
  // data.size().
  EXPECT_EQ(out[2].seq + out[2].data.size(), our_next() + 3000);
}

TEST_F(TcpOutput, TimestampsOnlyWhenSwitchedOnAndOwed) {
  // The switch is global and has to be on before the open, because the SYN already carries the
  // option. It is switched off again at the end.
  tcp_opt_ts = 1;
  _tcp_Socket s;
  sent_tcp syn = start_active(s);
  EXPECT_TRUE(syn.has_ts);
  // Nothing has come from the peer yet, so there is no time to echo.
  EXPECT_EQ(syn.tsecr, 0u);
  peer_ack = syn.seq + 1;
  peer_sends(SYN | ACK, {}, [](tcp_fields& sp) { sp.options = opt_timestamp(777, 1); });
  auto ack = sent();
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_TRUE(ack[0].has_ts);
  EXPECT_EQ(ack[0].tsecr, 777u);
  ASSERT_EQ(sock_fastwrite(&s, pattern(10).data(), 10), 10);
  auto data = sent();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_FALSE(data[0].has_ts);   // nothing owed since
  tcp_opt_ts = 0;
}

TEST_F(TcpOutput, ResetsToStrangersAreSpacedByTheResetTimer) {
  our_port = 9999;   // nobody listens there
  for (int i = 0; i < 10; ++i) {
    peer_sends(ACK, {}, [](tcp_fields& sp) { sp.ack = 1234; });
    time_passes(5);
  }
  auto out = sent();
  // Ten segments arrive within 50 ms, and only the first is answered before the reset timer allows
  // another reset.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, RST);
  EXPECT_EQ(out[0].seq, 1234u);
}

// A segment with ACK gets a plain RST that takes its sequence number from that ACK. One without
// gets sequence number 0 and an ACK for all it occupied: 1 for a SYN, 1 for each data byte.
struct reset_answer {
  const char* name;
  uint8_t flags;
  size_t data;
  uint8_t rst_flags;
  bool seq_is_ack;
  uint32_t ack_offset;   // from the segment's sequence number
};

TEST_F(TcpOutput, SegmentsForNoConnectionGetTheMatchingReset) {
  const reset_answer cases[] = {
      {"SYN", SYN, 0, RST | ACK, false, 1},
      {"ACK", ACK, 0, RST, true, 0},
      {"data without ACK", PSH, 10, RST | ACK, false, 10},
  };
  our_port = 9999;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lets the reset timer of the row before run out; otherwise the spacing of resets would
    // suppress this row's answer.
    advance(200);
    sent();
    peer_sends(c.flags, pattern(c.data), [](tcp_fields& sp) {
      sp.seq = 70000;
      sp.ack = 4242;
    });
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, c.rst_flags);
    EXPECT_EQ(out[0].sport, 9999);
    EXPECT_EQ(out[0].dport, TCP_PEER_PORT);
    EXPECT_EQ(out[0].seq, c.seq_is_ack ? 4242u : 0u);
    // A plain RST has no valid acknowledgement field, so it is compared only where the ACK flag is
    // expected.
    if (!c.seq_is_ack) {
      EXPECT_EQ(out[0].ack, 70000u + c.ack_offset);
    }
    EXPECT_TRUE(out[0].checksum_good);
  }
  // Resets themselves are never answered.
  advance(200);
  peer_sends(RST);
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace kiwa
