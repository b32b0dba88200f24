// User-buffer receive: UDP datagrams kept in slots of the application's area
// with their senders and read oldest first, a TCP stream appended to it and
// taken out by each read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <tcp.h>

#include "core/hostid.h"
#include "link/pcsed.h"
#include "net/pcarp.h"
#include "support/link_wire.h"
#include "support/tcp_peer.h"
#include "support/udp_frames.h"
#include "sys/kiwa_errno.h"
#include "transport/pcrecv.h"
#include "transport/pctcp.h"
#include "transport/ports.h"

namespace kiwa {
namespace {

using namespace kiwa_test;

constexpr uint32_t OWN = ip4(10, 0, 0, 2);
constexpr uint32_t PEER = ip4(10, 0, 0, 1);
constexpr uint8_t PEER_MAC[6] = {0x02, 0, 0, 0, 0, 0x01};
constexpr uint16_t PORT = 5300;

std::string str(const uint8_t* p, int n) { return n > 0 ? std::string(reinterpret_cast<const char*>(p), size_t(n)) : ""; }

class UserRecvUdp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(open_wire_link(), 0);
    my_ip_addr = OWN;
    my_netmask = ip4(255, 255, 255, 0);
    multihomes = 0;
    ASSERT_EQ(init_localport(), 0xFFFF);
    ASSERT_EQ(udp_listen(&s, PORT, 0xFFFFFFFF, 0, nullptr), 1);
  }
  // The 64 bytes past size are a guard: they keep the value 0xEE unless something writes beyond
  // the area handed to the socket.
  void start(uint32_t size) {
    area.assign(size + 64, 0xEE);
    ASSERT_EQ(sock_recv_init(&s, area.data(), size), 0);
  }
  // Delivers one UDP datagram as an Ethernet frame; the tick makes the stack take it in, so
  // whatever gets stored is in place on return.
  void from(uint32_t src, uint16_t sport, const bytes& data) {
    wire_deliver(eth_frame(_eth_own_mac, PEER_MAC, 0x0800, udp_datagram({src, OWN, sport, PORT}, data)));
    tcp_tick(nullptr);
  }
  // The next datagram: its text, or "#n" for a result n that is not a count.
  std::string next(int peek = 0, uint32_t* src = nullptr, uint16_t* port = nullptr, uint32_t len = 2000) {
    uint8_t buf[2000];
    int n = sock_recv_from(&s, src, port, buf, len, peek);
    return n > 0 ? str(buf, n) : "#" + std::to_string(n);
  }
  // The mode header lies in the socket's own receive buffer while the slots fill the application's
  // area, so a test can damage either one alone.
  const recv_header* header() const { return reinterpret_cast<const recv_header*>(s.rx_data); }
  recv_slot* slot(unsigned i) { return reinterpret_cast<recv_slot*>(area.data()) + i; }

  _udp_Socket s;
  std::vector<uint8_t> area;
};

// A slot takes 1548 bytes and a remainder goes unused: 1547 gives 0 slots, 2000 gives 1, 7740 is
// exactly 5 * 1548, and 65535 gives 42, since 42 * 1548 = 65016.
TEST_F(UserRecvUdp, AreaSizeGivesTheSlotsAndTheDatagramsBeyondThemAreDropped) {
  const struct {
    uint32_t size;
    unsigned slots;
  } cases[] = {{0, 0}, {1547, 0}, {1548, 1}, {2000, 1}, {3096, 2}, {7740, 5}, {65535, 42}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    start(c.size);
    EXPECT_EQ(header()->slots, c.slots);
    // Runs up to and including slots, so one datagram more than fits arrives; the #0 after the
    // reads shows that it was not kept.
    for (unsigned i = 0; i <= c.slots; ++i) from(PEER, uint16_t(2000 + i), text(std::to_string(i).c_str()));
    for (unsigned i = 0; i < c.slots; ++i) EXPECT_EQ(next(), std::to_string(i));
    EXPECT_EQ(next(), "#0");
    // Nothing beyond the area was touched.
    EXPECT_EQ(area[c.size], 0xEE);
    EXPECT_EQ(area.back(), 0xEE);
  }
}

TEST_F(UserRecvUdp, DatagramsAreReadOldestFirstWithTheirSenders) {
  start(3 * 1548);
  from(ip4(10, 0, 0, 7), 1111, text("one"));
  from(ip4(10, 0, 0, 8), 2222, text("two"));
  // A peek leaves the oldest where it is.
  uint32_t src = 0;
  uint16_t port = 0;
  EXPECT_EQ(next(1, &src, &port), "one");
  EXPECT_EQ(next(1), "one");
  EXPECT_EQ(sock_recv_used(&s), 6);
  EXPECT_EQ(next(0, &src, &port), "one");
  EXPECT_EQ(src, net32(ip4(10, 0, 0, 7)));
  EXPECT_EQ(port, net16(1111));
  // The freed first slot takes the next datagram: area order is not arrival order.
  from(ip4(10, 0, 0, 9), 3333, text("three"));
  EXPECT_EQ(next(0, &src, &port), "two");
  EXPECT_EQ(src, net32(ip4(10, 0, 0, 8)));
  EXPECT_EQ(port, net16(2222));
  EXPECT_EQ(next(0, &src, &port), "three");
  EXPECT_EQ(port, net16(3333));
  EXPECT_EQ(next(), "#0");
}

TEST_F(UserRecvUdp, ArrivalOrderHoldsAcrossTheMiddleOfTheCounter) {
  start(2 * 1548);
  for (uint32_t first : {0x7FFFFFFFu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(first);
    // Makes the counter step from 0x7FFFFFFF to 0x80000000 in one round and from 0xFFFFFFFF to 0
    // in the other. A signed comparison would misjudge the first step and a plain unsigned one the
    // second, so the order has to come from the distance between two stamps.
    recv_sequence = first;
    from(PEER, 1000, text("older"));
    from(PEER, 1000, text("newer"));
    EXPECT_EQ(next(), "older");
    EXPECT_EQ(next(), "newer");
  }
}

TEST_F(UserRecvUdp, LengthsAtTheEdges) {
  start(3 * 1548);
  const uint8_t big[1600] = {'b', 'i', 'g'};
  const uint8_t src[14] = {10, 0, 0, 1};
  const uint8_t udp[8] = {0x04, 0x00};
  // A datagram longer than a slot holds is cut.
  sock_recv_daemon(&s, big, sizeof big, src, udp);
  EXPECT_EQ(sock_recv_used(&s), 1514);
  uint8_t buf[2000];
  EXPECT_EQ(sock_recv(&s, buf, sizeof buf), 1514);
  // A short read takes the first bytes; the rest goes with the slot.
  const bytes hundred = pattern(100);
  from(PEER, 1000, hundred);
  EXPECT_EQ(sock_recv(&s, buf, 8), 8);
  EXPECT_EQ(bytes(buf, buf + 8), bytes(hundred.begin(), hundred.begin() + 8));
  EXPECT_EQ(next(), "#0");
  // An empty datagram is there (used counts it as 1), reads as -1 with its
  // sender, and frees its slot.
  from(ip4(10, 0, 0, 7), 4321, {});
  EXPECT_EQ(sock_recv_used(&s), 1);
  uint32_t from_ip = 0;
  uint16_t from_port = 0;
  // Cleared first, because only the errno tells two results of -1 apart: it stays 0 for an empty
  // datagram and becomes E_BADF for a socket outside the mode.
  set_stack_errno(0);
  EXPECT_EQ(next(0, &from_ip, &from_port), "#-1");
  EXPECT_EQ(stack_errno, 0);
  EXPECT_EQ(from_ip, net32(ip4(10, 0, 0, 7)));
  EXPECT_EQ(from_port, net16(4321));
  EXPECT_EQ(sock_recv_used(&s), 0);
  EXPECT_EQ(next(), "#0");
}

TEST_F(UserRecvUdp, DamagedMagicsAreReportedAndNothingHappens) {
  // Not in the mode at all.
  set_stack_errno(0);
  EXPECT_EQ(next(), "#-1");
  EXPECT_EQ(stack_errno, E_BADF);
  EXPECT_EQ(sock_recv_used(&s), -1);

  start(2 * 1548);
  from(PEER, 1000, text("kept"));
  {
    // A slot overwritten: the daemon stops at it, and so does a read.
    output_capture out;
    slot(1)->magic = 0x12345678;
    // Slot 0 is taken, so the search for a free slot reaches the damaged slot 1 and gives up.
    from(PEER, 1000, text("lost"));
    EXPECT_TRUE(out.contains("ERROR: sock_recv_daemon data err"));
    // The read meets the damaged slot too and hands out nothing, though slot 0 still holds its
    // datagram.
    EXPECT_EQ(next(), "#0");
    EXPECT_TRUE(out.contains("ERROR: sock_recv_init data err"));
    EXPECT_EQ(slot(0)->magic, RECV_MODE_MAGIC);
    EXPECT_EQ(str(slot(0)->data, 4), "kept");
  }
  {
    // The header overwritten: nothing is stored, nothing read.
    output_capture out;
    reinterpret_cast<recv_header*>(s.rx_data)->magic = 0;
    // Slot 1 is made free again, so that only the damaged header can keep the next datagram out.
    slot(1)->magic = RECV_SLOT_FREE;
    from(PEER, 1000, text("lost"));
    EXPECT_TRUE(out.contains("ERROR: udp recv data conflict"));
    EXPECT_EQ(slot(1)->magic, RECV_SLOT_FREE);
    set_stack_errno(0);
    EXPECT_EQ(next(), "#-1");
    EXPECT_EQ(stack_errno, E_BADF);
  }
}

TEST_F(UserRecvUdp, OwnBroadcastsHandedBackBySomeDriversAreDropped) {
  start(2 * 1548);
  from(OWN, 1000, text("echo of ours"));
  from(PEER, 1000, text("theirs"));
  // Raised after both datagrams have arrived, so what it changes is the read: next() passes over
  // the older one, whose sender is our own address, and returns the second.
  _eth_is_ndis3pkt = 1;
  EXPECT_EQ(next(), "theirs");
  EXPECT_EQ(next(), "#0");
}

TEST_F(UserRecvUdp, OnlyUdpAndTcpSocketsAndAreasUpTo65535Bytes) {
  _udp_Socket closed{};
  uint8_t small[16];
  set_stack_errno(0);
  EXPECT_EQ(sock_recv_init(&closed, small, sizeof small), -1);
  EXPECT_EQ(stack_errno, E_BADF);
  // A socket of neither type gives 0 here, whereas an open UDP socket outside the mode gives -1.
  EXPECT_EQ(sock_recv_used(&closed), 0);
  // EXPECT_DEATH matches its pattern against the child's stderr, so the assertion text has to go
  // there.
  print_to_stderr();
  std::vector<uint8_t> big(65536);
  EXPECT_DEATH(sock_recv_init(&s, big.data(), 65536),
               "pcrecv \\([0-9]+\\): Assertion `\\(DWORD\\)len <= USHRT_MAX' failed");
}

// --- TCP ---------------------------------------------------------------------------

class UserRecvTcp : public tcp_fixture {
 protected:
  void start(_tcp_Socket& s, uint32_t size) {
    area.assign(size + 64, 0xEE);
    ASSERT_EQ(sock_recv_init(&s, area.data(), size), 0);
  }
  std::string take(_tcp_Socket& s, uint32_t len) {
    std::vector<uint8_t> buf(len);
    int n = sock_recv(&s, buf.data(), len);
    return n > 0 ? str(buf.data(), n) : "#" + std::to_string(n);
  }
  std::vector<uint8_t> area;
};

TEST_F(UserRecvTcp, TheStreamGoesToTheAreaAndEachReadTakesItsBytes) {
  _tcp_Socket s;
  open_active(s);
  peer_sends(ACK, text("before"));
  start(s, 4096);
  // The 6 bytes received before the mode was switched on are carried over and come first in the
  // stream; with 7 and 5 more the count reaches 18.
  EXPECT_EQ(sock_recv_used(&s), 6);
  peer_sends(ACK | PSH, text("hello, "));
  peer_sends(ACK | PSH, text("world"));
  EXPECT_EQ(sock_recv_used(&s), 18);
  EXPECT_EQ(reinterpret_cast<const recv_header*>(s.rx_data)->magic, RECV_MODE_MAGIC);
  uint8_t peeked[6];
  EXPECT_EQ(sock_recv_from(&s, nullptr, nullptr, peeked, sizeof peeked, 1), 6);
  // The peek removed nothing, so these 10 bytes are "before" and "hell", which leaves 8 of the 18.
  EXPECT_EQ(take(s, 10), "beforehell");
  EXPECT_EQ(sock_recv_used(&s), 8);
  EXPECT_EQ(take(s, 100), "o, world");
  EXPECT_EQ(take(s, 100), "#0");
}

TEST_F(UserRecvTcp, ReadsReopenTheWindowSoMoreThanTheCapacityArrives) {
  _tcp_Socket s;
  open_active(s);
  start(s, 4096);
  bytes sent_data, got;
  // Three times the socket's capacity, each batch as much as the window takes.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // One byte stays free, so the window never closes fully during a batch. The limit is the
    // socket's capacity, not the size of the area.
    int room = s.max_rx_data - s.rx_len - 1;
    ASSERT_GT(room, 1000);
    for (int left = room; left > 0;) {
      int n = left < 1000 ? left : 1000;
      bytes piece = pattern(size_t(n), uint8_t(sent_data.size()));
      peer_sends(ACK, piece);
      sent_data.insert(sent_data.end(), piece.begin(), piece.end());
      left -= n;
    }
    EXPECT_EQ(sock_recv_used(&s), room);
    // The acknowledgement announces the one byte the area keeps free.
    advance(300);
    auto acks = sent();
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(acks.back().window, 1);
    std::string t = take(s, 4096);
    got.insert(got.end(), t.begin(), t.end());
    EXPECT_EQ(sock_recv_used(&s), 0);
    // The peer hears of the room at once.
    auto out = sent();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().window, s.max_rx_data);
    EXPECT_EQ(out.back().ack, peer_seq);
  }
  EXPECT_EQ(got, sent_data);
}

// Of 1000 bytes only the 100 that fit are taken, and rcv_nxt moves by just that much. The other
// 900 stay unacknowledged, so the peer still has to send them again.
TEST_F(UserRecvTcp, CopiesStayInsideAnAreaSmallerThanTheCapacity) {
  _tcp_Socket s;
  open_active(s);
  start(s, 100);
  uint32_t before = s.rcv_nxt;
  peer_sends(ACK, pattern(1000));
  EXPECT_EQ(sock_recv_used(&s), 100);
  EXPECT_EQ(s.rcv_nxt, before + 100);
  for (size_t i = 100; i < area.size(); ++i) ASSERT_EQ(area[i], 0xEE) << i;
  EXPECT_EQ(take(s, 1000), str(pattern(100).data(), 100));
}

TEST_F(UserRecvTcp, OutOfOrderDataNeverReachesTheModeHeader) {
  _tcp_Socket s;
  open_active(s);
  start(s, 4096);
  // The whole buffer is compared, not just the header: with the mode on, a segment that arrives
  // early must leave no trace in it.
  const std::vector<uint8_t> header(s.rx_data, s.rx_data + s.max_rx_data);
  uint32_t base = peer_seq;
  peer_sends(ACK, pattern(500, 3), [&](tcp_fields& f) { f.seq = base + 10; });
  EXPECT_EQ(std::vector<uint8_t>(s.rx_data, s.rx_data + s.max_rx_data), header);
  EXPECT_EQ(s.ooo_start, s.ooo_end);
  EXPECT_EQ(sock_recv_used(&s), 0);
  auto dup = sent();
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(dup[0].ack, base);
  // The gap and what followed it come again in order.
  peer_seq = base;
  peer_sends(ACK, pattern(510, 7));
  EXPECT_EQ(take(s, 4096), str(pattern(510, 7).data(), 510));
}

TEST_F(UserRecvTcp, AnOverwrittenHeaderTakesNothing) {
  _tcp_Socket s;
  open_active(s);
  start(s, 4096);
  reinterpret_cast<recv_header*>(s.rx_data)->magic = 0;
  output_capture out;
  uint32_t before = s.rcv_nxt;
  peer_sends(ACK, text("lost"));
  EXPECT_TRUE(out.contains("ERROR: tcp recv data conflict"));
  // An unchanged rcv_nxt means the lost bytes were not acknowledged either.
  EXPECT_EQ(s.rcv_nxt, before);
  EXPECT_EQ(sock_recv_used(&s), -1);
}

}  // namespace
}  // namespace kiwa
