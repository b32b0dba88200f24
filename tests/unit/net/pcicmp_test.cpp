// ICMP: echo answers, refusals, errors about our own datagrams, redirects,
// rate limit, mask replies and the REDIRECTS keyword.
#include <vector>

#include "core/pcconfig.h"
#include "startup/sock_ini.h"
#include "core/timer.h"
#include "net/chksum.h"
#include "net/ip4_out.h"
#include "net/pcicmp.h"
#include "net_fixture.h"

using namespace net_test;
using kiwa_test::bytes;
using kiwa_test::ip4_fields;

namespace {

bytes to_us(uint32_t src, const bytes& icmp) { return datagram(icmp, 1, src); }

// An error message of `type`/`code` quoting a UDP datagram from inner_src.
bytes error_about(uint8_t type, uint8_t code, uint32_t inner_src, uint32_t inner_dst,
                  uint8_t inner_proto = 17, uint32_t word = 0, uint16_t sport = 0x4242,
                  uint16_t dport = 0x4242, size_t quoted_len = 20) {
  ip4_fields in;
  in.src = inner_src;
  in.dst = inner_dst;
  in.proto = inner_proto;
  bytes quoted(20, 0x42);
  quoted[0] = uint8_t(sport >> 8);
  quoted[1] = uint8_t(sport);
  quoted[2] = uint8_t(dport >> 8);
  quoted[3] = uint8_t(dport);
  quoted.resize(quoted_len);
  bytes inner = kiwa_test::ip4_datagram(in, quoted);
  bytes rest = {uint8_t(word >> 24), uint8_t(word >> 16), uint8_t(word >> 8), uint8_t(word)};
  rest.insert(rest.end(), inner.begin(), inner.end());
  return kiwa_test::icmp_message(type, code, rest);
}

}  // namespace

TEST_F(NetTest, EchoRequestIsAnsweredToTheRequestersLinkAddress) {
  // The requester's link address is not in the ARP cache: the answer goes to
  // the frame's source without asking.
  const uint8_t stranger[6] = {0x02, 0, 0, 0, 0, 0x33};
  const bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  deliver(echo_request(0xBEEF, 0x01020304, data, ip4(10, 0, 0, 33)), nullptr, stranger);
  auto frames = kiwa_test::wire_sent();
  ASSERT_EQ(frames.size(), 1u);
  auto r = kiwa_test::parse_sent(frames[0]);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(0, std::memcmp(r.eth_dst, stranger, 6));
  EXPECT_EQ(r.src, OWN);
  EXPECT_EQ(r.dst, ip4(10, 0, 0, 33));
  bytes want = kiwa_test::icmp_echo(0, 0xBEEF, 0x01020304, data);
  EXPECT_EQ(r.payload, want);
}

// The reply's checksum is derived from the request's, whose only changed
// word is the type: it must be what a sum over the reply gives, whatever the
// code, the length and the form of zero the requester wrote.
TEST_F(NetTest, EchoReplyChecksumIsTheOneItsBytesGive) {
  // Data that makes the request's canonical checksum 0000: the two bytes at
  // its end complement the sum of the rest.
  bytes zero_sum = {0x12, 0x34, 0, 0};
  {
    bytes probe = kiwa_test::icmp_echo(8, 0x0101, 0x02020202, zero_sum);
    probe[2] = probe[3] = 0;
    const uint16_t rest = uint16_t(~kiwa::inet_checksum(probe.data(), unsigned(probe.size())));
    std::memcpy(&zero_sum[2], &rest, 2);
  }
  struct row { const char* name; uint8_t code; uint16_t id; bytes data; bool other_zero; };
  const row rows[] = {
      {"no data", 0, 0x0101, {}, false},
      {"odd length", 0, 0x0101, {1, 2, 3, 4, 5, 6, 7}, false},
      {"a code", 9, 0x0101, {0xFF, 0xFE, 0xFD, 0xFC}, false},
      {"all ones", 0, 0x0101, bytes(30, 0xFF), false},
      {"checksum 0000", 0, 0x0101, zero_sum, false},
      {"checksum FFFF for 0000", 0, 0x0101, zero_sum, true},
      {"a reply of zeros", 0, 0, bytes(9, 0), false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    kiwa_test::wire_sent();   // forgets what went before
    const uint32_t number = r.id ? 0x02020202 : 0;
    bytes rest = kiwa_test::icmp_echo(8, r.id, number, r.data);
    bytes request = kiwa_test::icmp_message(8, r.code, bytes(rest.begin() + 4, rest.end()));
    if (r.other_zero) {
      ASSERT_EQ(request[2] | request[3], 0);
      request[2] = request[3] = 0xFF;
    }
    deliver(to_us(PEER, request));
    auto frames = kiwa_test::wire_sent();
    ASSERT_EQ(frames.size(), 1u);
    auto sent = kiwa_test::parse_sent(frames[0]);
    ASSERT_TRUE(sent.ok);
    EXPECT_EQ(sent.payload, kiwa_test::icmp_message(0, r.code, bytes(rest.begin() + 4, rest.end())));
  }
}

TEST_F(NetTest, EchoRequestToAMultihomedAddressIsAnsweredFromIt) {
  kiwa::multihomes = 2;
  deliver(echo_request(1, 2, {}, PEER, ip4(10, 0, 0, 4)));
  auto sent = sent_ip4();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].src, ip4(10, 0, 0, 4));
}

TEST_F(NetTest, EchoRequestsThatAreNotAnswered) {
  kiwa::debug_level = 1;
  struct row {
    const char* name;
    bytes datagram;
    const uint8_t* to_mac;
    const char* trace;
  };
  const row rows[] = {
      {"link broadcast", echo_request(1, 1), BCAST_MAC, nullptr},
      {"from 0.0.0.0", echo_request(1, 1, {}, 0), nullptr, "Bogus Echo Request (network)"},
      {"from a broadcast", echo_request(1, 1, {}, ip4(10, 0, 0, 255)), nullptr,
       "Bogus Echo Request (broadcast)"},
      {"to another host", echo_request(1, 1, {}, PEER, ip4(10, 0, 0, 9)), nullptr, nullptr},
      {"to the subnet broadcast", echo_request(1, 1, {}, PEER, ip4(10, 0, 0, 255)), nullptr,
       nullptr},
      // A source that names no single host gets no answer (RFC 1122, 3.2.1.3).
      {"from a group", echo_request(1, 1, {}, ip4(231, 0, 0, 1)), nullptr,
       "Bogus Echo Request (multicast)"},
      {"from class E", echo_request(1, 1, {}, ip4(240, 0, 0, 9)), nullptr,
       "Bogus Echo Request (experimental)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    kiwa_test::output_capture out;
    deliver(r.datagram, r.to_mac);
    EXPECT_TRUE(sent_ip4().empty());
    if (r.trace) {
      EXPECT_TRUE(out.contains(r.trace)) << out.text();
    }
  }
}

TEST_F(NetTest, IcmpInputSwitchedOffAnswersNothing) {
  kiwa::icmp_input_off = 1;
  deliver(echo_request(1, 1));
  EXPECT_TRUE(sent_ip4().empty());
}

TEST_F(NetTest, ShortAndCorruptMessagesAreCounted) {
  bytes short7 = to_us(PEER, bytes{8, 0, 0xF7, 0xFF, 0, 0, 0});
  deliver(short7);
  EXPECT_EQ(kiwa::icmp_counters.tooshort, 1u);
  bytes m = kiwa_test::icmp_echo(8, 5, 5, {9, 9});
  m[9] ^= 1;
  deliver(to_us(PEER, m));
  EXPECT_EQ(kiwa::icmp_counters.checksum, 1u);
  EXPECT_TRUE(sent_ip4().empty());
}

namespace {
class PointToPoint : public NetTest, public ::testing::WithParamInterface<uint32_t> {};
}  // namespace

TEST_P(PointToPoint, EchoAnsweredAndErrorsAcceptedUnderNarrowMasks) {
  kiwa::my_netmask = GetParam();
  kiwa::debug_level = 1;
  deliver(echo_request(7, 7));
  auto sent = sent_ip4();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload.at(0), 0);

  // A port unreachable about our own datagram is taken as ours, not bogus.
  kiwa_test::output_capture out;
  deliver(to_us(PEER, error_about(3, 3, OWN, PEER)));
  EXPECT_TRUE(out.contains("Port Unreachable")) << out.text();
  EXPECT_FALSE(out.contains("Bogus")) << out.text();
  // And an unknown code is judged as ours too: counted, not dropped as bogus.
  deliver(to_us(PEER, error_about(3, 16, OWN, PEER)));
  EXPECT_EQ(kiwa::icmp_counters.badcode, 1u);

  // The error reaches the socket whose datagram it quotes.
  static kiwa::_udp_Socket s;
  ASSERT_EQ(kiwa::udp_open(&s, 1234, PEER, 7, nullptr), 1);
  deliver(to_us(PEER, error_about(3, 3, OWN, PEER, 17, 0, 1234, 7)));
  EXPECT_EQ(s.proto_kind, 0);
  EXPECT_TRUE(s.local_flags & kiwa::SOCK_LF_GAVE_UP);
}
INSTANTIATE_TEST_SUITE_P(Masks, PointToPoint,
                         ::testing::Values(ip4(255, 255, 255, 255), ip4(255, 255, 255, 254),
                                           ip4(255, 255, 255, 0)));

TEST_F(NetTest, ErrorsAboutOtherHostsDatagramsAreBogus) {
  kiwa::debug_level = 1;
  kiwa_test::output_capture out;
  deliver(to_us(PEER, error_about(3, 3, ip4(10, 0, 0, 50), PEER)));
  EXPECT_TRUE(out.contains("Bogus Destination Unreachable")) << out.text();
  deliver(to_us(PEER, error_about(3, 16, ip4(10, 0, 0, 50), PEER)));
  EXPECT_EQ(kiwa::icmp_counters.badcode, 0u);
}

TEST_F(NetTest, ErrorsTooShortToQuoteTheirDatagram) {
  // Unreachable quoting only a header (no 8 data bytes), and one cut inside
  // the quoted header: counted short, never read past the message.
  bytes full = error_about(3, 3, OWN, PEER);
  bytes cut = full;
  cut.resize(8 + 20 + 4);
  cut[2] = cut[3] = 0;
  uint16_t c = uint16_t(~kiwa::inet_checksum(cut.data(), unsigned(cut.size())));
  std::memcpy(&cut[2], &c, 2);
  deliver(to_us(PEER, cut));
  EXPECT_EQ(kiwa::icmp_counters.tooshort, 1u);
}

TEST_F(NetTest, AQuoteLongEnoughForItsTransport) {
  // The quote holds the whole datagram when it is short (RFC 1812, 4.3.2.3):
  // a UDP header is all UDP needs, while TCP's needs its 20 bytes.
  static kiwa::_udp_Socket s;
  ASSERT_EQ(kiwa::udp_open(&s, 1234, PEER, 7, nullptr), 1);
  const struct {
    uint8_t proto;
    size_t quoted;
    bool short_;
  } rows[] = {{17, 8, false}, {17, 7, true}, {6, 8, true}, {6, 19, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "proto " << int(r.proto) << ", " << r.quoted);
    uint32_t before = kiwa::icmp_counters.tooshort;
    deliver(to_us(PEER, error_about(3, 3, OWN, PEER, r.proto, 0, 1234, 7, r.quoted)));
    EXPECT_EQ(kiwa::icmp_counters.tooshort - before, r.short_ ? 1u : 0u);
  }
  EXPECT_TRUE(s.local_flags & kiwa::SOCK_LF_GAVE_UP);
}

TEST_F(NetTest, TimeExceededCodes) {
  deliver(to_us(PEER, error_about(11, 1, OWN, PEER)));
  deliver(to_us(PEER, error_about(11, 2, OWN, PEER)));
  EXPECT_EQ(kiwa::icmp_counters.badcode, 1u);
}

TEST_F(NetTest, UnreachablesAreRateLimited) {
  emu::clock_use_virtual(true);
  bytes d = datagram(bytes(8, 0), 47);
  deliver(d);
  emu::clock_advance_ms(10);
  deliver(d);
  EXPECT_EQ(sent_ip4().size(), 1u);
  emu::clock_advance_ms(45);
  deliver(d);
  EXPECT_EQ(sent_ip4().size(), 1u);
}

// An error about a datagram whose source names no single host would go to a
// whole group, or nowhere (RFC 1122, 3.2.2).
TEST_F(NetTest, NoUnreachableToAGroupOrClassESource) {
  emu::clock_use_virtual(true);
  for (uint32_t src : {ip4(224, 0, 0, 1), ip4(239, 255, 255, 250), ip4(240, 0, 0, 9)}) {
    SCOPED_TRACE(src);
    emu::clock_advance_ms(100);   // past the rate limit
    deliver(datagram(bytes(8, 0), 47, src));
    EXPECT_TRUE(sent_ip4().empty());
  }
  emu::clock_advance_ms(100);
  deliver(datagram(bytes(8, 0), 47));
  EXPECT_EQ(sent_ip4().size(), 1u);
}

TEST_F(NetTest, UnreachableQuotesWholeShortDatagram) {
  bytes d = datagram(bytes(3, 0xEE), 47);
  deliver(d);
  auto sent = sent_ip4();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload.size(), 8u + 23u);
  EXPECT_EQ(kiwa::inet_checksum(sent[0].payload.data(), unsigned(sent[0].payload.size())), 0xFFFF);
}

TEST_F(NetTest, TimeExceededForReassemblyQuotesOnlyTheIdentity) {
  ip4_fields s;
  s.src = PEER;
  s.dst = OWN;
  s.proto = 17;
  s.id = 0xABCD;
  bytes lost = kiwa_test::ip4_datagram(s, {});
  EXPECT_GT(kiwa::icmp_send_timexceed(reinterpret_cast<kiwa::ip4_header*>(lost.data()), PEER_MAC),
            0);
  auto sent = sent_ip4();
  ASSERT_EQ(sent.size(), 1u);
  const bytes& m = sent[0].payload;
  ASSERT_EQ(m.size(), 36u);
  EXPECT_EQ(m[0], 11);
  EXPECT_EQ(m[1], 1);
  EXPECT_EQ(m[8], 0x45);
  EXPECT_EQ(kiwa_test::be16(&m[8 + 2]), 20);
  EXPECT_EQ(kiwa_test::be16(&m[8 + 4]), 0xABCD);
  EXPECT_EQ(m[8 + 8], 254);
  EXPECT_EQ(m[8 + 9], 17);
  EXPECT_EQ(kiwa_test::be32(&m[8 + 12]), 0u);
  EXPECT_EQ(kiwa_test::be32(&m[8 + 16]), 0u);
  EXPECT_EQ(kiwa::inet_checksum(&m[8], 20), 0xFFFF);
  EXPECT_EQ(sent[0].dst, PEER);
}

namespace {

// Two routers on the subnet; the route to 192.0.2.9 goes through the first.
class Redirects : public NetTest {
 protected:
  static constexpr uint32_t FAR = ip4(192, 0, 2, 9);
  static constexpr uint32_t GW2 = ip4(10, 0, 0, 254);
  static constexpr uint8_t GW2_MAC[6] = {0x02, 0, 0, 0, 0, 0xFE};
  void SetUp() override {
    NetTest::SetUp();
    ASSERT_TRUE(kiwa::_arp_add_gateway(nullptr, PEER));
    ASSERT_TRUE(kiwa::_arp_add_cache(GW2, GW2_MAC, 0));
    uint8_t mac[6];
    ASSERT_TRUE(kiwa::_arp_resolve(FAR, mac));
    ASSERT_EQ(0, std::memcmp(mac, PEER_MAC, 6));
    kiwa_test::wire_sent();
  }
  bool route_uses(const uint8_t* mac) {
    uint8_t got[6] = {};
    return kiwa::arp_lookup(FAR, got) && std::memcmp(got, mac, 6) == 0;
  }
  bytes redirect(uint32_t from, uint32_t gw, uint8_t inner_proto = 1) {
    return to_us(from, error_about(5, 1, OWN, FAR, inner_proto, gw));
  }
};

}  // namespace

TEST_F(Redirects, ObeyedFromTheGatewayInUse) {
  deliver(redirect(PEER, GW2));
  EXPECT_TRUE(route_uses(GW2_MAC));
}

TEST_F(Redirects, IgnoredFromAnyOtherSender) {
  const uint8_t other_mac[6] = {0x02, 0, 0, 0, 0, 0x44};
  ASSERT_TRUE(kiwa::_arp_add_cache(ip4(10, 0, 0, 44), other_mac, 0));
  kiwa::debug_level = 1;
  kiwa_test::output_capture out;
  deliver(redirect(ip4(10, 0, 0, 44), GW2), nullptr, other_mac);
  deliver(redirect(GW2, GW2), nullptr, GW2_MAC);
  EXPECT_TRUE(route_uses(PEER_MAC));
  EXPECT_TRUE(out.contains("Bogus Redirect")) << out.text();
}

TEST_F(Redirects, OffSubnetGatewayIsBogus) {
  kiwa::debug_level = 1;
  kiwa_test::output_capture out;
  deliver(redirect(PEER, ip4(172, 16, 0, 1)));
  EXPECT_TRUE(out.contains("Bogus Redirect, GW = 172.16.0.1")) << out.text();
  EXPECT_TRUE(route_uses(PEER_MAC));
}

TEST_F(Redirects, SwitchedOffPerProtocol) {
  kiwa::cfg_set_redirects("udp tcp", 7);
  deliver(redirect(PEER, GW2, 1));
  EXPECT_TRUE(route_uses(PEER_MAC));
}

TEST(IcmpRedirectsKeyword, WordsAnywhereInAnyCase) {
  struct row { const char* value; uint8_t want[4]; };
  const row rows[] = {
      {"icmp udp", {1, 0, 1, 0}},
      {"TCP", {0, 0, 0, 1}},
      {"none", {0, 0, 0, 0}},
      {"igmp,Tcp,ICMP,udp", {1, 1, 1, 1}},
  };
  for (const auto& r : rows) {
    kiwa::cfg_set_redirects(r.value, int(std::strlen(r.value)));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(kiwa::icmp_redirect_flags[i], r.want[i]) << r.value;
  }
}

TEST_F(NetTest, MaskReplyAfterOurRequest) {
  kiwa::icmp_mask_req = 1;
  ASSERT_GT(kiwa::icmp_send_mask_req(), 0);
  auto sent = sent_ip4();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dst, 0xFFFFFFFFu);
  EXPECT_EQ(0, std::memcmp(sent[0].eth_dst, BCAST_MAC, 6));
  ASSERT_EQ(sent[0].payload.size(), 12u);
  EXPECT_EQ(sent[0].payload[0], 17);
  bytes rest(sent[0].payload.begin() + 4, sent[0].payload.end());
  rest[4] = 255; rest[5] = 255; rest[6] = 0; rest[7] = 0;   // a different mask
  kiwa_test::output_capture out;
  deliver(to_us(PEER, kiwa_test::icmp_message(18, 0, rest)));
  EXPECT_TRUE(out.contains("Conflicting net-mask from \"ICMP Addr Mask Reply\"\a")) << out.text();
  EXPECT_EQ(kiwa::my_netmask, ip4(255, 255, 255, 0));
  EXPECT_EQ(kiwa::mask_req_id, 0);
}

TEST_F(NetTest, MaskReplyWithoutTheSettingIsIgnored) {
  ASSERT_GT(kiwa::icmp_send_mask_req(), 0);
  auto sent = sent_ip4();
  ASSERT_EQ(sent.size(), 1u);
  bytes rest(sent[0].payload.begin() + 4, sent[0].payload.end());
  rest[4] = 255; rest[5] = 0;
  kiwa_test::output_capture out;
  deliver(to_us(PEER, kiwa_test::icmp_message(18, 0, rest)));
  EXPECT_FALSE(out.contains("Conflicting")) << out.text();
  EXPECT_NE(kiwa::mask_req_id, 0);
}

TEST_F(NetTest, LargeEchoIsAnsweredInFragmentsToTheRequestersLinkAddress) {
  // A reassembled 4000-byte request lies behind a copy of its first frame's
  // link header; its sender is not in the ARP cache.
  const uint8_t stranger[6] = {0x02, 0, 0, 0, 0, 0x55};
  bytes data(4000 - 20 - 12);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t('0' + i % 10);
  bytes d = echo_request(0x7777, 42, data, ip4(10, 0, 0, 55));
  ASSERT_EQ(d.size(), 4000u);
  bytes frame = kiwa_test::eth_frame(kiwa::_eth_own_mac, stranger, 0x0800, d);
  auto* ip = reinterpret_cast<kiwa::ip4_header*>(frame.data() + 14);
  EXPECT_EQ(kiwa::_ip4_handler(kiwa::bounded_reader(ip, d.size()), 0), 1);

  auto frames = kiwa_test::wire_sent();
  ASSERT_EQ(frames.size(), 3u);   // and no ARP request among them
  bytes joined;
  for (const auto& f : frames) {
    auto s = kiwa_test::parse_sent(f);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(0, std::memcmp(s.eth_dst, stranger, 6));
    EXPECT_EQ(s.dst, ip4(10, 0, 0, 55));
    EXPECT_EQ((s.frag & 0x1FFF) * 8u, joined.size());
    joined.insert(joined.end(), s.payload.begin(), s.payload.end());
  }
  EXPECT_EQ(joined, kiwa_test::icmp_echo(0, 0x7777, 42, data));
}

TEST(IcmpStartUp, AsksForTheNetmaskWhenConfiguredTo) {
  for (int ask : {0, 1}) {
    EXPECT_EXIT(
        {
          kiwa::no_config_file = 1;   // the address is fixed: none is asked for
          kiwa::my_ip_addr = OWN;
          kiwa::my_netmask = ip4(255, 255, 255, 0);
          kiwa::icmp_mask_req = ask;
          if (kiwa::sock_init(4470, 1740) != 0) std::exit(2);
          int masks = 0;
          for (const auto& f : kiwa_test::wire_sent()) {
            auto s = kiwa_test::parse_sent(f);
            masks += s.ok && s.proto == 1 && s.payload.size() == 12 && s.payload[0] == 17;
          }
          std::exit(masks == ask ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << ask;
  }
}

TEST_F(Redirects, QuoteWithoutItsDataBytesIsNotPassedOn) {
  // A redirect about a UDP datagram quoting only its IPv4 header: the UDP
  // layer would read the ports behind it, past the message.
  static kiwa::_udp_Socket s;
  ASSERT_EQ(kiwa::udp_open(&s, 1234, FAR, 7, nullptr), 1);
  kiwa_test::wire_sent();
  ip4_fields in;
  in.src = OWN;
  in.dst = FAR;
  in.proto = 17;
  bytes inner = kiwa_test::ip4_datagram(in, {});
  bytes rest = {10, 0, 0, 254};
  rest.insert(rest.end(), inner.begin(), inner.end());
  deliver(to_us(PEER, kiwa_test::icmp_message(5, 1, rest)));
  EXPECT_EQ(kiwa::icmp_counters.tooshort, 1u);
  EXPECT_EQ(0, std::memcmp(s.peer_mac, PEER_MAC, 6));
  // With its 8 bytes the same redirect moves the socket to the new router.
  deliver(to_us(PEER, error_about(5, 1, OWN, FAR, 17, GW2, 1234, 7)));
  EXPECT_EQ(0, std::memcmp(s.peer_mac, GW2_MAC, 6));
}
