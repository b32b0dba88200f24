// IPv6 input and output and ICMPv6 on the wire: dispatch by the frame's
// layer list, the lengths a packet may claim, the headers that end a packet,
// echo, neighbour discovery, router advertisements, the neighbour cache and
// the "IP6." settings.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/misc.h"
#include "diag/pcdbug.h"
#include "net/ip6_in.h"
#include "net/pcicmp6.h"
#include "net_fixture.h"
#include "resolver/gethost6.h"
#include "transport/pctcp.h"
#include "support/ip6_frames.h"

using namespace net_test;
using kiwa_test::addr6;
using kiwa_test::ip6;
using kiwa_test::ip6_fields;

namespace {

const addr6 OWN6 = ip6("fe80::2001:80ff:fe57:4101");
const addr6 PEER6 = ip6("fe80::1");

// Brings up the IPv4 fixture's link and gives the stack its link-local address. Tests put packets
// in with deliver6(), which also runs the stack, and then read the answers with sent6().
class Ip6Test : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a wrong
    // own address.
    ASSERT_EQ(kiwa::_ip6_init_link_local(), 1);
    ASSERT_EQ(0, std::memcmp(kiwa::my_ip6_addr, OWN6.data(), 16));
    // Throws away whatever was sent during set-up, so a test sees only its own frames.
    kiwa_test::wire_sent();
  }

  // Without to_mac the frame is addressed to our own hardware address. from_mac matters to tests
  // that expect the stack to answer to, or learn, the frame's source.
  void deliver6(const bytes& packet, const uint8_t* to_mac = nullptr,
                const uint8_t* from_mac = PEER_MAC) {
    kiwa_test::wire_deliver(
        kiwa_test::eth_frame(to_mac ? to_mac : kiwa::_eth_own_mac, from_mac, 0x86DD, packet));
    // Delivery only places the frame on the wire; this tick makes the stack take it in and send
    // its replies.
    kiwa::tcp_tick(nullptr);
  }
  // An ICMPv6 message from the peer to us (or the fields given).
  bytes icmp6(uint8_t type, const bytes& rest, ip6_fields f = {}) {
    // An all-zero address means "not given", so this helper cannot build a message from ::. The
    // addresses are filled in before the message is built because the ICMPv6 checksum covers them.
    if (f.src == addr6{}) f.src = PEER6;
    if (f.dst == addr6{}) f.dst = OWN6;
    return kiwa_test::ip6_packet(f, kiwa_test::icmp6_message(f.src, f.dst, type, 0, rest));
  }
  // Takes the frames sent since the last call and keeps those that parse as IPv6. Reading empties
  // the list, so a bare call serves to discard frames.
  std::vector<kiwa_test::sent_ip6> sent6() {
    std::vector<kiwa_test::sent_ip6> out;
    for (const auto& f : kiwa_test::wire_sent()) {
      auto s = kiwa_test::parse_sent6(f);
      if (s.ok) out.push_back(s);
    }
    return out;
  }
};

bytes concat(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
bytes addr_bytes(const addr6& a) { return bytes(a.begin(), a.end()); }
// The length field counts units of 8 bytes: type, length and six address bytes make exactly 1.
bytes mac_option(uint8_t type, const uint8_t mac[6]) {
  return {type, 1, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]};
}
// The sum includes the checksum field itself, so an intact message gives 0xFFFF.
bool sum_ok(const kiwa_test::sent_ip6& s) {
  return kiwa_test::pseudo6_sum(s.src.data(), s.dst.data(), s.next, s.payload.data(),
                                s.payload.size()) == 0xFFFF;
}

// What a transport registered for UDP was handed.
// A UDP packet from the peer to our link-local address.
ip6_fields udp_to_us() {
  ip6_fields f;
  f.src = PEER6;
  f.dst = OWN6;
  f.next = 17;
  return f;
}

// Filled by udp_watch, which is registered as a plain function and so can report only through the
// global below. Tests clear it before each delivery.
struct upper_seen {
  int calls = 0;
  bytes view;
};
upper_seen seen;
void udp_watch(const kiwa::ip6_header*, kiwa::bounded_reader upper, int) {
  ++seen.calls;
  // Copied out, so the comparison after the tick does not depend on the receive buffer.
  seen.view.assign(upper.data(), upper.data() + upper.size());
}

int recv_hooks;
void count_recv_hook(const void*, const void*, const char*, unsigned) { ++recv_hooks; }

}  // namespace

TEST_F(Ip6Test, UpperLayerGetsExactlyItsBytes) {
  // A hop-by-hop header in front changes nothing for UDP; frame padding and
  // extension headers are never part of its view.
  struct row {
    // ext lists the extension headers by number and body. Bodies of 6 and 14 bytes, with the two
    // bytes for next header and length, give headers of 8 and 16 bytes, as the multiple-of-8 rule
    // demands.
    const char* name;
    std::vector<std::pair<uint8_t, bytes>> ext;
    size_t padding;
    uint64_t ext_counted;
  } rows[] = {
      {"plain", {}, 0, 0},
      {"padded frame", {}, 30, 0},
      {"hop-by-hop", {{0, bytes(6, 0)}}, 0, 1},
      {"hop-by-hop and destination", {{0, bytes(6, 0)}, {60, bytes(14, 1)}}, 4, 2},
  };
  // The UDP length 0x000C is 12: 8 bytes of header and 4 of data. The zero checksum does no harm,
  // as the bytes go to udp_watch and not to the UDP input.
  const bytes udp = {0x12, 0x34, 0x00, 0x35, 0x00, 0x0C, 0, 0, 'a', 'b', 'c', 'd'};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    kiwa::_ip6_set_protocol(17, udp_watch);
    seen = {};
    kiwa::ip6_counters = {};
    ip6_fields f = udp_to_us();
    f.ext = r.ext;
    // The padding is added behind the finished packet, so the payload length field does not count
    // it. That field, not the frame size, must bound the view.
    bytes p = concat(kiwa_test::ip6_packet(f, udp), bytes(r.padding, 0xEE));
    deliver6(p);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.view, udp);
    EXPECT_EQ(kiwa::ip6_counters.ext_headers, r.ext_counted);
    EXPECT_EQ(kiwa::ip6_counters.delivered, 1u);
  }
}

TEST_F(Ip6Test, PacketsThatAreDroppedAndCounted) {
  const bytes udp = {0x12, 0x34, 0x00, 0x35, 0x00, 0x08, 0, 0};
  struct row {
    const char* name;
    uint8_t ext_kind;          // 0: none
    int payload_len;           // -1: true length
    uint8_t version;
    // A pointer to member names the one counter that has to reach 1 for the row.
    uint64_t kiwa::ip6_stats::*counter;
  } rows[] = {
      {"payload length beyond the frame", 0, 200, 6, &kiwa::ip6_stats::tooshort},
      {"version 4 nibble", 0, -1, 4, &kiwa::ip6_stats::badvers},
      {"fragment header", 44, -1, 6, &kiwa::ip6_stats::fragdrop},
      {"ESP", 50, -1, 6, &kiwa::ip6_stats::badoptions},
      {"AH", 51, -1, 6, &kiwa::ip6_stats::badoptions},
      {"IPv6 in IPv6", 41, -1, 6, &kiwa::ip6_stats::badoptions},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    kiwa::_ip6_set_protocol(17, udp_watch);
    seen = {};
    kiwa::ip6_counters = {};
    ip6_fields f = udp_to_us();
    f.payload_len = r.payload_len;
    if (r.ext_kind) f.ext = {{r.ext_kind, bytes(6, 0)}};
    bytes p = kiwa_test::ip6_packet(f, udp);
    // The version is changed after building. The ethertype stays 0x86DD and IPv6 has no header
    // checksum, so the nibble is the only thing wrong.
    p[0] = uint8_t(r.version << 4);
    deliver6(p);
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(kiwa::ip6_counters.*r.counter, 1u);
    EXPECT_EQ(kiwa::ip6_counters.delivered, 0u);
  }
}

// Two extension headers stand before the UDP part, so a hook called for each header in the chain
// would count more than one.
TEST_F(Ip6Test, ReceiveHookSeesAPacketOnce) {
  kiwa::dbug_recv_hook = count_recv_hook;
  recv_hooks = 0;
  kiwa::_ip6_set_protocol(17, udp_watch);
  ip6_fields f = udp_to_us();
  f.ext = {{0, bytes(6, 0)}, {60, bytes(6, 0)}};
  deliver6(kiwa_test::ip6_packet(f, {0, 1, 0, 2, 0, 12, 0, 0, 1, 2, 3, 4}));
  EXPECT_EQ(recv_hooks, 1);
}

TEST_F(Ip6Test, EchoRequestIsAnsweredExactly) {
  const bytes plain = {0xBE, 0xEF, 0x00, 0x07, 'p', 'i', 'n', 'g', 0, 1, 2, 3};
  // Data whose last word makes the reply's complement 0: the field is sent
  // as 0x0000, not as UDP's 0xFFFF.
  bytes zero_sum = plain;
  // The reply is first computed with its last data word 0, and the resulting checksum is then
  // stored in that word. If the words sum to 0x1234, the checksum is 0xEDCB; adding it gives
  // 0xFFFF, whose complement is 0.
  zero_sum[10] = zero_sum[11] = 0;
  // Type 129 is used because the reply's sum is the one to hit. The request, type 128, sums to
  // 0x0100 less and keeps an ordinary checksum.
  const bytes unadjusted = kiwa_test::icmp6_message(OWN6, PEER6, 129, 0, zero_sum);
  zero_sum[10] = unadjusted[2];
  zero_sum[11] = unadjusted[3];
  // Both checksum bytes are checked first, so the row really tests the zero case.
  ASSERT_EQ(kiwa_test::icmp6_message(OWN6, PEER6, 129, 0, zero_sum)[2], 0);
  ASSERT_EQ(kiwa_test::icmp6_message(OWN6, PEER6, 129, 0, zero_sum)[3], 0);
  const struct {
    const char* what;
    bytes rest;
  } rows[] = {{"any sum", plain}, {"a sum whose complement is 0", zero_sum}};
  for (const auto& [what, rest] : rows)
  for (bool hop_by_hop : {false, true}) {
    SCOPED_TRACE(what);
    SCOPED_TRACE(hop_by_hop ? "after a hop-by-hop header" : "plain");
    ip6_fields f;
    // Differs from the expected 255, so a reply that copied the request's hop limit would fail.
    f.hops = 64;
    if (hop_by_hop) f.ext = {{0, bytes(6, 0)}};
    // The eight 0xEE bytes lie beyond the payload length. A reply that echoed them would not match
    // the exact payload below.
    deliver6(concat(icmp6(128, rest, f), bytes(8, 0xEE)));
    auto out = sent6();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(0, std::memcmp(out[0].eth_dst, PEER_MAC, 6));
    EXPECT_EQ(out[0].src, OWN6);
    EXPECT_EQ(out[0].dst, PEER6);
    EXPECT_EQ(out[0].next, 58);
    EXPECT_EQ(out[0].hops, 255);   // IP6.DEF_TTL
    bytes want = kiwa_test::icmp6_message(OWN6, PEER6, 129, 0, rest);
    EXPECT_EQ(out[0].payload, want);
  }
}

// No reply in any row. The two rows with a foreign or group destination also leave both error
// counters at 0, while the damaged messages each raise their own.
TEST_F(Ip6Test, EchoRequestsThatAreNotAnswered) {
  bytes bad_sum = icmp6(128, {0, 1, 0, 1});
  // The flip comes after the checksum was computed, so the two no longer agree.
  bad_sum.back() ^= 1;
  ip6_fields other;
  other.dst = ip6("fe80::99");
  ip6_fields group;
  group.dst = kiwa_test::ip6("ff02::1");
  ip6_fields short_msg;
  short_msg.src = PEER6;
  short_msg.dst = OWN6;
  struct row {
    const char* name;
    bytes packet;
    uint64_t checksum, tooshort;
  } rows[] = {
      {"to another address", icmp6(128, {0, 1, 0, 1}, other), 0, 0},
      {"to a group", icmp6(128, {0, 1, 0, 1}, group), 0, 0},
      {"bad checksum", bad_sum, 1, 0},
      {"seven bytes", kiwa_test::ip6_packet(short_msg, {128, 0, 0, 0, 0, 0, 0}), 0, 1},
  };
  // The seven-byte message also carries a zero checksum, yet only tooshort may rise: the length is
  // judged before the sum. An echo request needs 8 bytes.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    kiwa::icmp6_counters = {};
    deliver6(r.packet);
    EXPECT_TRUE(sent6().empty());
    EXPECT_EQ(kiwa::icmp6_counters.checksum, r.checksum);
    EXPECT_EQ(kiwa::icmp6_counters.tooshort, r.tooshort);
  }
}

TEST_F(Ip6Test, SolicitationIsAnsweredWithTheTargetsLinkAddress) {
  // Four reserved bytes, then the address being asked for.
  const bytes ns_bare = concat(bytes(4, 0), addr_bytes(OWN6));
  const bytes ns = concat(ns_bare, mac_option(1, PEER_MAC));
  const uint8_t all_nodes_mac[6] = {0x33, 0x33, 0, 0, 0, 1};
  struct row {
    const char* name;
    addr6 src;
    const uint8_t* eth_dst;
    addr6 dst;
    // 0x40 marks the answer as solicited and 0x20 lets it override a cached address. A solicitor
    // at :: cannot be addressed, so its answer goes to all nodes with 0x20 alone.
    uint8_t flags;
  } rows[] = {
      {"from the peer", PEER6, PEER_MAC, PEER6, 0x60},
      {"from ::", addr6{}, all_nodes_mac, ip6("ff02::1"), 0x20},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ip6_fields f;
    f.src = r.src;
    // The solicited-node group: ff02::1:ff followed by the last three bytes of our address, 57 41
    // 01.
    f.dst = ip6("ff02::1:ff57:4101");
    // A solicitor without an address sends no link-layer option.
    const bytes& body = r.src == addr6{} ? ns_bare : ns;
    bytes packet = kiwa_test::ip6_packet(f, kiwa_test::icmp6_message(r.src, f.dst, 135, 0, body));
    // A multicast hardware address is 33 33 and the last four bytes of the group, here ff 57 41
    // 01.
    const uint8_t group_mac[6] = {0x33, 0x33, 0xFF, 0x57, 0x41, 0x01};
    deliver6(packet, group_mac);
    auto out = sent6();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(0, std::memcmp(out[0].eth_dst, r.eth_dst, 6));
    EXPECT_EQ(out[0].src, OWN6);
    EXPECT_EQ(out[0].dst, r.dst);
    EXPECT_EQ(out[0].hops, 255);
    bytes na = {r.flags, 0, 0, 0};
    na = concat(concat(na, addr_bytes(OWN6)), mac_option(2, kiwa::_eth_own_mac));
    EXPECT_EQ(out[0].payload, kiwa_test::icmp6_message(OWN6, r.dst, 136, 0, na));
  }
}

// A router lowers the hop limit, so only 255 proves that the sender is on this link. The
// advertisement offers 64, and the default staying at 255 shows that it was ignored.
TEST_F(Ip6Test, NeighbourMessagesBelowHopLimit255AreIgnored) {
  ip6_fields f;
  f.hops = 254;
  deliver6(icmp6(135, concat(bytes(4, 0), addr_bytes(OWN6)), f));
  EXPECT_TRUE(sent6().empty());
  ip6_fields ra;
  ra.hops = 254;
  deliver6(icmp6(134, {64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ra));
  EXPECT_EQ(kiwa::_ip6_def_ttl, 255);
}

TEST_F(Ip6Test, RouterAdvertisementSetsTheHopLimit) {
  // Starts with the hop limit 64, then flags, then the router lifetime 0x0708 = 1800 seconds. The
  // two 32-bit timers are 0.
  const bytes ra = {64, 0, 0x07, 0x08, 0, 0, 0, 0, 0, 0, 0, 0};
  struct row {
    const char* name;
    addr6 src;
    bytes options;
    // A router must speak from a link-local address, so the global source changes nothing. An
    // option of length 0 would never move the walk forward. In the last row option 9 is skipped by
    // its 8 bytes, and option 3 claims 200 * 8 = 1600 bytes, far past the end; the hop limit still
    // counts.
    int want;
  } rows[] = {
      {"link-local router", PEER6, {}, 64},
      {"global source", ip6("2001:db8::1"), {}, 255},
      {"option of length 0 ends the walk", PEER6, {1, 0, 1, 2, 3, 4, 5, 6}, 64},
      {"unknown and truncated options", PEER6, {9, 1, 0, 0, 0, 0, 0, 0, 3, 200}, 64},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Reset for each row, so that a 255 afterwards means the advertisement left it alone.
    kiwa::_ip6_def_ttl = 255;
    ip6_fields f;
    f.src = r.src;
    f.dst = ip6("ff02::1");
    deliver6(kiwa_test::ip6_packet(f, kiwa_test::icmp6_message(f.src, f.dst, 134, 0,
                                                                concat(ra, r.options))));
    EXPECT_EQ(kiwa::_ip6_def_ttl, r.want);
  }
  // Echo replies follow the advertised limit; neighbour messages stay at 255.
  kiwa::_ip6_def_ttl = 64;
  deliver6(icmp6(128, {0, 1, 0, 1}));
  deliver6(icmp6(135, concat(bytes(4, 0), addr_bytes(OWN6))));
  // Both replies are read together, in the order the requests came in: the echo first.
  auto out = sent6();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].hops, 64);
  EXPECT_EQ(out[1].hops, 255);
}

// Follows one address from the first question to a cached answer. icmp6_nd_resolve returns 0 while
// the address is unknown and 1 once it has filled in mac.
TEST_F(Ip6Test, ResolutionBySolicitationAndAdvertisement) {
  const addr6 target = ip6("fe80::7:8:9");
  uint8_t mac[6] = {};
  for (int i = 0; i < 2; ++i) EXPECT_EQ(kiwa::icmp6_nd_resolve(target.data(), mac), 0);
  auto out = sent6();
  ASSERT_EQ(out.size(), 2u);   // one solicitation per call
  // The target ends in the bytes 08 00 09, which gives the group ff02::1:ff08:9 and this hardware
  // address.
  const uint8_t group_mac[6] = {0x33, 0x33, 0xFF, 0x08, 0x00, 0x09};
  EXPECT_EQ(0, std::memcmp(out[0].eth_dst, group_mac, 6));
  EXPECT_EQ(out[0].dst, ip6("ff02::1:ff08:9"));
  EXPECT_EQ(out[0].hops, 255);
  bytes ns = concat(concat(bytes(4, 0), addr_bytes(target)), mac_option(1, kiwa::_eth_own_mac));
  EXPECT_EQ(out[0].payload, kiwa_test::icmp6_message(OWN6, out[0].dst, 135, 0, ns));
  int pending = 0;
  for (const auto& e : kiwa::nd_cache) pending += e.state == kiwa::ND_PENDING;
  EXPECT_EQ(pending, 1);   // a repeated resolve adds no second entry

  // An unsolicited advertisement does not complete it; a solicited one does,
  // with the target option's address.
  const uint8_t advertised[6] = {0x02, 0, 0, 0, 0x77, 0x88};
  ip6_fields from_target;
  from_target.src = target;
  bytes na = concat(concat(bytes(4, 0), addr_bytes(target)), mac_option(2, advertised));
  // Override without the solicited bit 0x40; 0x60 further down has both.
  na[0] = 0x20;
  deliver6(icmp6(136, na, from_target));
  EXPECT_EQ(kiwa::icmp6_nd_resolve(target.data(), mac), 0);
  na[0] = 0x60;
  deliver6(icmp6(136, na, from_target));
  // The failed lookup above sent another solicitation. It is discarded here so that the empty list
  // below shows that a cached answer sends nothing.
  sent6();
  EXPECT_EQ(kiwa::icmp6_nd_resolve(target.data(), mac), 1);
  EXPECT_EQ(0, std::memcmp(mac, advertised, 6));
  EXPECT_TRUE(sent6().empty());

  // Without the option the frame's source is taken.
  const addr6 other = ip6("fe80::5");
  // Creates the pending entry that the advertisement then completes.
  kiwa::icmp6_nd_resolve(other.data(), mac);
  from_target.src = other;
  deliver6(icmp6(136, concat(bytes{0x40, 0, 0, 0}, addr_bytes(other)), from_target));
  EXPECT_EQ(kiwa::icmp6_nd_resolve(other.data(), mac), 1);
  EXPECT_EQ(0, std::memcmp(mac, PEER_MAC, 6));
}

TEST_F(Ip6Test, OwnAndLoopbackResolveToOurMac) {
  uint8_t mac[6] = {};
  EXPECT_EQ(kiwa::icmp6_nd_resolve(OWN6.data(), mac), 1);
  EXPECT_EQ(0, std::memcmp(mac, kiwa::_eth_own_mac, 6));
  EXPECT_EQ(kiwa::icmp6_nd_resolve(kiwa::ip6_addr_loopback, mac), 1);
  EXPECT_TRUE(sent6().empty());
}

TEST_F(Ip6Test, MappedAddressesResolveToTheSixToFourGateway) {
  kiwa::_ip6_6to4_gateway = ip4(192, 0, 2, 1);
  const uint8_t gw_mac[6] = {0x02, 0, 0, 0, 0x19, 0x20};
  ASSERT_NE(kiwa::icmp6_nd_add_static(ip6("::ffff:192.0.2.1").data(), gw_mac), nullptr);
  uint8_t mac[6] = {};
  EXPECT_EQ(kiwa::icmp6_nd_resolve(ip6("::ffff:198.51.100.7").data(), mac), 1);
  EXPECT_EQ(0, std::memcmp(mac, gw_mac, 6));
}

TEST_F(Ip6Test, CacheRoundRobinSparesStaticEntriesForPending) {
  const uint8_t m[6] = {2, 0, 0, 0, 0, 1};
  auto nth = [](int i) {
    addr6 a = ip6("2001:db8::");
    a[15] = uint8_t(i);
    return a;
  };
  for (int i = 1; i <= 12; ++i) ASSERT_NE(kiwa::icmp6_nd_add_static(nth(i).data(), m), nullptr);
  // Slots are given out in turn, so the eleventh and twelfth addresses stand next to each other.
  EXPECT_EQ(0, std::memcmp(kiwa::nd_cache[1].addr, nth(11).data(), 16));
  EXPECT_EQ(0, std::memcmp(kiwa::nd_cache[2].addr, nth(12).data(), 16));
  // Every entry is static: a pending one takes none of them.
  EXPECT_EQ(kiwa::icmp6_nd_add(nth(13).data(), m), nullptr);
  // The result pointer may be null here because an unresolved address writes nothing to it.
  EXPECT_EQ(kiwa::icmp6_nd_resolve(nth(14).data(), nullptr), 0);
  for (const auto& e : kiwa::nd_cache) EXPECT_EQ(e.state, kiwa::ND_STATIC);
}

TEST_F(Ip6Test, OutputEdgeCases) {
  struct row {
    const char* name;
    addr6 src, dst;
    uint8_t next;
    unsigned len;
    bool sent;
    uint8_t want_next;
  } rows[] = {
      {"payload 0 writes next header 59", OWN6, PEER6, 17, 0, true, 59},
      {"next header 0 writes 59", OWN6, PEER6, 0, 8, true, 59},
      {"1460 bytes fill 1500", OWN6, PEER6, 17, 1460, true, 17},
      {"1461 bytes are refused", OWN6, PEER6, 17, 1461, false, 0},
      {"to ::1 refused", OWN6, ip6("::1"), 17, 8, false, 0},
      {"from a group refused", ip6("ff02::1"), PEER6, 17, 8, false, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The ethertype is expected in network order.
    auto* ip = static_cast<kiwa::ip6_header*>(kiwa::_eth_formatpacket(PEER_MAC, kiwa::net16(0x86DD)));
    std::memset(ip + 1, 0, r.len);
    int rc = kiwa::_ip6_output(ip, r.src.data(), r.dst.data(), r.next, r.len, 0, nullptr,
                               "test", 1);
    auto out = sent6();
    EXPECT_EQ(rc > 0, r.sent);
    ASSERT_EQ(out.size(), r.sent ? 1u : 0u);
    // Nothing was sent for a refused row, so there is no out[0] to look at and its want_next is
    // not used.
    if (!r.sent) continue;
    EXPECT_EQ(out[0].next, r.want_next);
    EXPECT_EQ(out[0].payload.size(), r.len);
  }
}

TEST_F(Ip6Test, SendsCorrectChecksumsAndRouterSolicitation) {
  kiwa::icmp6_send_router_solicit();
  auto out = sent6();
  ASSERT_EQ(out.size(), 1u);
  const uint8_t routers_mac[6] = {0x33, 0x33, 0, 0, 0, 2};
  EXPECT_EQ(0, std::memcmp(out[0].eth_dst, routers_mac, 6));
  EXPECT_EQ(out[0].dst, ip6("ff02::2"));
  EXPECT_EQ(out[0].hops, 255);
  // Four bytes of ICMPv6 header and four reserved ones; no link-layer option is added.
  EXPECT_EQ(out[0].payload.size(), 8u);
  EXPECT_TRUE(sum_ok(out[0]));
}

TEST(Ip6Config, LinkLocalFromTheDriversAddress) {
  auto s = kiwa_test::wire_settings();
  const uint8_t mac[6] = {0x00, 0x60, 0x08, 0x12, 0x34, 0x56};
  // The MAC is put into the settings before the link opens, since the address is derived from what
  // the driver reports. Its last three bytes, 12 34 56, return behind ff fe.
  std::memcpy(s.identity.mac, mac, 6);
  ASSERT_EQ(kiwa_test::open_wire_link(s), 0);
  EXPECT_EQ(kiwa::_ip6_init_link_local(), 1);
  EXPECT_EQ(0, std::memcmp(kiwa::my_ip6_addr, ip6("fe80::2001:80ff:fe12:3456").data(), 16));
}

TEST(Ip6Config, MyIpKey) {
  kiwa::_ip6_cfg_init();
  // DHCP switches the flag on and leaves the address at ::, whereas a literal address is stored at
  // once.
  EXPECT_EQ(kiwa::cfg_hook("IP6.MY_IP", "DHCP"), 1);
  EXPECT_EQ(kiwa::dhcp6_on, 1);
  EXPECT_EQ(0, std::memcmp(kiwa::my_ip6_addr, kiwa::ip6_addr_any, 16));
  EXPECT_EQ(kiwa::cfg_hook("IP6.MY_IP", "2001:db8::1"), 1);
  EXPECT_EQ(0, std::memcmp(kiwa::my_ip6_addr, ip6("2001:db8::1").data(), 16));
  kiwa::cfg_hook("IP6.DEF_TTL", "64");
  EXPECT_EQ(kiwa::_ip6_def_ttl, 64);
  // The line goes to the C library's standard output.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Text already buffered must leave before descriptor 1 changes, or it would end up in the pipe.
  // The second flush pushes the message out while the pipe is still in place.
  std::fflush(stdout);
  int saved = dup(1);
  dup2(fds[1], 1);
  kiwa::cfg_hook("IP6.MY_IP", "2001:db8::zz");
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  // With descriptor 1 restored, this is the last write end. Closing it lets read() return 0
  // instead of blocking if nothing was printed.
  close(fds[1]);
  char buf[200] = {};
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_STREQ(buf, "\"IP6.MY_IP\": Invalid IPv6 address \"2001:db8::zz\"\n");
  // An invalid value is reported and the address set before stays.
  EXPECT_EQ(0, std::memcmp(kiwa::my_ip6_addr, ip6("2001:db8::1").data(), 16));
}

namespace {
std::string hosts_named;
int note_hosts_file(const char* name, int) {
  hosts_named = name;
  return 1;
}
}  // namespace

TEST(Ip6Config, HostsKeyGoesToTheResolversLoader) {
  EXPECT_EQ(kiwa::_ip6_hosts_hook, &kiwa::load_hosts6_file);   // bound at start-up
  kiwa::_ip6_hosts_hook = note_hosts_file;
  kiwa::_ip6_cfg_init();
  EXPECT_EQ(kiwa::cfg_hook("IP6.HOSTS", "c:\\net\\hosts6"), 1);
  EXPECT_EQ(hosts_named, "c:\\net\\hosts6");
}

// --- UDP over IPv6 -------------------------------------------------------------

namespace {

// A UDP datagram from the peer's sport to dport, checksummed over IPv6.
bytes udp6(const addr6& src, const addr6& dst, uint16_t sport, uint16_t dport, const bytes& data,
           bool good_sum = true) {
  // A nonzero last argument spoils the checksum; 0 leaves it correct.
  return kiwa_test::udp6_packet(src, dst, sport, dport, data, 255, good_sum ? 0 : 0x0101);
}

}  // namespace

TEST_F(Ip6Test, UdpDemultiplexesByFamily) {
  // The stack holds on to listening sockets until udp_close. Being static, they outlive a test
  // that a failed ASSERT ends before the close.
  static kiwa::_udp_Socket v4, v6;
  kiwa::udp_listen(&v4, 5000, 0, 0, nullptr);
  kiwa::udp_listen(&v6, 5001, 0, 0, nullptr);
  // udp_listen has no argument for the family, so the flag is set afterwards.
  v6.is_ip6 = 1;
  // A port matches only within its own family, so the crossed rows count as noport. The IPv4 bytes
  // read: source port 0x1F40 = 8000, destination 0x1389 = 5001, length 9, no checksum, one byte of
  // data.
  struct row {
    const char* name;
    bytes frame_payload;
    uint16_t ethertype;
    int v4_len, v6_len;
    uint64_t badsum, noport;
  } rows[] = {
      {"IPv6 to the IPv4 socket's port", udp6(PEER6, OWN6, 7, 5000, {'a'}), 0x86DD, 0, 0, 0, 1},
      {"IPv6 to the IPv6 socket", udp6(PEER6, OWN6, 7, 5001, {'b', 'c'}), 0x86DD, 0, 2, 0, 0},
      {"bad checksum", udp6(PEER6, OWN6, 7, 5001, {'d'}, false), 0x86DD, 0, 0, 1, 0},
      {"IPv4 to the IPv6 socket's port",
       datagram(kiwa_test::hex_bytes("1f 40 13 89 00 09 00 00 65"), 17), 0x0800, 0, 0, 0, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    v4.rx_len = v6.rx_len = 0;
    kiwa::udp_counters = {};
    kiwa_test::wire_deliver(kiwa_test::eth_frame(kiwa::_eth_own_mac, PEER_MAC, r.ethertype,
                                                 r.frame_payload));
    kiwa::tcp_tick(nullptr);
    EXPECT_EQ(v4.rx_len, r.v4_len);
    EXPECT_EQ(v6.rx_len, r.v6_len);
    EXPECT_EQ(kiwa::udp_counters.badsum, r.badsum);
    EXPECT_EQ(kiwa::udp_counters.noport, r.noport);
  }
  // The passive IPv6 socket bound to its first sender and answers it.
  EXPECT_EQ(0, std::memcmp(v6.peer_ip6, PEER6.data(), 16));
  EXPECT_EQ(0, std::memcmp(v6.own_ip6, OWN6.data(), 16));
  EXPECT_EQ(v6.peer_port, 7);
  // Clears out anything the rows above made the stack send.
  kiwa_test::wire_sent();
  const bytes answer = {'o', 'k'};
  EXPECT_EQ(kiwa::udp_write(&v6, answer.data(), 2), 2);
  auto out = sent6();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(0, std::memcmp(out[0].eth_dst, PEER_MAC, 6));
  EXPECT_EQ(out[0].next, 17);
  EXPECT_EQ(out[0].dst, PEER6);
  EXPECT_TRUE(sum_ok(out[0]));
  // 0x1389 is port 5001 and the length is 8 + 2 = 10. The checksum bytes are copied from the
  // output because sum_ok has already verified them.
  EXPECT_EQ(out[0].payload, (bytes{0x13, 0x89, 0, 7, 0, 10, out[0].payload[6], out[0].payload[7], 'o', 'k'}));
  kiwa::udp_close(&v4);
  kiwa::udp_close(&v6);
}

TEST_F(Ip6Test, UdpLengthBeyondThePayloadIsDropped) {
  static kiwa::_udp_Socket v6;
  kiwa::udp_listen(&v6, 5001, 0, 0, nullptr);
  v6.is_ip6 = 1;
  bytes p = udp6(PEER6, OWN6, 7, 5001, {'x', 'y'});
  // The low byte of the UDP length, behind the 40-byte IPv6 header. The true length is 10.
  p[40 + 5] = 200;   // the UDP length claims more than the packet holds
  kiwa::udp_counters = {};
  deliver6(p);
  EXPECT_EQ(v6.rx_len, 0);
  // The damaged length also upsets the checksum, but the packet is to be counted under drops.
  EXPECT_EQ(kiwa::udp_counters.drops, 1u);
  kiwa::udp_close(&v6);
}

TEST_F(Ip6Test, UdpWritesOverIpv6FitOneFrame) {
  static kiwa::_udp_Socket v4, v6;
  kiwa::udp_listen(&v4, 5000, 0, 0, nullptr);
  kiwa::udp_listen(&v6, 5001, 0, 0, nullptr);
  v6.is_ip6 = 1;
  // Bound to its first sender.
  deliver6(udp6(PEER6, OWN6, 7, 5001, {'a'}));
  ASSERT_EQ(v6.peer_port, 7);
  // A frame holds 1500 - 40 - 8 bytes of an IPv6 datagram, 1500 - 20 - 8 of an IPv4 one.
  EXPECT_EQ(kiwa::sock_tx_size(&v6), 1452u);
  EXPECT_EQ(kiwa::sock_tx_size(&v4), 1472u);
  bytes data(2000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  kiwa_test::wire_sent();
  // 2000 bytes become two separate datagrams of 1452 and 548 bytes, each with its own UDP header
  // and checksum, not fragments of one.
  EXPECT_EQ(kiwa::sock_write(&v6, data.data(), int(data.size())), 2000);
  auto out = sent6();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].payload.size(), 8u + 1452u);
  EXPECT_EQ(out[1].payload.size(), 8u + 548u);
  bytes back;
  for (const auto& s : out) {
    EXPECT_TRUE(sum_ok(s));
    // The 8-byte UDP header of each datagram is left out, so that only the data is joined.
    back.insert(back.end(), s.payload.begin() + 8, s.payload.end());
  }
  EXPECT_EQ(back, data);
  kiwa::udp_close(&v4);
  kiwa::udp_close(&v6);
}
