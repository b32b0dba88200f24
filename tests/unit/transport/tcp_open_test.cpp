// Opening, closing, aborting and resetting TCP connections.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <tcp.h>

#include "core/hostid.h"
#include "diag/pcstat.h"
#include "net/pcarp.h"
#include "support/tcp_peer.h"
#include "sys/kiwa_errno.h"
#include "transport/pctcp.h"
#include "transport/ports.h"

namespace kiwa {
namespace {

using namespace kiwa_test;

bool port_marked(uint16_t port) { return localport_in_use(port, 1) != 0; }

class TcpOpen : public tcp_fixture {};

struct bad_destination {
  const char* name;
  uint32_t ip;
};

TEST_F(TcpOpen, IllegalDestinationsFailWithEinvalAndLeaveTheRecordClosed) {
  const bad_destination cases[] = {
      {"zero", 0},
      {"own", TCP_OWN},
      {"multicast", ip4(224, 0, 0, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    _tcp_Socket s;
    // The 0x5A fill makes the checks on state and proto_kind meaningful: neither CLOSED nor 0 can
    // be left over from the memset, so tcp_open must have written them on its failure path.
    std::memset(&s, 0x5A, sizeof s);
    // The link field alone gets a valid value, since the fill pattern there would be a wild
    // pointer for code that follows the list.
    s.next = nullptr;
    EXPECT_EQ(tcp_open(&s, 0, c.ip, 80, nullptr), 0);
    EXPECT_EQ(stack_errno, E_INVAL);
    EXPECT_EQ(s.state, CLOSED);
    EXPECT_EQ(s.proto_kind, 0);
    EXPECT_FALSE(tcp_linked(&s));
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // text, which may differ per address, stays unchecked.
    EXPECT_EQ(std::string(s.err_text).rfind("Illegal destination ", 0), 0u) << s.err_text;
  }
  // Three rows give a count of 3: an open refused for its address still counts as an attempt.
  EXPECT_EQ(tcp_counters.connattempt, 3u);
}

TEST_F(TcpOpen, ActiveOpenResolvesThenSendsOneSynWithTheMss) {
  _tcp_Socket s;
  ASSERT_EQ(tcp_open(&s, 0, TCP_PEER, 7, nullptr), 1);
  EXPECT_EQ(s.state, RESOLVE);
  EXPECT_EQ(s.own_port, 1025);
  EXPECT_EQ(s.mode_bits, SOCK_MODE_BINARY | SOCK_MODE_NAGLE);
  EXPECT_TRUE(tcp_linked(&s));
  // tcp_open only links the record and leaves it in RESOLVE. The SYN needs time to pass, so
  // nothing is looked for before this step.
  advance(10);
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, SYN);
  // 1460 is the Ethernet payload of 1500 less 20 bytes of IP header and 20 of TCP header.
  EXPECT_EQ(out[0].mss, 1460);
  EXPECT_EQ(out[0].dport, 7);
  EXPECT_NE(out[0].seq, 0u);
  EXPECT_TRUE(out[0].checksum_good);
  EXPECT_EQ(std::memcmp(out[0].ip.eth_dst, TCP_PEER_MAC, 6), 0);
  EXPECT_EQ(s.state, SYNSENT);
}

TEST_F(TcpOpen, InitialSequenceNumbersDifferFromOpenToOpen) {
  _tcp_Socket a, b;
  ASSERT_EQ(tcp_open(&a, 0, TCP_PEER, 7, nullptr), 1);
  ASSERT_EQ(tcp_open(&b, 0, TCP_PEER, 7, nullptr), 1);
  // snd_una already holds the initial number after the open, before a SYN has gone out, so the two
  // can be compared without advancing time.
  EXPECT_NE(a.snd_una, b.snd_una);
  EXPECT_NE(a.own_port, b.own_port);
}

TEST_F(TcpOpen, SynGoesAgainWithGrowingIntervalsUntilSockdelayAborts) {
  _tcp_Socket s;
  ASSERT_EQ(tcp_open(&s, 0, TCP_PEER, 7, nullptr), 1);
  advance(10);
  // Reading the first SYN here takes it out of the record of sent segments, so `at` collects
  // repeats only.
  ASSERT_EQ(sent().size(), 1u);
  std::vector<uint32_t> at;
  for (uint32_t t = 0; t < 31000 && s.state == SYNSENT; t += 10) {
    advance(10);
    for (const auto& seg : sent())
      if (seg.flags == SYN) at.push_back(t);
  }
  ASSERT_GE(at.size(), 4u);
  // Comparing two gaps takes three times, hence the start at 2; with four entries two pairs of
  // gaps are compared. The times are those before each 10 ms step, an offset that cancels out in
  // the differences.
  for (size_t i = 2; i < at.size(); ++i) EXPECT_GT(at[i] - at[i - 1], at[i - 1] - at[i - 2]);
  EXPECT_FALSE(tcp_linked(&s));
  EXPECT_STREQ(s.err_text, "Timeout, aborting");
  // 1025 is the first port of the automatic search, which this open got because nothing else was
  // marked.
  EXPECT_FALSE(port_marked(1025));
}

TEST_F(TcpOpen, UnansweredArpEndsTheAttemptWithNoArpReply) {
  _tcp_Socket s;
  uint32_t nobody = ip4(10, 0, 0, 77);
  ASSERT_EQ(tcp_open(&s, 0, nobody, 7, nullptr), 1);
  advance(10);
  // With no answer for the address the record must stay in RESOLVE; a SYN cannot go out without a
  // hardware address.
  EXPECT_EQ(s.state, RESOLVE);
  advance(5000);
  EXPECT_FALSE(tcp_linked(&s));
  EXPECT_STREQ(s.err_text, "No ARP reply");
  EXPECT_FALSE(port_marked(s.own_port));
}

TEST_F(TcpOpen, HandshakeTakesThePeerMssAndAcknowledgesTheSynAck) {
  _tcp_Socket s;
  open_active(s, 8192, opt_mss(536));
  EXPECT_EQ(s.max_seg, 536u);
  // A SYN takes one sequence number, so the next byte expected is the peer's initial number plus
  // 1. The same holds on our side for snd_una.
  EXPECT_EQ(s.rcv_nxt, TCP_PEER_ISN + 1);
  EXPECT_EQ(s.snd_una, our_next());
  EXPECT_EQ(tcp_handshake_done(&s), 1);
}

TEST_F(TcpOpen, ATinyPeerMssIsRaisedToTheFloor) {
  _tcp_Socket s;
  open_active(s, 8192, opt_mss(1));
  EXPECT_EQ(s.max_seg, TCP_MIN_PEER_MSS);
}

TEST_F(TcpOpen, RefusedConnectionEndsTheWaitWithRemoteReset) {
  _tcp_Socket s;
  sent_tcp syn = start_active(s);
  peer_sends(RST | ACK, {}, [&](tcp_fields& sp) {
    sp.seq = 0;
    // Before the connection is synchronized a reset is judged by its acknowledgement: syn.seq + 1
    // covers exactly our SYN. Sequence number 0 is what a closed port sends in reply to a SYN.
    sp.ack = syn.seq + 1;
  });
  // 7 is neither success nor failure here, so the -1 below must have been stored by the wait.
  int status = 7;
  EXPECT_EQ(sock_wait_for_open(&s, 5, nullptr, &status), -1);
  EXPECT_EQ(status, -1);
  EXPECT_STREQ(s.err_text, "Remote reset connection");
  EXPECT_FALSE(tcp_linked(&s));
  EXPECT_FALSE(port_marked(s.own_port));
}

TEST_F(TcpOpen, ResetInSynsentMustAcknowledgeOurSyn) {
  _tcp_Socket s;
  sent_tcp syn = start_active(s);
  // Two resets that must be ignored: the first acknowledges a number we never sent, the second has
  // no ACK flag and so proves nothing about our SYN.
  peer_sends(RST | ACK, {}, [&](tcp_fields& sp) { sp.ack = syn.seq + 7; });
  peer_sends(RST, {}, [&](tcp_fields& sp) { sp.seq = 0; });
  EXPECT_EQ(s.state, SYNSENT);
  EXPECT_TRUE(tcp_linked(&s));
}

TEST_F(TcpOpen, SynAckOfAnOlderAttemptIsResetAndTheSynGoesAgain) {
  _tcp_Socket s;
  sent_tcp syn = start_active(s);
  // Only syn.seq + 1 would acknowledge this SYN; 100 further on belongs to some other attempt.
  peer_ack = syn.seq + 100;
  peer_sends(SYN | ACK);
  auto out = sent();
  ASSERT_GE(out.size(), 1u);
  EXPECT_EQ(out[0].flags & RST, RST);
  EXPECT_EQ(s.state, SYNSENT);
  advance(1100);
  out = sent();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().flags, SYN);
  // The repeated SYN has to use a new sequence number, not the one the stray answer was measured
  // against.
  EXPECT_NE(out.back().seq, syn.seq);
}

TEST_F(TcpOpen, NoFreePortMakesTheOpenFail) {
  // Every automatic port from 1025 up is taken (marked), 65535 too.
  for (uint32_t p = 1025; p <= 0xFFFF; ++p) mark_localport(uint16_t(p));
  _tcp_Socket s;
  EXPECT_EQ(tcp_open(&s, 0, TCP_PEER, 7, nullptr), 0);
  EXPECT_EQ(stack_errno, E_ADDRINUSE);
  EXPECT_FALSE(tcp_linked(&s));
  // Freeing just the last port makes the search run through the whole range, and the same record
  // must be usable again after its failed open.
  release_localport(0xFFFF);
  EXPECT_EQ(tcp_open(&s, 0, TCP_PEER, 7, nullptr), 1);
  EXPECT_EQ(s.own_port, 0xFFFF);
}

TEST_F(TcpOpen, ReopeningALiveRecordEndsItsConnectionFirst) {
  _tcp_Socket s;
  open_active(s);
  uint16_t old_port = s.own_port;
  ASSERT_EQ(tcp_open(&s, 0, TCP_PEER, 9, nullptr), 1);
  EXPECT_EQ(s.state, RESOLVE);
  // Head of the list and no follower: the record is linked exactly once. Linking it again without
  // unlinking it first would leave it pointing at itself.
  EXPECT_EQ(tcp_socket_list, &s);
  EXPECT_EQ(s.next, nullptr);
  EXPECT_EQ(s.own_port, old_port);   // free again, so the search finds it first
}

// --- closing ----------------------------------------------------------------

class TcpClose : public tcp_fixture {};

TEST_F(TcpClose, CloseWithNothingQueuedSendsFinAndWaitsInFinwt1) {
  _tcp_Socket s;
  open_active(s);
  sock_close(&s);
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, FIN | ACK);
  // our_next() stays at the number of our first data byte, and the tests add whatever was sent
  // since. With no data sent, the FIN takes that number itself.
  EXPECT_EQ(out[0].seq, our_next());
  EXPECT_EQ(s.state, FINWT1);
  EXPECT_STREQ(s.err_text, "Connection closed normally");
}

TEST_F(TcpClose, CloseWithDataQueuedSendsTheFinOnlyOnceTheDataIsAcknowledged) {
  _tcp_Socket s;
  open_active(s);
  ASSERT_EQ(sock_fastwrite(&s, pattern(100).data(), 100), 100);
  auto data = sent();
  ASSERT_EQ(data.size(), 1u);
  _tcp_close(&s);
  // ESTCLOSE remembers the close while the 100 bytes are unacknowledged; the acknowledgement below
  // is what releases the FIN.
  EXPECT_EQ(s.state, ESTCLOSE);
  for (const auto& seg : sent()) EXPECT_EQ(seg.flags & FIN, 0);
  peer_ack = our_next() + 100;
  peer_sends(ACK);
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags & FIN, FIN);
  // The data took offsets 0 to 99, so the FIN has offset 100.
  EXPECT_EQ(out[0].seq, our_next() + 100);
  EXPECT_EQ(s.state, FINWT1);
}

TEST_F(TcpClose, CloseOfAListenerDoesNothingAndAbortSendsNothing) {
  _tcp_Socket s;
  ASSERT_EQ(tcp_listen(&s, 80, 0, 0, nullptr, 0), 1);
  _tcp_close(&s);
  EXPECT_EQ(s.state, LISTEN);
  EXPECT_TRUE(tcp_linked(&s));
  // Abort returns the record's follower in the list, which is null here as the listener was the
  // only entry.
  EXPECT_EQ(_tcp_abort(&s, "t", 1), nullptr);
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(tcp_linked(&s));
}

TEST_F(TcpClose, CloseBeforeTheSynUnlinksAndFreesThePort) {
  _tcp_Socket s;
  ASSERT_EQ(tcp_open(&s, 0, TCP_PEER, 7, nullptr), 1);
  uint16_t port = s.own_port;
  sock_close(&s);
  EXPECT_FALSE(tcp_linked(&s));
  EXPECT_FALSE(port_marked(port));
  // The peer has not heard of this connection yet, so neither a FIN nor a reset is due.
  EXPECT_TRUE(sent().empty());
}

TEST_F(TcpClose, AbortInEstabSendsOneResetAndReturnsTheFollower) {
  _tcp_Socket a, b;
  ASSERT_EQ(tcp_listen(&a, 81, 0, 0, nullptr, 0), 1);
  open_active(b);
  uint16_t port = b.own_port;
  // New records are linked at the head: b was opened after a, so a is its follower and the value
  // the abort must return.
  ASSERT_EQ(tcp_socket_list, &b);
  EXPECT_EQ(_tcp_abort(&b, "t", 1), &a);
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, RST | ACK);
  EXPECT_EQ(out[0].seq, our_next());
  EXPECT_TRUE(out[0].data.empty());
  EXPECT_STREQ(b.err_text, "TCP Abort");
  EXPECT_FALSE(port_marked(port));
}

TEST_F(TcpClose, AbortAfterOurFinCarriesTheNumberBehindIt) {
  _tcp_Socket s;
  open_active(s);
  sock_close(&s);
  sent();
  TCP_ABORT(&s);
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, RST | ACK);
  // The FIN used up one sequence number, so the reset comes one behind it.
  EXPECT_EQ(out[0].seq, our_next() + 1);
}

TEST_F(TcpClose, ResetOutsideTheWindowIsBelievedInNothing) {
  _tcp_Socket s;
  open_active(s);
  ASSERT_EQ(sock_fastwrite(&s, pattern(100).data(), 100), 100);
  sent();
  peer_ack = our_next() + 100;
  // The segment also acknowledges all 100 bytes. Its sequence number lies 5000 past the expected
  // one, so neither its RST nor its ACK may take effect: tx_len stays 100 and snd_una stays put.
  peer_sends(RST | ACK, {}, [](tcp_fields& sp) { sp.seq += 5000; });
  EXPECT_EQ(s.state, ESTAB);
  EXPECT_EQ(s.tx_len, 100);
  EXPECT_EQ(s.snd_una, our_next());
}

}  // namespace
}  // namespace kiwa
