// The transmit calls: datagram sockets aimed and aimed again, what a
// stream sends when it may not wait, datagram sizes and broadcasts, the end
// of sending, raw datagrams with built and supplied headers, packet frames
// and vectors.
#include <gtest/gtest.h>

#include <cstring>

#include "bsd/socket.h"
#include "bsd/transmit.h"
#include "bsd_fixture.h"
#include "core/fortify.h"
#include "diag/pcstat.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "net/chksum.h"
#include "platform/clock.h"
#include "support/ip4_frames.h"
#include "support/link_wire.h"
#include "support/udp_frames.h"
#include "transport/pctcp.h"
#include "transport/ports.h"

namespace kiwa {
namespace {

using namespace kiwa_test;

class Transmit : public bsd_fixture {
 public:
  int sendto_peer(int fd, const bytes& data, uint32_t ip = TCP_PEER, uint16_t port = 7, int flags = 0) {
    sockaddr_in a = address(ip, port);
    return sendto(fd, data.data(), int(data.size()), flags, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::vector<sent_ip4> sent_datagrams() {
    std::vector<sent_ip4> out;
    for (const bytes& f : frames()) {
      sent_ip4 ip = parse_sent(f);
      if (ip.ok) out.push_back(ip);
    }
    return out;
  }
  // What the stream sent from now on, the peer acknowledging every byte and
  // the FIN as they come.
  bytes stream_out(bool* fin = nullptr) {
    bytes went;
    bool fin_seen = false;
    for (int round = 0; round < 20; ++round) {
      for (const sent_tcp& t : sent_tcp_all(frames())) {
        went.insert(went.end(), t.data.begin(), t.data.end());
        fin_seen = fin_seen || (t.flags & FIN);
      }
      peer_ack = our_seq + uint32_t(went.size()) + (fin_seen ? 1 : 0);
      peer_sends(ACK);
      run_for(50);
    }
    if (fin) *fin = fin_seen;
    return went;
  }
  // Fills the stream's queue until `free` bytes are left (nothing is
  // acknowledged meanwhile).
  void leave_free(int s, uint32_t free) {
    Socket* sk = record_of(s);
    uint32_t fill = sock_tx_left(sk->tcp) - free;
    bytes filler(fill, 'f');
    ASSERT_EQ(send(s, filler.data(), int(fill), 0), int(fill));
    ASSERT_EQ(sock_tx_left(sk->tcp), free);
    frames();
  }
  // The payload of a datagram sent as fragments, joined in order.
  static bytes joined(const std::vector<sent_ip4>& pieces) {
    bytes out;
    for (const auto& p : pieces) {
      EXPECT_EQ(unsigned(p.frag & 0x1FFF) * 8, out.size());
      out.insert(out.end(), p.payload.begin(), p.payload.end());
    }
    return out;
  }
};

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(Transmit, ADatagramSocketIsAimedBySendto) {
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  const bytes data = text("to the peer");
  EXPECT_EQ(send(u, data.data(), int(data.size()), 0), -1);
  EXPECT_EQ(stack_errno, E_INVAL);
  EXPECT_EQ(write_s(u, data.data(), int(data.size())), -1);
  EXPECT_EQ(stack_errno, E_INVAL);
  EXPECT_TRUE(frames().empty());
  EXPECT_EQ(sendto_peer(u, data), int(data.size()));
  auto out = sent_udp_all(frames());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ip.dst, TCP_PEER);
  EXPECT_EQ(out[0].dport, 7);
  EXPECT_TRUE(out[0].checksum_good);
  EXPECT_EQ(out[0].data, data);
  EXPECT_TRUE(record_of(u)->state_bits & SS_CONNECTED);
  // Now it has a peer: send goes there.
  EXPECT_EQ(send(u, data.data(), int(data.size()), 0), int(data.size()));
  EXPECT_EQ(sent_udp_all(frames()).size(), 1u);
  close_socket(u);
}

// Aimed once for every datagram to the same peer; aimed again, with its own
// port and receive area, when the peer changes.
TEST_F(Transmit, AimedAgainOnlyWhenThePeerChanges) {
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  unsigned long heap = fortify_get_current();
  trace_log log;
  EXPECT_EQ(sendto_peer(u, text("one")), 3);
  Socket* sk = record_of(u);
  const uint16_t port = sk->udp->own_port;
  const uint8_t* area = sk->udp->rx_data;
  EXPECT_EQ(sendto_peer(u, text("two")), 3);
  EXPECT_EQ(count_of(log.text(), "\nconnect:"), 1);
  EXPECT_FALSE(log.has("reconnecting"));
  EXPECT_EQ(sendto_peer(u, text("three"), TCP_PEER, 9), 5);
  EXPECT_EQ(count_of(log.text(), ", reconnecting"), 1);
  EXPECT_EQ(count_of(log.text(), "\nconnect:"), 2);
  EXPECT_EQ(sk->udp->own_port, port);
  EXPECT_EQ(sk->udp->rx_data, area);
  EXPECT_EQ(sk->udp->max_rx_data, 8192 - 1);
  EXPECT_TRUE(localport_in_use(port, 1));
  auto out = sent_udp_all(frames());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].dport, 9);
  EXPECT_EQ(out[2].sport, port);
  // The new peer's datagrams arrive in the kept area.
  peer_udp(9, port, text("answer"));
  char buf[16] = {};
  EXPECT_EQ(recv(u, buf, sizeof buf, 0), 6);
  for (uint16_t p = 10; p < 14; ++p) EXPECT_EQ(sendto_peer(u, text("x"), TCP_PEER, p), 1);
  close_socket(u);
  run_for(600);
  EXPECT_EQ(record_of(u), nullptr);
  EXPECT_LE(fortify_get_current(), heap);
}

// An association that failed leaves the peer stored but the socket not
// connected: the next destination is tried, not refused as connected, and
// the receive area the failed one got is not lost.
TEST_F(Transmit, AFailedAssociationIsNoneAtAll) {
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  unsigned long heap = fortify_get_current();
  EXPECT_EQ(sendto_peer(u, text("nobody"), ip4(10, 0, 0, 77), 7), -1);
  EXPECT_EQ(stack_errno, E_HOSTUNREACH);
  EXPECT_EQ(sendto_peer(u, text("peer")), 4);
  EXPECT_EQ(sent_udp_all(frames()).size(), 1u);
  // Aimed again at an address connect refuses, then by connect itself.
  sockaddr_ll link{};
  link.sll_family = AF_PACKET;
  EXPECT_EQ(sendto(u, "x", 1, 0, reinterpret_cast<sockaddr*>(&link), sizeof link), -1);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(7);
  a.sin_addr.s_addr = htonl(TCP_PEER);
  EXPECT_EQ(connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close_socket(u);
  run_for(600);
  EXPECT_EQ(record_of(u), nullptr);
  EXPECT_LE(fortify_get_current(), heap);
}

// A closed datagram socket's record stays until the daemon's next pass. A
// send that aims it elsewhere runs connect, whose way out would run that
// pass: the record must outlive the send, and its receive area is given
// back with it.
TEST_F(Transmit, AClosedDatagramSocketAimedElsewhereOutlivesTheSend) {
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  unsigned long heap = fortify_get_current();
  ASSERT_EQ(sendto_peer(u, text("first")), 5);
  ASSERT_EQ(close_socket(u), 0);
  ASSERT_NE(record_of(u), nullptr) << "kept for the daemon";
  sendto_peer(u, text("second"), TCP_PEER, 9);
  EXPECT_EQ(record_of(u), nullptr) << "the daemon's pass came after the send";
  EXPECT_EQ(fortify_check_all("transmit_test", __LINE__), 0) << "nothing written to freed memory";
  EXPECT_LE(fortify_get_current(), heap);
}

TEST_F(Transmit, ANonBlockingStreamSendsWhatFits) {
  int s = connected_stream();
  record_of(s)->state_bits |= SS_NONBLOCK;
  leave_free(s, 2047);
  const bytes data = pattern(10000, 1);
  EXPECT_EQ(send(s, data.data(), int(data.size()), 0), 2047);
  EXPECT_EQ(record_of(s)->tcp->tx_len, int(sock_tx_size(record_of(s)->tcp)) - 1);
  EXPECT_EQ(send(s, data.data(), int(data.size()), 0), -1);
  EXPECT_EQ(stack_errno, E_WOULDBLOCK);
  bytes went = stream_out();
  ASSERT_GE(went.size(), 2047u);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 2047, went.end() - 2047));
  close_socket(s);
}

struct size_case {
  const char* what;
  uint32_t peer;
  int len;
  bool nonblocking;
  int result;
  int err;
  size_t frames;
};

TEST_F(Transmit, DatagramSizes) {
  const size_case rows[] = {
      {"one frame", TCP_PEER, 1472, false, 1472, 0, 1},
      {"fragments", TCP_PEER, 2000, false, 2000, 0, 2},
      {"fragments, not blocking", TCP_PEER, 2000, true, 2000, 0, 2},
      {"the largest", TCP_PEER, 65507, false, 65507, 0, 45},
      {"one byte too many", TCP_PEER, 65508, false, -1, E_MSGSIZE, 0},
      {"empty", TCP_PEER, 0, false, 0, 0, 1},
      {"a broadcast in one frame", 0xFFFFFFFF, 1472, false, 1472, 0, 1},
      {"a broadcast too long for a frame", 0xFFFFFFFF, 1473, false, -1, E_MSGSIZE, 0},
  };
  const bytes data = pattern(65508, 4);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(connect_to(u, r.peer, 7), 0);
    if (r.nonblocking) record_of(u)->state_bits |= SS_NONBLOCK;
    frames();
    uint32_t rawout = ip4_counters.rawout, odropped = ip4_counters.odropped;
    stack_errno = 0;
    EXPECT_EQ(send(u, data.data(), r.len, 0), r.result);
    EXPECT_EQ(stack_errno, r.err);
    auto out = sent_datagrams();
    ASSERT_EQ(out.size(), r.frames);
    if (r.err == E_MSGSIZE) {
      EXPECT_EQ(ip4_counters.rawout - rawout, r.peer == TCP_PEER ? 1u : 0u);
      EXPECT_EQ(ip4_counters.odropped - odropped, r.peer == TCP_PEER ? 0u : 1u);
    }
    if (r.result >= 0) {
      bytes udp = joined(out);
      ASSERT_EQ(udp.size(), size_t(r.len) + 8);
      EXPECT_EQ(be16(udp.data() + 4), r.len + 8);
      EXPECT_TRUE(std::equal(udp.begin() + 8, udp.end(), data.begin()));
      EXPECT_EQ(pseudo_sum(TCP_OWN, r.peer, 17, udp.data(), udp.size()), 0xFFFF);
      if (r.peer != TCP_PEER) {
        EXPECT_EQ(0, std::memcmp(out[0].eth_dst, _eth_broadcast_mac, 6));
      }
    }
    close_socket(u);
  }
}

TEST_F(Transmit, SendingEndsWithMsgEor) {
  int s = connected_stream();
  frames();
  EXPECT_EQ(send(s, "abc", 3, MSG_EOR), 3);
  EXPECT_TRUE(record_of(s)->state_bits & SS_NO_SEND);
  EXPECT_EQ(send(s, "def", 3, 0), -1);
  EXPECT_EQ(stack_errno, E_PIPE);
  bool fin = false;
  EXPECT_EQ(stream_out(&fin), text("abc"));
  EXPECT_TRUE(fin);

  int u = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_EQ(sendto_peer(u, text("last"), TCP_PEER, 7, MSG_EOR), 4);
  EXPECT_EQ(sendto_peer(u, text("more")), -1);
  EXPECT_EQ(stack_errno, E_PIPE);
  EXPECT_EQ(sent_udp_all(frames()).size(), 1u);
  for (int fd : {s, u}) close_socket(fd);
}

// A socket in user-buffer mode (set here directly) takes datagrams from
// anyone again after each send.
TEST_F(Transmit, UserBufferModeOpensThePeerAgain) {
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(connect_to(u, TCP_PEER, 7), 0);
  Socket* sk = record_of(u);
  sk->state_bits |= SS_USER_BUF;
  EXPECT_EQ(send(u, "hi", 2, 0), 2);
  EXPECT_EQ(sk->udp->peer_ip, 0xFFFFFFFFu);
  EXPECT_EQ(sk->udp->peer_port, 0);
  EXPECT_EQ(send(u, "again", 5, 0), 5);
  auto out = sent_udp_all(frames());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].ip.dst, TCP_PEER);
  EXPECT_EQ(out[1].dport, 7);
  sk->state_bits &= ~SS_USER_BUF;
  close_socket(u);
}

class SerialTransmit : public Transmit {
 public:
  SerialTransmit() { wire_class = PDCLASS_SLIP; }
};

TEST_F(SerialTransmit, NoBroadcastOnASerialLink) {
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(connect_to(u, 0xFFFFFFFF, 7), 0);
  uint32_t odropped = ip4_counters.odropped;
  EXPECT_EQ(send(u, "x", 1, 0), -1);
  EXPECT_EQ(stack_errno, E_ADDRNOTAVAIL);
  EXPECT_EQ(ip4_counters.odropped, odropped + 1);
  EXPECT_TRUE(frames().empty());
  close_socket(u);
}

// --- Raw datagrams ------------------------------------------------------------------

int raw_to_peer(int proto) {
  int r = socket(AF_INET, SOCK_RAW, proto);
  sockaddr_in a = bsd_fixture::address(TCP_PEER, 0);
  EXPECT_EQ(connect(r, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return r;
}

TEST_F(Transmit, RawDatagramsWithTheStacksHeader) {
  const struct {
    int proto, len;
    size_t frames;
  } rows[] = {{253, 100, 1}, {253, 1480, 1}, {253, 1481, 2}, {17, 3000, 3}, {6, 3000, 3}, {1, 5000, 4}};
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.proto << "/" << r.len);
    int fd = raw_to_peer(r.proto);
    frames();
    const bytes data = pattern(size_t(r.len), uint8_t(r.proto));
    EXPECT_EQ(send(fd, data.data(), r.len, 0), r.len);
    auto out = sent_datagrams();
    ASSERT_EQ(out.size(), r.frames);
    for (const auto& ip : out) {
      EXPECT_EQ(ip.proto, r.proto);
      EXPECT_EQ(ip.src, TCP_OWN);
      EXPECT_EQ(ip.dst, TCP_PEER);
      EXPECT_LE(ip.total, 1500u);
      if (r.frames == 1) {
        EXPECT_EQ(ip.ttl, 64);
      }
    }
    // The data as given: no transport header is made for it.
    EXPECT_EQ(joined(out), data);
    close_socket(fd);
  }
}

TEST_F(Transmit, RawOptionsFollowTheHeader) {
  int fd = raw_to_peer(253);
  Socket* sk = record_of(fd);
  // The first-hop word (none), then a record-route option's first bytes.
  static uint8_t opts[] = {0, 0, 0, 0, 7, 3, 4};
  sk->ip_opts = static_cast<uint8_t*>(KIWA_MALLOC(sizeof opts));
  std::memcpy(sk->ip_opts, opts, sizeof opts);
  sk->ip_opts_len = sizeof opts;
  sk->tos = 0x10;
  frames();
  EXPECT_EQ(send(fd, "data", 4, 0), 4);
  auto out = sent_datagrams();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].hlen, 24u);
  EXPECT_EQ(out[0].total, 28u);
  EXPECT_EQ(out[0].tos, 0x10);
  EXPECT_EQ(out[0].payload, text("data"));
  close_socket(fd);
}

bytes caller_header(uint32_t src, uint32_t dst, size_t data_len, uint16_t frag = 0) {
  ip4_fields f;
  f.src = src;
  f.dst = dst;
  f.proto = 1;
  f.frag = frag;
  bytes d = ip4_datagram(f, icmp_echo(8, 0x77, 1, pattern(data_len, 2)));
  return d;
}

// The caller's own header, with the mode bit set directly.
TEST_F(Transmit, RawDatagramsWithTheCallersHeader) {
  int fd = raw_to_peer(IPPROTO_ICMP);
  Socket* sk = record_of(fd);
  sk->ip_flags |= IP_HDRINCL_FLAG;
  frames();
  bytes d = caller_header(0, TCP_PEER, 40);
  d[10] = 0x12;   // a checksum for another source
  d[11] = 0x34;
  EXPECT_EQ(send(fd, d.data(), int(d.size()), 0), int(d.size()));
  auto out = sent_datagrams();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].ok);   // the header sums right again
  EXPECT_EQ(out[0].src, TCP_OWN);
  EXPECT_EQ(out[0].id, 0x1234);
  EXPECT_TRUE(std::equal(d.begin() + 20, d.end(), out[0].payload.begin()));

  // A zero checksum is filled in; the destination is the header's.
  bytes e = caller_header(TCP_OWN, ip4(10, 0, 0, 1), 10);
  e[10] = e[11] = 0;
  EXPECT_EQ(send(fd, e.data(), int(e.size()), 0), int(e.size()));
  out = sent_datagrams();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].ok);

  // Longer than the MTU: refused whatever the don't-fragment bit says, and
  // nothing goes.
  uint32_t rawout = ip4_counters.rawout;
  for (uint16_t frag : {uint16_t(0), uint16_t(0x4000)}) {
    bytes big = caller_header(TCP_OWN, TCP_PEER, 1501 - caller_header(0, 0, 0).size(), frag);
    ASSERT_EQ(big.size(), 1501u);
    EXPECT_EQ(send(fd, big.data(), int(big.size()), 0), -1);
    EXPECT_EQ(stack_errno, E_MSGSIZE);
  }
  EXPECT_EQ(ip4_counters.rawout, rawout + 2);
  EXPECT_EQ(send(fd, d.data(), 19, 0), -1);   // not even a header
  EXPECT_EQ(stack_errno, E_INVAL);
  EXPECT_TRUE(sent_datagrams().empty());
  close_socket(fd);
}

// --- Packet frames ------------------------------------------------------------------

TEST_F(Transmit, PacketFramesGoAsGiven) {
  int p = socket(AF_PACKET, SOCK_DGRAM, 0);
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(0x0806);
  std::memcpy(to.sll_addr, TCP_PEER_MAC, 6);
  auto send_frame = [&](const bytes& f) {
    return sendto(p, f.data(), int(f.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  bytes frame = pattern(60, 3);
  std::memcpy(frame.data(), TCP_PEER_MAC, 6);
  frames();
  EXPECT_EQ(send_frame(bytes(frame.begin(), frame.begin() + 14)), -1);
  EXPECT_EQ(stack_errno, E_INVAL);
  EXPECT_EQ(send_frame(frame), 60);
  auto out = frames();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], frame);
  // A short frame goes out padded; the caller is told what it gave.
  bytes shorter(frame.begin(), frame.begin() + 20);
  EXPECT_EQ(send_frame(shorter), 20);
  out = frames();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), 60u);
  EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), out[0].begin()));
  // The largest frame whole; one byte more is not cut, it is refused.
  bytes largest = pattern(1514, 5);
  EXPECT_EQ(send_frame(largest), 1514);
  out = frames();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], largest);
  EXPECT_EQ(send_frame(pattern(1515, 5)), -1);
  EXPECT_EQ(stack_errno, E_MSGSIZE);
  EXPECT_EQ(send(p, frame.data(), 60, 0), -1);   // no destination
  EXPECT_EQ(stack_errno, E_INVAL);
  EXPECT_TRUE(frames().empty());
  close_socket(p);
}

// --- Vectors --------------------------------------------------------------------------

TEST_F(Transmit, VectorsMoveNothingTwice) {
  int s = connected_stream();
  Socket* sk = record_of(s);
  sk->state_bits |= SS_NONBLOCK;
  const bytes a = pattern(2047, 1), b = pattern(10, 2);
  iovec bad[2] = {{const_cast<uint8_t*>(a.data()), 100}, {reinterpret_cast<void*>(16), 10}};
  frames();
  EXPECT_EQ(writev_s(s, bad, 2), -1);
  EXPECT_EQ(stack_errno, E_FAULT);
  EXPECT_EQ(sk->tcp->tx_len, 0);
  EXPECT_EQ(writev_s(s, bad, -1), -1);
  EXPECT_EQ(stack_errno, E_INVAL);
  // The first element fills the queue; the second cannot go, and the call
  // tells what went.
  leave_free(s, 2047);
  iovec v[2] = {{const_cast<uint8_t*>(a.data()), 2047}, {const_cast<uint8_t*>(b.data()), 10}};
  EXPECT_EQ(writev_s(s, v, 2), 2047);
  EXPECT_EQ(sock_tx_left(sk->tcp), 0u);
  // A short write stops the vector: no byte of a later element goes first.
  stream_out();
  leave_free(s, 2047);
  const bytes c = pattern(3000, 3);
  iovec w[2] = {{const_cast<uint8_t*>(c.data()), 3000}, {const_cast<uint8_t*>(b.data()), 10}};
  EXPECT_EQ(writev_s(s, w, 2), 2047);
  bytes went = stream_out();
  ASSERT_GE(went.size(), 2047u);
  EXPECT_TRUE(std::equal(c.begin(), c.begin() + 2047, went.end() - 2047));
  close_socket(s);
}

TEST_F(Transmit, DatagramVectorsAreOneDatagram) {
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  const bytes a = text("one "), b = text("two "), c = text("three");
  iovec v[3] = {{const_cast<uint8_t*>(a.data()), 4}, {const_cast<uint8_t*>(b.data()), 4},
                {const_cast<uint8_t*>(c.data()), 5}};
  sockaddr_in to = address(TCP_PEER, 7);
  msghdr m{&to, sizeof to, v, 3};
  EXPECT_EQ(sendmsg(u, &m, 0), 13);
  EXPECT_EQ(writev_s(u, v, 3), 13);
  // Without a name the message goes to the peer, as send does.
  msghdr unnamed{nullptr, 0, v, 2};
  EXPECT_EQ(sendmsg(u, &unnamed, 0), 8);
  auto out = sent_udp_all(frames());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].data, text("one two three"));
  EXPECT_EQ(out[1].data, text("one two three"));
  EXPECT_EQ(out[2].data, text("one two "));
  msghdr none{&to, sizeof to, nullptr, 3};
  EXPECT_EQ(sendmsg(u, &none, 0), -1);
  EXPECT_EQ(stack_errno, E_FAULT);
  close_socket(u);
}

// The end of sending comes after the last element, not the first.
TEST_F(Transmit, AMessageEndsSendingAfterItsLastElement) {
  int s = connected_stream();
  frames();
  const bytes a = text("first "), b = text("last");
  iovec v[2] = {{const_cast<uint8_t*>(a.data()), 6}, {const_cast<uint8_t*>(b.data()), 4}};
  msghdr m{nullptr, 0, v, 2};
  EXPECT_EQ(sendmsg(s, &m, MSG_EOR), 10);
  bool fin = false;
  EXPECT_EQ(stream_out(&fin), text("first last"));
  EXPECT_TRUE(fin);
  close_socket(s);
}

}  // namespace
}  // namespace kiwa
