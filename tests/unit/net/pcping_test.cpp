// Echo requests and the reply table.
#include <vector>

#include "net/chksum.h"
#include "net/ip4_out.h"
#include "net/pcping.h"
#include "net_fixture.h"

using namespace net_test;
using kiwa_test::bytes;

namespace {

// The reply the peer would give to the request the stack just sent.
bytes reply_to(const kiwa_test::sent_ip4& req, uint32_t number_override, bool use_override) {
  // The reply reuses the request's ICMP payload and turns type 8 into 0, so the identifier and
  // pattern come back exactly as the stack sent them.
  bytes m = req.payload;
  m[0] = 0;
  // The number follows the eight-byte ICMP header in the stack's own byte order, so it is copied
  // without a swap.
  if (use_override) std::memcpy(&m[8], &number_override, 4);
  // The checksum field has to be zero while the sum is taken. inet_checksum returns the plain sum,
  // so its complement is what goes into the message.
  m[2] = m[3] = 0;
  uint16_t c = uint16_t(~kiwa::inet_checksum(m.data(), unsigned(m.size())));
  std::memcpy(&m[2], &c, 2);
  kiwa_test::ip4_fields s;
  s.src = req.dst;
  s.dst = req.src;
  return kiwa_test::ip4_datagram(s, m);
}

class Ping : public NetTest {
 protected:
  // Sends one request to PEER and returns the single datagram it produced. An empty pattern is
  // passed as a null pointer with length 0. If nothing was sent, the expectation fails and a
  // default record is returned, so callers never index an empty vector.
  kiwa_test::sent_ip4 ping_peer(uint32_t number, const bytes& pattern = {}) {
    EXPECT_GT(kiwa::_ping(PEER, number, pattern.empty() ? nullptr : pattern.data(),
                          unsigned(pattern.size())),
              0u);
    auto sent = sent_ip4();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? kiwa_test::sent_ip4{} : sent[0];
  }
};

}  // namespace

TEST_F(Ping, RequestLayout) {
  bytes pattern = {'x', 'y', 'z'};
  auto req = ping_peer(0x11223344, pattern);
  ASSERT_TRUE(req.ok);
  EXPECT_EQ(req.proto, 1);
  EXPECT_EQ(req.src, OWN);
  EXPECT_EQ(req.dst, PEER);
  EXPECT_EQ(0, std::memcmp(req.eth_dst, PEER_MAC, 6));
  // Eight bytes of ICMP header, four of number and three of pattern make 15.
  ASSERT_EQ(req.payload.size(), 15u);
  EXPECT_EQ(req.payload[0], 8);
  EXPECT_EQ(req.payload[1], 0);
  // The ICMP sequence field stays zero; the request number travels in the data instead.
  EXPECT_EQ(kiwa_test::be16(&req.payload[6]), 0);
  uint32_t number;
  std::memcpy(&number, &req.payload[8], 4);
  EXPECT_EQ(number, 0x11223344u);
  EXPECT_EQ(req.payload[12], 'x');
  // A message summed together with its own correct checksum gives 0xFFFF.
  EXPECT_EQ(kiwa::inet_checksum(req.payload.data(), 15), 0xFFFF);
}

TEST_F(Ping, RefusesDirectedBroadcastsUnlessTheMaskHasNone) {
  // Attempts wait for ARP answers nobody gives: let that time pass quickly.
  emu::clock_use_virtual(true);
  emu::set_yield_hook([](void*) { emu::clock_advance_ms(50); }, nullptr);
  struct row { uint32_t mask, host; bool refused; };
  const row rows[] = {
      {ip4(255, 255, 255, 0), ip4(192, 168, 1, 255), true},
      {ip4(255, 255, 255, 0), ip4(255, 255, 255, 255), true},
      {ip4(255, 255, 255, 255), ip4(192, 168, 1, 255), false},
      {ip4(255, 255, 255, 254), ip4(10, 0, 0, 3), false},
      {ip4(255, 255, 255, 0), ip4(127, 255, 255, 255), false},
  };
  for (const auto& r : rows) {
    kiwa::my_netmask = r.mask;
    kiwa_test::output_capture out;
    // The return value is ignored because the accepted hosts may still fail for want of an ARP
    // answer; the printed message is what tells a refusal apart.
    kiwa::_ping(r.host, 1, nullptr, 0);
    EXPECT_EQ(out.contains("Cannot ping a network!"), r.refused) << std::hex << r.host;
    kiwa_test::wire_sent();
  }
}

TEST_F(Ping, PatternsUpToTheMtuGoInOneFrame) {
  bytes p1468(1468, 'a'), p1469(1469, 'b');
  EXPECT_GT(kiwa::_ping(PEER, 1, p1468.data(), 1468), 0u);
  auto one = sent_ip4();
  ASSERT_EQ(one.size(), 1u);
  // 1468 pattern bytes and the 12 of header and number make 1480, which with a 20-byte IP header
  // fills an MTU of 1500. One more byte forces a second fragment.
  EXPECT_EQ(one[0].payload.size(), 1480u);
  EXPECT_EQ(one[0].frag, 0);
  EXPECT_GT(kiwa::_ping(PEER, 2, p1469.data(), 1469), 0u);
  auto two = sent_ip4();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].payload.size() + two[1].payload.size(), 1481u);
}

TEST_F(Ping, HugePatternIsCappedToOneDatagram) {
  bytes big(70000, 'q');
  EXPECT_GT(kiwa::_ping(PEER, 3, big.data(), unsigned(big.size())), 0u);
  auto sent = sent_ip4();
  // The cap is 65535 less the 20-byte IP header, or 65515. At 1480 bytes a fragment, 44 full ones
  // carry 65120 and the 45th carries the last 395.
  ASSERT_EQ(sent.size(), 45u);
  size_t total = 0;
  for (const auto& s : sent) total += s.payload.size();
  EXPECT_EQ(total, 65515u);
  // The last fragment must have the more-fragments bit clear. Its offset counts units of eight
  // bytes: 8140 * 8 + 395 = 65515.
  EXPECT_EQ(sent.back().frag & 0x2000, 0);
  EXPECT_EQ((sent.back().frag & 0x1FFF) * 8u + sent.back().payload.size(), 65515u);
}

TEST_F(Ping, RepliesComeOutInNumberOrder) {
  std::vector<kiwa_test::sent_ip4> reqs;
  // Numbers go out, and are answered, in the order 5, 3, 4, so a table that kept arrival order
  // would fail the lookups below.
  for (uint32_t n : {5u, 3u, 4u}) reqs.push_back(ping_peer(n));
  for (const auto& r : reqs) deliver(reply_to(r, 0, false));
  uint32_t number = 0;
  for (uint32_t want : {3u, 4u, 5u}) {
    EXPECT_NE(kiwa::_ping_reply_lookup(PEER, &number), 0xFFFFFFFFu);
    EXPECT_EQ(number, want);
  }
  // A failed lookup must leave the caller's number alone; 99 would show a stray write.
  number = 99;
  EXPECT_EQ(kiwa::_ping_reply_lookup(PEER, &number), 0xFFFFFFFFu);
  EXPECT_EQ(number, 99u);
}

TEST_F(Ping, OrderHoldsAcrossTheWholeNumberRange) {
  // A difference of 32-bit numbers overflows the comparator's int: the order
  // must come from a comparison.
  auto req = ping_peer(1);
  // One request serves for four replies, since reply_to overwrites the number and sums again. With
  // a subtraction, 0xFFFFFFF0 - 1 read as an int is -17, which would sort the largest number
  // before 1.
  for (uint32_t n : {0xFFFFFFF0u, 1u, 0x80000001u, 0x7FFFFFFFu})
    deliver(reply_to(req, n, true));
  uint32_t number = 0;
  for (uint32_t want : {1u, 0x7FFFFFFFu, 0x80000001u, 0xFFFFFFF0u}) {
    EXPECT_NE(kiwa::_ping_reply_lookup(PEER, &number), 0xFFFFFFFFu);
    EXPECT_EQ(number, want);
  }
}

TEST_F(Ping, AnEleventhReplyIsLost) {
  auto req = ping_peer(1);
  for (uint32_t n = 1; n <= 11; ++n) deliver(reply_to(req, n, true));
  uint32_t number = 0, count = 0;
  while (kiwa::_ping_reply_lookup(PEER, &number) != 0xFFFFFFFFu) ++count;
  EXPECT_EQ(count, 10u);
  // The failed lookup that ends the loop leaves number at the last row found. The value 10 shows
  // that the newest reply was dropped and the earlier rows were kept.
  EXPECT_EQ(number, 10u);
}

TEST_F(Ping, UnsolicitedRepliesTakeNoRow) {
  auto req = ping_peer(1);
  // Ten replies with identifiers nobody used, and ten from a host nobody asked.
  uint16_t id;
  std::memcpy(&id, &req.payload[4], 2);
  for (uint32_t n = 0; n < 10; ++n) {
    // id + 1 + n differs from id for n from 0 to 9. The second reply of each round has the right
    // identifier but the wrong source, so each check is tried by itself.
    bytes m = kiwa_test::icmp_echo(0, uint16_t(id + 1 + n), 100 + n);
    kiwa_test::ip4_fields s;
    s.src = PEER;
    s.dst = OWN;
    deliver(kiwa_test::ip4_datagram(s, m));
    s.src = ip4(10, 0, 0, 66);
    deliver(kiwa_test::ip4_datagram(s, kiwa_test::icmp_echo(0, id, 200 + n)));
  }
  // The table holds ten replies, so if the twenty strays had taken rows there would be no room for
  // this genuine one.
  deliver(reply_to(req, 0, false));
  uint32_t number = 0;
  EXPECT_NE(kiwa::_ping_reply_lookup(PEER, &number), 0xFFFFFFFFu);
  EXPECT_EQ(number, 1u);
  EXPECT_EQ(kiwa::_ping_reply_lookup(PEER, &number), 0xFFFFFFFFu);
  EXPECT_EQ(kiwa::_ping_reply_lookup(ip4(10, 0, 0, 66), &number), 0xFFFFFFFFu);
}

TEST(PingTable, AddAndLookupByHost) {
  kiwa::_ping_reply_add(0, 5, 1);   // host 0 is never stored
  kiwa::_ping_reply_add(ip4(1, 2, 3, 4), -5, 7);
  kiwa::_ping_reply_add(ip4(5, 6, 7, 8), 9, 2);
  uint32_t n = 0;
  EXPECT_EQ(kiwa::_ping_reply_lookup(0, &n), 0xFFFFFFFFu);
  // A negative time comes back with 1573040 added, so -5 reads as 1573035 and cannot be taken for
  // the 0xFFFFFFFF that means no reply.
  EXPECT_EQ(kiwa::_ping_reply_lookup(ip4(1, 2, 3, 4), &n), uint32_t(-5 + 1573040));
  EXPECT_EQ(n, 7u);
  // The number pointer may be null. The lookup also removes the row, which is why the next one for
  // this host fails.
  EXPECT_EQ(kiwa::_ping_reply_lookup(ip4(5, 6, 7, 8), nullptr), 9u);
  EXPECT_EQ(kiwa::_ping_reply_lookup(ip4(5, 6, 7, 8), &n), 0xFFFFFFFFu);
}

TEST(PingTable, CompareIsThreeWay) {
  // The structs a and b differ in the last field alone. Subtracting would give 1 - 0xFFFFFFFF = 2
  // in 32 bits, a positive result for the smaller number.
  kiwa::ping_reply a{1, 0, 1}, b{1, 0, 0xFFFFFFFFu}, c{1, 0, 1};
  EXPECT_LT(kiwa::_ping_reply_compare(&a, &b), 0);
  EXPECT_GT(kiwa::_ping_reply_compare(&b, &a), 0);
  EXPECT_EQ(kiwa::_ping_reply_compare(&a, &c), 0);
}

TEST_F(Ping, AnMtuTooSmallForARequestSendsNothing) {
  // Under a configured MTU below the request's own headers nothing fits in
  // a frame and no fragment can be cut: refused, the frame buffer untouched.
  kiwa::link_mtu = 24;
  bytes pattern(2000, 'z');
  EXPECT_EQ(kiwa::_ping(PEER, 1, pattern.data(), unsigned(pattern.size())), 0u);
  EXPECT_TRUE(sent_ip4().empty());
}
