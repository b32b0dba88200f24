// IPv4 input: which datagrams are dropped, which counter each moves, and that
// nothing above the header check reads past what the frame really holds.
#include <functional>

#include "net/ip4_in.h"
#include "net/pcicmp.h"
#include "net_fixture.h"

using namespace net_test;
using kiwa_test::bytes;
using kiwa_test::ip4_fields;

namespace {

// The IPv4 counters this module moves, by name, for comparing before/after.
struct ip4_moves {
  // The order matters: the table rows, snapshot() and diff() all fill this by position.
  uint32_t tooshort, badvers, badsum, frags, fragdrop, noproto, delivered;
};
ip4_moves snapshot() {
  const auto& c = kiwa::ip4_counters;
  return {c.tooshort, c.badvers, c.badsum, c.frags, c.fragdrop, c.noproto, c.delivered};
}
// Unsigned subtraction, so the result is right even if a counter wraps in between.
ip4_moves diff(const ip4_moves& a, const ip4_moves& b) {
  return {b.tooshort - a.tooshort, b.badvers - a.badvers, b.badsum - a.badsum,
          b.frags - a.frags,       b.fragdrop - a.fragdrop, b.noproto - a.noproto,
          b.delivered - a.delivered};
}

// Builds a new datagram on each call, so a row can damage its own without touching another's.
bytes good_echo() { return echo_request(0x4321, 7, {'a', 'b', 'c', 'd'}); }

struct bad_case {
  const char* name;
  // Called when the test runs, not when the table is set up.
  std::function<bytes()> make;
  // Counters that must not move are listed as 0 and checked too, so a datagram counted under two
  // headings fails.
  ip4_moves want;
  bool answered;          // an echo reply goes out
};

// Most damaged rows spoil one thing and mend the checksum where needed, so that the intended check
// is the one that fires. A first byte of 0x4F claims a 60-byte header in a 24-byte datagram; 0x44
// claims 16 bytes, less than the minimum. In the fragment field 0x20 in the high byte means more
// fragments, 0x40 don't fragment, and 0x10 in the low byte an offset of 16 * 8 = 128 bytes.
bad_case cases[] = {
    {"plain echo request", good_echo, {0, 0, 0, 0, 0, 0, 1}, true},
    {"options, checksum over 24 bytes",
     [] {
       ip4_fields s;
       s.src = PEER;
       s.dst = OWN;
       // Four bytes of options lengthen the header to six words, and the checksum has to cover the
       // sixth as well.
       s.options = {0x01, 0x01, 0x01, 0x00};   // NOP NOP NOP EOL
       return kiwa_test::ip4_datagram(s, kiwa_test::icmp_echo(8, 1, 2));
     },
     {0, 0, 0, 0, 0, 0, 1}, true},
    {"header length 4",
     [] { bytes d = good_echo(); d[0] = 0x44; kiwa_test::ip4_fix_checksum(d); return d; },
     {1, 0, 0, 0, 0, 0, 0}, false},
    {"version 6 in an IPv4 frame",
     [] { bytes d = good_echo(); d[0] = 0x65; kiwa_test::ip4_fix_checksum(d); return d; },
     {0, 1, 0, 0, 0, 0, 0}, false},
    {"header checksum wrong",
     [] { bytes d = good_echo(); d[10] ^= 0x40; return d; },
     {0, 0, 1, 0, 0, 0, 0}, false},
    {"header length beyond the frame",
     [] { bytes d = good_echo(); d.resize(24); d[0] = 0x4F; return d; },
     {1, 0, 0, 0, 0, 0, 0}, false},
    {"total length beyond the frame",
     [] {
       bytes d = good_echo();
       // Claims 200 bytes more than the frame delivers.
       kiwa_test::put_total_length(d, uint16_t(d.size() + 200));
       return d;
     },
     {1, 0, 0, 0, 0, 0, 0}, false},
    {"total length below the header",
     [] { bytes d = good_echo(); kiwa_test::put_total_length(d, 19); return d; },
     {1, 0, 0, 0, 0, 0, 0}, false},
    {"total length 65535 in a short frame",
     [] { bytes d = good_echo(); kiwa_test::put_total_length(d, 0xFFFF); return d; },
     {1, 0, 0, 0, 0, 0, 0}, false},
    {"first fragment (more fragments), held",
     [] { bytes d = good_echo(); d[6] = 0x20; kiwa_test::ip4_fix_checksum(d); return d; },
     {0, 0, 0, 1, 0, 0, 0}, false},
    {"later fragment (offset), held",
     [] { bytes d = good_echo(); d[7] = 0x10; kiwa_test::ip4_fix_checksum(d); return d; },
     {0, 0, 0, 1, 0, 0, 0}, false},
    {"don't-fragment alone is no fragment",
     [] { bytes d = good_echo(); d[6] = 0x40; kiwa_test::ip4_fix_checksum(d); return d; },
     {0, 0, 0, 0, 0, 0, 1}, true},
};

class Ip4Input : public NetTest, public ::testing::WithParamInterface<int> {};

}  // namespace

TEST_P(Ip4Input, DropsAndCountsMalformedDatagrams) {
  const bad_case& c = cases[GetParam()];
  SCOPED_TRACE(c.name);
  // Both ICMP error counters are added up, so one comparison after the delivery shows whether ICMP
  // looked at a bad datagram.
  uint32_t icmp_bad_before = kiwa::icmp_counters.checksum + kiwa::icmp_counters.tooshort;
  ip4_moves before = snapshot();
  deliver(c.make());
  ip4_moves d = diff(before, snapshot());
  EXPECT_EQ(d.tooshort, c.want.tooshort);
  EXPECT_EQ(d.badvers, c.want.badvers);
  EXPECT_EQ(d.badsum, c.want.badsum);
  EXPECT_EQ(d.frags, c.want.frags);
  EXPECT_EQ(d.fragdrop, c.want.fragdrop);
  EXPECT_EQ(d.noproto, c.want.noproto);
  EXPECT_EQ(d.delivered, c.want.delivered);
  // A dropped datagram never reaches ICMP's own checks.
  EXPECT_EQ(kiwa::icmp_counters.checksum + kiwa::icmp_counters.tooshort, icmp_bad_before);
  auto sent = sent_ip4();
  // The silent cases matter as much as the answered ones: neither a malformed datagram nor a held
  // fragment may draw a reply.
  EXPECT_EQ(sent.size(), c.answered ? 1u : 0u);
  if (c.answered && !sent.empty()) {
    EXPECT_EQ(sent[0].proto, 1);
    EXPECT_EQ(sent[0].payload.at(0), 0);   // echo reply
  }
}
INSTANTIATE_TEST_SUITE_P(Table, Ip4Input,
                         ::testing::Range(0, int(sizeof cases / sizeof cases[0])));

TEST_F(NetTest, PaddingAfterTheDatagramIsNotPartOfIt) {
  // A 28-byte datagram in a 60-byte Ethernet frame whose padding is not zero:
  // the reply echoes 8 bytes, and the ICMP checksum is taken over 8 bytes only.
  bytes d = echo_request(0x0101, 0, {});
  d.resize(20 + 8);
  kiwa_test::put_total_length(d, 28);
  // Has to follow the length change, because the header checksum covers the total length.
  kiwa_test::ip4_fix_checksum(d);
  bytes frame = kiwa_test::eth_frame(kiwa::_eth_own_mac, PEER_MAC, 0x0800, d);
  // 14 + 28 bytes are the frame proper and the other 18 are padding. With 0xA5 in them, a checksum
  // or echo that ran on into the padding would come out different.
  frame.resize(60, 0xA5);
  deliver_frame(frame);
  auto sent = sent_ip4();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].total, 28u);
  EXPECT_EQ(sent[0].payload.size(), 8u);
  EXPECT_EQ(kiwa::icmp_counters.checksum, 0u);
}

TEST_F(NetTest, UnknownProtocolByUnicastDrawsProtocolUnreachable) {
  // No handler is registered for protocol 47, so the datagram passes the header checks and fails
  // at the dispatch.
  bytes d = datagram(bytes(40, 0x11), 47);
  deliver(d);
  EXPECT_EQ(kiwa::ip4_counters.noproto, 1u);
  EXPECT_EQ(kiwa::ip4_counters.delivered, 0u);
  auto sent = sent_ip4();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dst, PEER);
  EXPECT_EQ(sent[0].src, OWN);
  // ICMP header, quoted IPv4 header and the first 8 of the 40 data bytes.
  ASSERT_EQ(sent[0].payload.size(), 8u + 20u + 8u);
  // Type 3 is destination unreachable, and code 2 below it says that the protocol is the reason.
  EXPECT_EQ(sent[0].payload[0], 3);
  EXPECT_EQ(sent[0].payload[1], 2);
  // The quoted header must be byte for byte what arrived, so that the sender can match it to what
  // it sent.
  EXPECT_EQ(0, std::memcmp(sent[0].payload.data() + 8, d.data(), 28));
  EXPECT_EQ(0, std::memcmp(sent[0].eth_dst, PEER_MAC, 6));
}

TEST_F(NetTest, UnknownProtocolByLinkBroadcastDrawsNothing) {
  // The link address decides here: one broadcast frame could otherwise make every host on the
  // network answer at once. The datagram does not even count as one of unknown protocol.
  deliver(datagram(bytes(40, 0x11), 47), BCAST_MAC);
  EXPECT_EQ(kiwa::ip4_counters.noproto, 0u);
  EXPECT_TRUE(sent_ip4().empty());
}

TEST_F(NetTest, InputSwitchedOffIgnoresEverything) {
  kiwa::ip_input_off = 1;
  // The datagram is a good one that would be answered with input on, so the silence can come from
  // the switch alone.
  deliver(good_echo());
  EXPECT_EQ(kiwa::ip4_counters.delivered, 0u);
  EXPECT_TRUE(sent_ip4().empty());
}

TEST(Ip4Predicates, OwnAddressesWithMultihomes) {
  kiwa::my_ip_addr = ip4(10, 0, 0, 5);
  // Two further addresses follow the main one, so .5, .6 and .7 are ours and the neighbours .4 and
  // .8 test both ends of the range.
  kiwa::multihomes = 2;
  struct { uint32_t a; int mine; } rows[] = {
      {ip4(10, 0, 0, 4), 0}, {ip4(10, 0, 0, 5), 1}, {ip4(10, 0, 0, 6), 1},
      {ip4(10, 0, 0, 7), 1}, {ip4(10, 0, 0, 8), 0},
  };
  for (auto r : rows) EXPECT_EQ(kiwa::_ip4_is_my_addr(r.a), r.mine) << std::hex << r.a;
  kiwa::my_ip_addr = 0;
  for (auto r : rows) EXPECT_EQ(kiwa::_ip4_is_my_addr(r.a), 0);
  EXPECT_EQ(kiwa::_ip4_is_my_addr(0), 0);
}

TEST(Ip4Predicates, LocalAddressUnderEachNetmask) {
  kiwa::my_ip_addr = ip4(10, 0, 0, 5);
  kiwa::multihomes = 0;
  kiwa::my_netmask = ip4(255, 255, 255, 0);
  EXPECT_EQ(kiwa::_ip4_is_local_addr(ip4(10, 0, 0, 5)), 1);
  EXPECT_EQ(kiwa::_ip4_is_local_addr(ip4(127, 0, 0, 1)), 1);
  EXPECT_EQ(kiwa::_ip4_is_local_addr(ip4(10, 0, 0, 6)), 0);
  // With all mask bits set there is no host part, and _ip4_is_local_addr says no even to our own
  // address and to loopback. ip4_is_ours gives the right answer under this mask too.
  kiwa::my_netmask = 0xFFFFFFFF;
  EXPECT_EQ(kiwa::_ip4_is_local_addr(ip4(10, 0, 0, 5)), 0);
  EXPECT_EQ(kiwa::_ip4_is_local_addr(ip4(127, 0, 0, 1)), 0);
  EXPECT_EQ(kiwa::ip4_is_ours(ip4(10, 0, 0, 5)), 1);
  EXPECT_EQ(kiwa::ip4_is_ours(ip4(127, 0, 0, 1)), 1);
}

TEST(Ip4Predicates, BroadcastsUnderEachNetmask) {
  struct row { uint32_t mask, addr; int bcast; };
  const row rows[] = {
      {ip4(255, 255, 255, 0), ip4(255, 255, 255, 255), 1},
      {ip4(255, 255, 255, 0), ip4(10, 0, 0, 255), 1},
      {ip4(255, 255, 255, 0), ip4(192, 168, 7, 255), 1},
      {ip4(255, 255, 255, 0), ip4(10, 0, 0, 254), 0},
      {ip4(255, 255, 255, 252), ip4(10, 0, 0, 3), 1},
      // No directed broadcast on /31 (RFC 3021) or /32: both are host addresses.
      {ip4(255, 255, 255, 254), ip4(10, 0, 0, 1), 0},
      {ip4(255, 255, 255, 254), ip4(255, 255, 255, 255), 1},
      {ip4(255, 255, 255, 255), ip4(10, 0, 0, 1), 0},
      {ip4(255, 255, 255, 255), ip4(255, 255, 255, 255), 1},
  };
  for (const auto& r : rows) {
    kiwa::my_netmask = r.mask;
    kiwa::ip4_header h{};
    // The header holds the address in network order, so the host-order value from the table is
    // swapped on a little-endian machine.
    h.destination = __builtin_bswap32(r.addr);
    EXPECT_EQ(kiwa::_ip4_is_dest_bcast(&h), r.bcast) << std::hex << r.mask << " " << r.addr;
  }
}

TEST(Ip4Predicates, LoopbackMulticastNetwork) {
  EXPECT_EQ(kiwa::_ip4_is_loopback_addr(ip4(127, 1, 2, 3)), 1);
  EXPECT_EQ(kiwa::_ip4_is_loopback_addr(ip4(128, 0, 0, 1)), 0);
  // The multicast range is 224 to 239 in the first byte; both ends are tried, and 240 just above
  // it.
  EXPECT_EQ(kiwa::_ip4_is_multicast(ip4(224, 0, 0, 1)), 1);
  EXPECT_EQ(kiwa::_ip4_is_multicast(ip4(239, 255, 255, 255)), 1);
  EXPECT_EQ(kiwa::_ip4_is_multicast(ip4(240, 0, 0, 1)), 0);
  kiwa::my_netmask = ip4(255, 255, 0, 0);
  EXPECT_EQ(kiwa::_ip4_is_network_addr(ip4(10, 1, 0, 0)), 1);
  EXPECT_EQ(kiwa::_ip4_is_network_addr(ip4(10, 1, 0, 1)), 0);
  EXPECT_EQ(kiwa::_ip4_is_network_addr(0), 0);
}

TEST(Ip4CheckHeader, VersionLengthChecksum) {
  ip4_fields s;
  s.src = PEER;
  s.dst = OWN;
  bytes d = kiwa_test::ip4_datagram(s, {});
  // Points into `d`, so the byte changed below is seen through it without making a new header.
  auto* h = reinterpret_cast<kiwa::ip4_header*>(d.data());
  EXPECT_EQ(kiwa::_ip4_check_header(h), 1);
  // Offset 10 is the checksum field; version and length stay valid, so the refusal can come from
  // the sum alone.
  d[10] ^= 1;
  EXPECT_EQ(kiwa::_ip4_check_header(h), 0);
  EXPECT_EQ(kiwa::ip4_counters.badsum, 1u);
}
