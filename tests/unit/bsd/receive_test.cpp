// The receive calls by socket type and state: the end of a stream, waits
// that end, bad arguments, data that outlives its connection, vectors,
// raw datagrams and packet frames.
#include <gtest/gtest.h>

#include <cstring>

#include "bsd/receive.h"
#include "bsd/socket.h"
#include "bsd_fixture.h"
#include "diag/pcstat.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "platform/clock.h"
#include "support/ip4_frames.h"
#include "transport/pctcp.h"

namespace kiwa {
namespace {

using namespace kiwa_test;

class Receive : public bsd_fixture {
 public:
  // A datagram socket associated with the peer's port 7.
  int connected_dgram() {
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(connect_to(u, TCP_PEER, 7), 0) << stack_errno;
    return u;
  }
  uint16_t own_port(int fd) { return record_of(fd)->udp->own_port; }
  // Lets the stack take in what is on the wire.
  void poll() { tcp_tick(nullptr); }
  uint64_t ms_since(uint64_t t0) { return (emu::now_ns() - t0) / 1000000u; }
};

sockaddr* as_sa(void* p) { return static_cast<sockaddr*>(p); }

TEST_F(Receive, TheEndOfAStreamGivesZeroEveryTime) {
  int s = connected_stream();
  peer_sends(ACK | PSH | FIN, text("hello"));
  char buf[16] = {};
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 5);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 0);
  EXPECT_EQ(read_s(s, buf, sizeof buf), 0);
  EXPECT_EQ(kiwa::read(s, buf, sizeof buf), 0);
  EXPECT_TRUE(record_of(s)->state_bits & SS_CLOSED);
  EXPECT_FALSE(record_of(s)->state_bits & SS_CONNECTED);
  close_socket(s);
}

// The peer's reset comes after its FIN while data is still unread: the
// data comes first, then the end.
TEST_F(Receive, DataBeforeAResetIsReadFirst) {
  int s = connected_stream();
  const bytes data = pattern(300, 3);
  peer_sends(ACK | PSH | FIN, data);
  peer_sends(RST | ACK);
  Socket* sk = record_of(s);
  ASSERT_EQ(sk->tcp->proto_kind, 0);   // the native socket is gone
  ASSERT_EQ(sk->tcp->rx_len, 300);
  EXPECT_EQ(sk->pending_errno, E_CONNRESET);
  bytes got(1000);
  EXPECT_EQ(recv(s, got.data(), 100, MSG_PEEK), 100);
  EXPECT_EQ(recv(s, got.data(), int(got.size()), 0), 300) << stack_errno;
  got.resize(300);
  EXPECT_EQ(got, data);
  EXPECT_EQ(recv(s, got.data(), 10, 0), 0);
  EXPECT_EQ(recv(s, got.data(), 10, 0), 0);
  close_socket(s);
}

// Reset with nothing unread: the socket stops receiving.
TEST_F(Receive, AResetWithNothingWaitingIsReported) {
  int s = connected_stream();
  peer_sends(RST | ACK);
  char buf[8];
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), -1);
  EXPECT_EQ(stack_errno, E_CONNRESET);
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), -1);
  EXPECT_EQ(stack_errno, E_CONNRESET);
  close_socket(s);
}

TEST_F(Receive, NonBlockingWithNothingWaiting) {
  int t = connected_stream();
  int u = connected_dgram();
  int r = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  int p = socket(AF_PACKET, SOCK_DGRAM, 0);
  char buf[64];
  for (int fd : {t, u, r}) {
    SCOPED_TRACE(fd);
    record_of(fd)->state_bits |= SS_NONBLOCK;
    EXPECT_EQ(recv(fd, buf, sizeof buf, 0), -1);
    EXPECT_EQ(stack_errno, E_WOULDBLOCK);
  }
  // A packet socket never waits, blocking or not.
  uint64_t t0 = emu::now_ns();
  EXPECT_EQ(recv(p, buf, sizeof buf, 0), 0);
  EXPECT_EQ(emu::now_ns(), t0);
  for (int fd : {t, u, r, p}) close_socket(fd);
}

// A stream waits without limit unless INACTIVE is set; datagram and raw
// sockets wait for their wait limit.
TEST_F(Receive, WaitsEndWithTheirLimit) {
  int s = connected_stream();
  record_of(s)->wait_s = 2;
  uint64_t t0 = emu::now_ns();
  bool sent = false;
  on_yield = [&] {
    if (ms_since(t0) >= 3000 && !sent) {
      sent = true;
      inject_segment(ACK | PSH, text("late"));
    }
  };
  char buf[64] = {};
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 4);
  EXPECT_GE(ms_since(t0), 3000u);
  on_yield = nullptr;

  cfg_inactive = 1;
  t0 = emu::now_ns();
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), -1);
  EXPECT_EQ(stack_errno, E_TIMEDOUT);
  EXPECT_GE(ms_since(t0), 2000u);
  EXPECT_LE(ms_since(t0), 2100u);
  cfg_inactive = 0;

  int u = connected_dgram();
  int r = socket(AF_INET, SOCK_RAW, 0);
  for (int fd : {u, r}) {
    record_of(fd)->wait_s = 1;
    t0 = emu::now_ns();
    EXPECT_EQ(recv(fd, buf, sizeof buf, 0), -1);
    EXPECT_EQ(stack_errno, E_TIMEDOUT);
    EXPECT_GE(ms_since(t0), 1000u);
    EXPECT_LE(ms_since(t0), 1100u);
  }
  for (int fd : {s, u, r}) close_socket(fd);
}

// MSG_WAITALL waits for every byte asked for on a blocking socket; a
// non-blocking one takes what is there.
TEST_F(Receive, WaitAllOnlyWhereTheCallMayWait) {
  int s = connected_stream();
  peer_sends(ACK | PSH, text("first "));
  uint64_t t0 = emu::now_ns();
  bool sent = false;
  on_yield = [&] {
    if (!sent && ms_since(t0) >= 500) {
      sent = true;
      inject_segment(ACK | PSH, text("second"));
    }
  };
  char buf[32] = {};
  EXPECT_EQ(recv(s, buf, 12, MSG_WAITALL), 12);
  EXPECT_STREQ(buf, "first second");
  on_yield = nullptr;
  record_of(s)->state_bits |= SS_NONBLOCK;
  peer_sends(ACK | PSH, text("third"));
  t0 = emu::now_ns();
  EXPECT_EQ(recv(s, buf, sizeof buf, MSG_WAITALL), 5);
  EXPECT_EQ(emu::now_ns(), t0);
  close_socket(s);
}

// Bad arguments fail before anything is taken: what waits is still there.
TEST_F(Receive, BadArgumentsTakeNothing) {
  int s = connected_stream();
  int u = connected_dgram();
  int p = socket(AF_PACKET, SOCK_DGRAM, 0);
  int unconnected = socket(AF_INET, SOCK_STREAM, 0);
  peer_sends(ACK | PSH, text("waiting"));
  char buf[32];
  uint8_t from[32];
  enum length_pointer { NONE, GIVEN, LOW };
  const struct {
    const char* what;
    int fd;
    void* buf;
    int len, flags;
    bool from;
    length_pointer at;
    int fromlen;
    int err;
  } rows[] = {
      {"fromlen 12", s, buf, 32, 0, true, GIVEN, 12, E_ADDRNOTAVAIL},
      {"fromlen 15 on a datagram socket", u, buf, 32, 0, true, GIVEN, 15, E_ADDRNOTAVAIL},
      {"fromlen 19 on a packet socket", p, buf, 32, 0, true, GIVEN, 19, E_ADDRNOTAVAIL},
      {"a negative fromlen", s, buf, 32, 0, true, GIVEN, -16, E_ADDRNOTAVAIL},
      {"MSG_OOB", s, buf, 32, MSG_OOB, false, NONE, 0, E_WOULDBLOCK},
      {"PEEK with WAITALL", s, buf, 32, MSG_PEEK | MSG_WAITALL, false, NONE, 0, E_INVAL},
      {"a null buffer", s, nullptr, 10, 0, false, NONE, 0, E_FAULT},
      {"a low buffer", s, reinterpret_cast<void*>(16), 10, 0, false, NONE, 0, E_FAULT},
      {"a wrapping buffer", s, reinterpret_cast<void*>(0xFFFFFFF0u), 100, 0, false, NONE, 0, E_FAULT},
      {"a negative length", s, buf, -1, 0, false, NONE, 0, E_INVAL},
      {"a low length pointer", s, buf, 32, 0, true, LOW, 0, E_FAULT},
      {"no socket", 4321, buf, 32, 0, false, NONE, 0, E_BADF},
      {"a standard stream", 1, buf, 32, 0, false, NONE, 0, E_NOTSOCK},
      {"no local address", unconnected, buf, 32, 0, false, NONE, 0, E_NOTCONN},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    int fromlen = r.fromlen;
    int* len_at = r.at == GIVEN ? &fromlen : r.at == LOW ? reinterpret_cast<int*>(uintptr_t(16)) : nullptr;
    stack_errno = 0;
    EXPECT_EQ(recvfrom(r.fd, r.buf, r.len, r.flags, r.from ? as_sa(from) : nullptr, len_at), -1);
    EXPECT_EQ(stack_errno, r.err);
  }
  // A huge length wraps from the stack's upper addresses only.
  if (reinterpret_cast<uintptr_t>(buf) > 0x80000001u) {
    EXPECT_EQ(recv(s, buf, 0x7FFFFFFF, 0), -1);
    EXPECT_EQ(stack_errno, E_FAULT);
  }
  // A low address buffer with room enough.
  int fromlen = 16;
  EXPECT_EQ(recvfrom(s, buf, 32, 0, reinterpret_cast<sockaddr*>(uintptr_t(64)), &fromlen), -1);
  EXPECT_EQ(stack_errno, E_FAULT);
  EXPECT_EQ(record_of(s)->tcp->rx_len, 7);
  fromlen = sizeof from;
  EXPECT_EQ(recvfrom(s, buf, 32, 0, as_sa(from), &fromlen), 7);
  EXPECT_EQ(fromlen, 16);
  auto* peer = reinterpret_cast<sockaddr_in*>(from);
  EXPECT_EQ(ntohl(peer->sin_addr.s_addr), TCP_PEER);
  EXPECT_EQ(ntohs(peer->sin_port), TCP_PEER_PORT);
  for (int fd : {s, u, p, unconnected}) close_socket(fd);
}

TEST_F(Receive, ADatagramIsReadWholeOrCut) {
  int u = connected_dgram();
  record_of(u)->state_bits |= SS_NONBLOCK;
  const bytes big = pattern(1472, 9);
  peer_udp(7, own_port(u), big);
  poll();
  bytes got(2000);
  uint8_t from[16];
  int fromlen = sizeof from;
  EXPECT_EQ(recv(u, got.data(), 100, MSG_PEEK), 100);
  EXPECT_EQ(recvfrom(u, got.data(), int(got.size()), 0, as_sa(from), &fromlen), 1472);
  EXPECT_TRUE(std::equal(big.begin(), big.end(), got.begin()));
  auto* peer = reinterpret_cast<sockaddr_in*>(from);
  EXPECT_EQ(ntohs(peer->sin_port), 7);
  EXPECT_EQ(ntohl(peer->sin_addr.s_addr), TCP_PEER);

  // Longer than the caller's buffer: the rest is no datagram of its own.
  peer_udp(7, own_port(u), pattern(200, 1));
  poll();
  uint32_t cut = udp_counters.fullsock;
  EXPECT_EQ(recv(u, got.data(), 50, 0), 50);
  EXPECT_EQ(udp_counters.fullsock, cut + 1);
  EXPECT_EQ(recv(u, got.data(), int(got.size()), 0), -1);
  EXPECT_EQ(stack_errno, E_WOULDBLOCK);
  close_socket(u);
}

TEST_F(Receive, AReadVectorTakesWhatWaits) {
  int s = connected_stream();
  peer_sends(ACK | PSH, pattern(150, 5));
  uint8_t a[100], b[100], c[100];
  std::memset(b, 0xEE, sizeof b);
  std::memset(c, 0xEE, sizeof c);
  iovec v[3] = {{a, 100}, {b, 100}, {c, 100}};
  EXPECT_EQ(readv_s(s, v, 3), 150);
  const bytes want = pattern(150, 5);
  EXPECT_EQ(0, std::memcmp(a, want.data(), 100));
  EXPECT_EQ(0, std::memcmp(b, want.data() + 100, 50));
  EXPECT_EQ(b[50], 0xEE);
  EXPECT_EQ(c[0], 0xEE);

  // Exactly one element's worth: the call does not wait for more.
  peer_sends(ACK | PSH, pattern(100, 6));
  uint64_t t0 = emu::now_ns();
  EXPECT_EQ(readv_s(s, v, 3), 100);
  EXPECT_EQ(emu::now_ns(), t0);

  // Every element is checked before any byte moves.
  peer_sends(ACK | PSH, pattern(40, 7));
  iovec bad[2] = {{a, 100}, {reinterpret_cast<void*>(16), 10}};
  EXPECT_EQ(readv_s(s, bad, 2), -1);
  EXPECT_EQ(stack_errno, E_FAULT);
  EXPECT_EQ(readv_s(s, v, -1), -1);
  EXPECT_EQ(stack_errno, E_INVAL);
  EXPECT_EQ(readv_s(s, v, 0x20000000), -1);
  EXPECT_EQ(stack_errno, E_FAULT);
  EXPECT_EQ(record_of(s)->tcp->rx_len, 40);
  close_socket(s);
}

TEST_F(Receive, AMessageTellsItsSender) {
  int u = connected_dgram();
  peer_udp(7, own_port(u), pattern(120, 2));
  poll();
  uint8_t a[100], b[100];
  sockaddr_in name{};
  iovec v[2] = {{a, 100}, {b, 100}};
  msghdr m{&name, sizeof name, v, 2};
  EXPECT_EQ(recvmsg(u, &m, 0), 120);
  EXPECT_EQ(m.msg_namelen, 16);
  EXPECT_EQ(ntohs(name.sin_port), 7);
  const bytes want = pattern(120, 2);
  EXPECT_EQ(0, std::memcmp(b, want.data() + 100, 20));
  // A datagram that fills the first element is the whole answer.
  peer_udp(7, own_port(u), pattern(100, 4));
  poll();
  EXPECT_EQ(recvmsg(u, &m, 0), 100);
  msghdr none{nullptr, 0, nullptr, 2};
  EXPECT_EQ(recvmsg(u, &none, 0), -1);
  EXPECT_EQ(stack_errno, E_FAULT);
  EXPECT_EQ(recvmsg(u, reinterpret_cast<msghdr*>(uintptr_t(32)), 0), -1);
  EXPECT_EQ(stack_errno, E_FAULT);
  close_socket(u);
}

bytes icmp_datagram(uint32_t src, size_t data_len, uint8_t seed) {
  ip4_fields f;
  f.src = src;
  f.dst = TCP_OWN;
  f.proto = 1;
  return ip4_datagram(f, icmp_echo(0, 0x4242, seed, pattern(data_len, seed)));
}

TEST_F(Receive, RawDatagramsOldestFirstWithTheirHeader) {
  int r = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  Socket* sk = record_of(r);
  const bytes a = icmp_datagram(ip4(10, 0, 0, 11), 20, 1), b = icmp_datagram(ip4(10, 0, 0, 12), 30, 2),
              c = icmp_datagram(ip4(10, 0, 0, 13), 40, 3), d = icmp_datagram(ip4(10, 0, 0, 14), 50, 4);
  store_raw(sk, a);
  store_raw(sk, b);
  store_raw(sk, c);
  bytes got(200);
  sockaddr_in from{};
  int fromlen = sizeof from;
  EXPECT_EQ(recv(r, got.data(), 19, 0), -1);   // no room for the header
  EXPECT_EQ(stack_errno, E_INVAL);
  EXPECT_EQ(recvfrom(r, got.data(), int(got.size()), 0, as_sa(&from), &fromlen), int(a.size()));
  EXPECT_TRUE(std::equal(a.begin(), a.end(), got.begin()));
  EXPECT_EQ(ntohl(from.sin_addr.s_addr), ip4(10, 0, 0, 11));
  EXPECT_EQ(from.sin_port, 0);
  store_raw(sk, d);   // into the buffer a left: newer, though first in the chain
  EXPECT_EQ(recv(r, got.data(), 20, 0), 20);   // the header only, and b is gone
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + 20, got.begin()));
  EXPECT_EQ(recv(r, got.data(), int(got.size()), MSG_PEEK), int(c.size()));
  EXPECT_EQ(recv(r, got.data(), int(got.size()), 0), int(c.size()));
  EXPECT_EQ(recv(r, got.data(), int(got.size()), 0), int(d.size()));
  EXPECT_TRUE(std::equal(d.begin(), d.end(), got.begin()));
  close_socket(r);
}

// --- Packet sockets on every link class ---------------------------------------

struct link_case {
  const char* name;
  uint8_t cls;
  unsigned hdr;        // link header length
  int dst_at;          // where the destination address starts, -1: none
  uint16_t hatype;
};

class PacketReceive : public bsd_fixture, public ::testing::WithParamInterface<link_case> {
 public:
  PacketReceive() { wire_class = GetParam().cls; }
};

// A frame of the class: its link header (type 0x0806 in the last two bytes
// where the class has a type), then some payload.
bytes link_frame(const link_case& c, const uint8_t* dst) {
  bytes f(c.hdr + 28, 0x11);
  if (c.dst_at >= 0) std::memcpy(f.data() + c.dst_at, dst, 6);
  if (c.hdr >= 2) {
    f[c.hdr - 2] = 0x08;
    f[c.hdr - 1] = 0x06;
  }
  return f;
}

TEST_P(PacketReceive, FramesAndTheirLinkAddress) {
  const link_case& c = GetParam();
  // A serial link's driver takes no receive mode, which a packet socket
  // asks for once: made here as if it had been asked before.
  if (c.hdr == 0) sock_promisc_requested = 1;
  int p = socket(AF_PACKET, SOCK_DGRAM, 0);
  ASSERT_GE(p, 3) << stack_errno;
  Socket* sk = record_of(p);
  uint8_t buf[1600];
  sockaddr_ll from{};
  int fromlen = sizeof from;
  EXPECT_EQ(recvfrom(p, buf, sizeof buf, 0, as_sa(&from), &fromlen), 0);   // an empty ring
  const uint8_t group[6] = {0x01, 0, 0x5E, 0, 0, 1}, other[6] = {0x02, 9, 9, 9, 9, 9};
  const struct {
    const uint8_t* dst;
    uint8_t type;
  } rows[] = {{_eth_own_mac, 0}, {_eth_broadcast_mac, 1}, {group, 2}, {other, 3}};
  for (const auto& r : rows) {
    bytes f = link_frame(c, r.dst);
    store_frame(sk, f);
    EXPECT_EQ(_sock_packet_ready(sk), 1);
    fromlen = sizeof from;
    std::memset(&from, 0x77, sizeof from);
    ASSERT_EQ(recvfrom(p, buf, sizeof buf, 0, as_sa(&from), &fromlen), int(f.size()));
    EXPECT_EQ(0, std::memcmp(buf, f.data(), f.size()));
    EXPECT_EQ(fromlen, 20);
    EXPECT_EQ(from.sll_family, AF_PACKET);
    EXPECT_EQ(from.sll_ifindex, 1);
    EXPECT_EQ(from.sll_hatype, c.hatype);
    // A link without a type field tells none, and no packet type.
    EXPECT_EQ(from.sll_protocol, c.hdr ? htons(0x0806) : 0);
    EXPECT_EQ(from.sll_pkttype, c.dst_at >= 0 ? r.type : 0);
    EXPECT_EQ(from.sll_addr[0], 0);
  }
  // Longer than the buffer: cut, and the frame is taken.
  store_frame(sk, link_frame(c, other));
  EXPECT_EQ(recv(p, buf, 10, 0), 10);
  EXPECT_EQ(_sock_packet_ready(sk), 0);
  close_socket(p);
}

INSTANTIATE_TEST_SUITE_P(Classes, PacketReceive,
                         ::testing::Values(link_case{"ethernet", PDCLASS_ETHER, 14, 0, 1},
                                           link_case{"token_ring", PDCLASS_TOKEN, 22, 2, 6},
                                           link_case{"fddi", PDCLASS_FDDI, 21, 1, 10},
                                           link_case{"slip", PDCLASS_SLIP, 0, -1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiwa
