// The client's exchanges with a scripted server: the messages it sends,
// byte for byte, the states it goes through, its retries and time-outs, the
// renewal and rebinding of its lease, and the address check.
#include <cstring>

#include "core/misc.h"
#include "core/netaddr.h"
#include "dhcp_fixture.h"
#include "transport/pctcp.h"

namespace dhcp_test {
namespace {

using namespace kiwa;

bytes own_client_id() {
  bytes id{1};
  id.insert(id.end(), _eth_own_mac, _eth_own_mac + 6);
  return id;
}

bytes be32_bytes(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
const bytes vendor = {'K', 'i', 'w', 'a', '-', '3', '2'};
const bytes default_list = {1, 3, 6, 8, 9, 12, 15, 23, 26, 35, 36, 37, 7, 44, 46, 47, 66, 67};

using option_list = std::vector<std::pair<uint8_t, bytes>>;

void expect_image(const sent_dhcp& d, const char* what, uint32_t ciaddr, const option_list& options,
                  size_t length) {
  EXPECT_EQ(d.udp.data.size(), length) << what;
  EXPECT_EQ(d.op, 1) << what;
  EXPECT_EQ(d.htype, 1) << what;
  EXPECT_EQ(d.hlen, 6) << what;
  EXPECT_NE(d.xid, 0u) << what;
  EXPECT_EQ(d.flags, 0x8000) << what;   // DHCP.BCAST
  EXPECT_EQ(d.ciaddr, ciaddr) << what;
  EXPECT_EQ(d.yiaddr, 0u) << what;
  bytes chaddr(_eth_own_mac, _eth_own_mac + 6);
  chaddr.resize(16, 0);
  EXPECT_EQ(d.chaddr, chaddr) << what;
  EXPECT_TRUE(d.sname_file_zero) << what;
  EXPECT_TRUE(d.ends_with_end) << what;
  EXPECT_EQ(d.options, options) << what;
  EXPECT_EQ(d.udp.dport, 67) << what;
  EXPECT_EQ(d.udp.ip.dst, 0xFFFFFFFFu) << what;
  EXPECT_TRUE(d.udp.checksum_good) << what;
}

TEST_F(DhcpClient, MessagesAsTheySendThemselves) {
  lease_terms t;
  serve(t);
  dhcp_arpcheck = 1;
  claimed = OFFERED;    // declined: then OTHER is offered and taken
  server = [&](const sent_dhcp& d) {
    lease_terms now = t;
    if (!of_type(DHCP_DECLINE).empty()) now.address = OTHER;
    return plain_server(d, now);
  };
  ASSERT_EQ(dhcp_configure(), 1);
  ASSERT_EQ(my_ip_addr, OTHER);
  run_for(1850);   // past T1 (1800 s): the renewal
  dhcp_release(1);

  const bytes id = own_client_id();
  auto discovers = of_type(DHCP_DISCOVER);
  auto requests = of_type(DHCP_REQUEST);
  auto declines = of_type(DHCP_DECLINE);
  auto releases = of_type(DHCP_RELEASE);
  ASSERT_EQ(discovers.size(), 2u);
  ASSERT_EQ(requests.size(), 3u);
  ASSERT_EQ(declines.size(), 1u);
  ASSERT_EQ(releases.size(), 1u);
  // 240 + 3 + 9 + 4 + 20 + 1
  expect_image(discovers[0], "DISCOVER", 0, {{53, {1}}, {61, id}, {57, {0x02, 0x24}}, {55, default_list}}, 277);
  expect_image(requests[0], "REQUEST", 0,
               {{53, {3}}, {54, be32_bytes(SERVER)}, {50, be32_bytes(OFFERED)}, {61, id},
                {51, be32_bytes(3600)}, {60, vendor}},
               280);
  expect_image(declines[0], "DECLINE", 0,
               {{53, {4}}, {54, be32_bytes(SERVER)}, {50, be32_bytes(OFFERED)},
                {56, bytes{'I', 'P', ' ', 'i', 's', ' ', 'n', 'o', 't', ' ', 'f', 'r', 'e', 'e'}}},
               240 + 3 + 6 + 6 + 16 + 1);
  expect_image(requests[2], "renewal REQUEST", OTHER, {{53, {3}}, {61, id}, {51, be32_bytes(3600)}, {60, vendor}},
               240 + 3 + 9 + 6 + 9 + 1);
  expect_image(releases[0], "RELEASE", OTHER, {{53, {7}}, {54, be32_bytes(SERVER)}}, 250);
  // Without an address held the client sends from 0; with one, from it.
  EXPECT_EQ(requests[0].udp.ip.src, 0u);
  EXPECT_EQ(declines[0].udp.ip.src, 0u);
  EXPECT_EQ(discovers[1].udp.ip.src, 0u);
  EXPECT_EQ(requests[2].udp.ip.src, OTHER);
  // A REQUEST answers the offer of the DISCOVER before it; RELEASE and
  // DECLINE are messages of their own.
  EXPECT_EQ(requests[0].xid, discovers[0].xid);
  EXPECT_NE(declines[0].xid, discovers[0].xid);
  EXPECT_NE(releases[0].xid, requests[2].xid);
}

TEST_F(DhcpClient, BindsTheOfferedAddressAndItsSettings) {
  lease_terms t;
  t.extra = kiwa_test::dhcp_option_text(12, "pc7");
  serve(t);
  kiwa_test::output_capture out;
  ASSERT_EQ(dhcp_configure(), 1);
  EXPECT_EQ(dhcp_state_name(), std::string("BOUND"));
  EXPECT_EQ(my_ip_addr, OFFERED);
  EXPECT_EQ(my_netmask, MASK);
  EXPECT_EQ(get_dhcp_server(), SERVER);
  ASSERT_EQ(gateway_count, 1);
  EXPECT_EQ(gateway_table[0].gateway, ROUTER);
  ASSERT_EQ(nameserver_count, 1);
  EXPECT_EQ(nameserver_list[0], DNS1);
  EXPECT_STREQ(host_name, "pc7");
  EXPECT_EQ(dhcp_have_lease, 1);
  EXPECT_EQ(dhcp_lease_saved, 1);
  EXPECT_EQ(out.text(), "Configuring through DHCP..okay\r\n");
  collect();
  // The address is announced: a gratuitous ARP reply to the subnet's
  // broadcast address, and ARP's own at the end of start-up is left out.
  bool announced = false;
  for (const auto& a : arps)
    announced |= a.opcode == 2 && a.sender_ip == OFFERED && a.target_ip == ip4(10, 9, 0, 255);
  EXPECT_TRUE(announced);
  EXPECT_EQ(arp_gratuitous, 0);
}

TEST_F(DhcpClient, AnUnusableAddressIsNotTaken) {
  const uint32_t offers[] = {0, 0xFFFFFFFFu, ip4(224, 0, 0, 5), ip4(239, 1, 2, 3), ip4(240, 0, 0, 1)};
  for (uint32_t bad : offers) {
    restart();
    dhcp_retries = 2;
    dhcp_timeout = 2;
    lease_terms t;
    t.address = bad;
    serve(t);
    kiwa_test::output_capture out;
    EXPECT_EQ(dhcp_configure(), 0) << bad;
    EXPECT_EQ(my_ip_addr, 0u) << bad;
    EXPECT_TRUE(of_type(DHCP_REQUEST).empty()) << bad;
    EXPECT_EQ(my_netmask, 0u) << bad << ": the offer's options were applied";
  }
}

TEST_F(DhcpClient, WithoutServerThreeDiscoversAndTheLastNotWaitedFor) {
  kiwa_test::output_capture out;
  EXPECT_EQ(dhcp_configure(), 0);
  EXPECT_EQ(types(), (std::vector<uint8_t>{1, 1, 1}));
  ASSERT_EQ(sent_at.size(), 3u);
  EXPECT_NEAR(sent_at[1] - sent_at[0], 10.0, 0.6);
  EXPECT_NEAR(sent_at[2] - sent_at[1], 10.0, 0.6);
  EXPECT_LT(now() - sent_at[2], 1.0);
  // Each DISCOVER is a transaction of its own.
  EXPECT_NE(of_type(DHCP_DISCOVER)[0].xid, of_type(DHCP_DISCOVER)[1].xid);
  EXPECT_EQ(out.text(), "Configuring through DHCP..");
}

TEST_F(DhcpClient, NakBacksOffAndTheNextOfferIsTaken) {
  lease_terms t;
  int naks = 1;
  server = [&](const sent_dhcp& d) -> std::vector<bytes> {
    if (d.type() == DHCP_REQUEST && naks-- > 0) return {reply_to(d, DHCP_NAK, t)};
    return plain_server(d, t);
  };
  ASSERT_EQ(dhcp_configure(), 1);
  EXPECT_EQ(types(), (std::vector<uint8_t>{1, 3, 1, 3}));
  ASSERT_EQ(sent_at.size(), 4u);
  double gap = sent_at[2] - sent_at[1];
  EXPECT_GE(gap, 4.0);
  EXPECT_LE(gap, 6.7);
  EXPECT_EQ(dhcp_discover_count, 2);
  EXPECT_EQ(my_ip_addr, OFFERED);
  // Without an address the client sends from 0 (RFC 2131 4.1).
  EXPECT_EQ(of_type(DHCP_DISCOVER).at(1).udp.ip.src, 0u);
}

TEST_F(DhcpClient, UnansweredRequestEndsInBoundedTime) {
  // The server offers but never acknowledges: each REQUEST is sent three
  // times, DHCP.TIMEOUT apart, then the client starts over; the start-up
  // run ends after its DISCOVERs like one that got no offer.
  kiwa_test::output_capture out;
  lease_terms t;
  server = [&](const sent_dhcp& d) -> std::vector<bytes> {
    if (d.type() == DHCP_DISCOVER) return {reply_to(d, DHCP_OFFER, t)};
    return {};
  };
  EXPECT_EQ(dhcp_configure(), 0);
  EXPECT_EQ(my_ip_addr, 0u);
  EXPECT_EQ(types(), (std::vector<uint8_t>{1, 3, 3, 3, 1, 3, 3, 3, 1}));
  ASSERT_EQ(sent_at.size(), 9u);
  EXPECT_NEAR(sent_at[2] - sent_at[1], 10.0, 0.6);
  EXPECT_NEAR(sent_at[4] - sent_at[3], 10.0, 0.6);
  EXPECT_LT(now(), 70.0);
}

// A reply of the server with these options, as they stand.
bytes reply_with(const sent_dhcp& d, uint32_t yiaddr, const bytes& options) {
  kiwa_test::dhcp_fields f;
  f.xid = d.xid;
  f.yiaddr = yiaddr;
  f.chaddr.assign(d.chaddr.begin(), d.chaddr.begin() + 6);
  f.options = options;
  return kiwa_test::dhcp_message(f);
}

// The type behind the server identifier.
bytes type_behind(uint8_t type) {
  return kiwa_test::cat({kiwa_test::dhcp_option_addr(54, SERVER), kiwa_test::dhcp_option_u32(51, 3600),
                         kiwa_test::dhcp_type(type), bytes{kiwa_test::DHCP_END}});
}

TEST_F(DhcpClient, OnlyTheFirstOfferCountsAndAnAckMustSayItFirst) {
  lease_terms t;
  lease_terms second = t;
  second.address = OTHER;
  server = [&](const sent_dhcp& d) -> std::vector<bytes> {
    if (d.type() == DHCP_DISCOVER) return {reply_to(d, DHCP_OFFER, t), reply_to(d, DHCP_OFFER, second)};
    // An ACK whose type is not its first option counts as an offer, which
    // REQUESTING ignores; the REQUEST is sent again and then answered.
    if (of_type(DHCP_REQUEST).size() == 1) return {reply_with(d, OFFERED, type_behind(DHCP_ACK))};
    return {reply_to(d, DHCP_ACK, t)};
  };
  ASSERT_EQ(dhcp_configure(), 1);
  EXPECT_EQ(my_ip_addr, OFFERED);
  EXPECT_EQ(of_type(DHCP_REQUEST).size(), 2u) << "the ACK with its type behind was taken";
  EXPECT_EQ(of_type(DHCP_REQUEST)[0].addr(50), OFFERED) << "the second offer was taken";
}

TEST_F(DhcpClient, OfferWithTheTypeNotFirstIsTaken) {
  lease_terms t;
  server = [&](const sent_dhcp& d) -> std::vector<bytes> {
    if (d.type() == DHCP_DISCOVER) return {reply_with(d, OFFERED, type_behind(DHCP_OFFER))};
    return plain_server(d, t);
  };
  ASSERT_EQ(dhcp_configure(), 1);
  EXPECT_EQ(my_ip_addr, OFFERED);
}

TEST_F(DhcpClient, RepliesForOthersAreDroppedSilently) {
  // Each lie offers another address: taking it would show.
  lease_terms t, other;
  other.address = OTHER;
  server = [&](const sent_dhcp& d) -> std::vector<bytes> {
    if (d.type() != DHCP_DISCOVER) return plain_server(d, t);
    bytes lie = reply_to(d, DHCP_OFFER, other);
    bytes too_short(lie.begin(), lie.begin() + 279);
    bytes not_a_reply = lie;
    not_a_reply[0] = 1;
    bytes other_xid = lie;
    other_xid[7] ^= 1;
    bytes other_mac = lie;
    other_mac[28 + 5] ^= 1;
    return {too_short, not_a_reply, other_xid, other_mac, reply_to(d, DHCP_OFFER, t)};
  };
  kiwa_test::output_capture out;
  ASSERT_EQ(dhcp_configure(), 1);
  EXPECT_EQ(my_ip_addr, OFFERED);
  EXPECT_EQ(out.text(), "Configuring through DHCP..okay\r\n");
}

}  // namespace
}  // namespace dhcp_test
