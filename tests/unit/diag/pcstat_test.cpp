// The per-frame counts made from the split lists, the reset, the printout
// of every block, and the figures of one TCP socket.
#include "diag/pcstat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <tcp.h>

#include "core/pcconfig.h"
#include "core/timer.h"
#include "diag/pcdbug.h"
#include "dumps/pcstat_print.h"
#include "diag/split.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "support/arp_frames.h"
#include "support/ip4_frames.h"
#include "support/link_wire.h"
#include "support/tcp_frames.h"
#include "transport/pctcp.h"

namespace kiwa {
namespace {

using kiwa_test::bytes;
using kiwa_test::ip4;

// The second-lowest bit of the first octet marks a MAC as locally administered, so neither this
// address nor PEER_MAC clashes with a vendor's.
const uint8_t OWN_MAC[6] = {0x02, 0x4B, 0x49, 0x57, 0x41, 0x01};
const uint8_t PEER_MAC[6] = {0x02, 0, 0, 0, 0, 0x01};
const uint8_t BCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint32_t OWN = ip4(10, 0, 0, 2), PEER = ip4(10, 0, 0, 1);

// ---- frames: each states only what differs ----------------------------------

bytes eth(uint16_t type, const bytes& payload, const uint8_t* src = PEER_MAC) {
  // The destination is OWN_MAC even for frames a test counts as sent. Only the source can be
  // changed, which the "our own source" row uses to make the looped count move.
  return kiwa_test::eth_frame(OWN_MAC, src, type, payload);
}
bytes arp(uint16_t op) {
  kiwa_test::arp_fields a;
  a.opcode = op;
  return kiwa_test::arp_packet_bytes(a);
}
// The frag argument is the whole fragment word, flags and offset together. 0x2010 has the
// more-fragments bit plus offset 0x10, 16 units of 8 bytes or 128 bytes into the datagram; 0x0010
// is the same place without that bit. Both are later fragments that hold no transport header, so
// only the IP count may move.
bytes ipv4(uint8_t proto, const bytes& payload, uint16_t frag = 0) {
  kiwa_test::ip4_fields f;
  f.src = PEER;
  f.dst = OWN;
  f.proto = proto;
  f.frag = frag;
  return kiwa_test::ip4_datagram(f, payload);
}
// The segment runs from OWN to PEER whichever way a test uses it. The "TCP received" row takes the
// same bytes through the input path, so direction comes from the routine called and not from the
// addresses.
bytes tcp(uint8_t flags, size_t data_len = 0) {
  kiwa_test::tcp_fields t;
  t.src = OWN;
  t.dst = PEER;
  t.sport = 1024;
  t.dport = 80;
  t.flags = flags;
  return kiwa_test::tcp_datagram(t, bytes(data_len, 'x'));
}
// Callers give n as a sum of header sizes. 14 + 20 + 10 keeps the Ethernet and IPv4 headers and 10
// bytes of TCP, which stops short of the flags at offset 13; 14 + 5 stops before the IPv4 protocol
// byte at offset 9.
bytes cut(bytes b, size_t n) {
  b.resize(n);
  return b;
}
// Builds the fixed 40-byte header with version 6 in the top nibble, the payload length in network
// order at bytes 4 and 5, and the next header at byte 6. Hop limit and both addresses stay zero.
bytes ipv6(uint8_t next, const bytes& payload) {
  bytes h(40 + payload.size(), 0);
  h[0] = 0x60;
  h[4] = uint8_t(payload.size() >> 8);
  h[5] = uint8_t(payload.size());
  h[6] = next;
  std::copy(payload.begin(), payload.end(), h.begin() + 40);
  return h;
}

// ---- every record the counting routines touch, as one value ------------------

struct counters {
  // The ICMPv6 record is not a member, so a comparison of two of these says nothing about it. The
  // reset test checks that record on its own because the reset leaves it standing.
  mac_stats mac;
  ip4_stats ip4;
  ip6_stats ip6;
  icmp_stats icmp;
  igmp_stats igmp;
  udp_stats udp;
  tcp_stats tcp;
  pppoe_stats pppoe;
};
// Returns copies, so a snapshot stays fixed while the live records move on. The list is filled by
// position and must keep the order of the members above.
counters now() {
  return {mac_counters, ip4_counters, ip6_counters, icmp_counters,
          igmp_counters, udp_counters, tcp_counters, pppoe_counters};
}

// Names the first word of a record that differs.
template <class Rec>
void expect_record(const char* name, const Rec& got, const Rec& want, const std::string& ctx) {
  // The comparison below walks whole 32-bit words, so a record with a size that is not a multiple
  // of 4 would have trailing bytes left unchecked.
  static_assert(sizeof(Rec) % 4 == 0);
  const auto* g = reinterpret_cast<const uint32_t*>(&got);
  const auto* w = reinterpret_cast<const uint32_t*>(&want);
  for (size_t i = 0; i < sizeof(Rec) / 4; ++i)
    if (g[i] != w[i]) {
      // The number is a word index, not a field index: a 64-bit counter takes two words and shifts
      // those behind it. ADD_FAILURE does not end the test, so the other records and the later
      // cases are still compared.
      ADD_FAILURE() << ctx << ": " << name << " word " << i << " is " << g[i] << ", want " << w[i];
      return;
    }
}
void expect_counters(const counters& got, const counters& want, const std::string& ctx) {
  expect_record("mac", got.mac, want.mac, ctx);
  expect_record("ip4", got.ip4, want.ip4, ctx);
  expect_record("ip6", got.ip6, want.ip6, ctx);
  expect_record("icmp", got.icmp, want.icmp, ctx);
  expect_record("igmp", got.igmp, want.igmp, ctx);
  expect_record("udp", got.udp, want.udp, ctx);
  expect_record("tcp", got.tcp, want.tcp, ctx);
  expect_record("pppoe", got.pppoe, want.pppoe, ctx);
}

struct count_case {
  const char* name;
  // Chooses the whole path: true splits and counts the frame as output, false as input. The same
  // bytes may give different counts each way, as the ARP rows show.
  bool sent;
  bytes frame;
  std::function<void(counters&)> want;   // the counts the frame adds
};

// Each row must move the counts it names and leave every other word of the eight records alone.
// Some rows pin a limit: ICMP type 18 has a histogram slot but type 19 counts as a bare IP
// datagram, and a sent IGMP query adds nothing to the IGMP record while a received one adds to its
// total.
TEST(StatsCount, EachFrameCountsUnderTheLayersItHolds) {
  // Received frames have their source compared with this address, so it must be in place before
  // the loop or the looped row would not match.
  std::memcpy(_eth_own_mac, OWN_MAC, 6);
  const count_case cases[] = {
      {"received ARP request", false, eth(0x0806, arp(1)),
       [](counters& c) { c.mac.arp_requests_recv = 1; c.mac.non_ip_recv = 1; }},
      {"received ARP reply", false, eth(0x0806, arp(2)),
       [](counters& c) { c.mac.arp_replies_recv = 1; c.mac.non_ip_recv = 1; }},
      {"sent ARP request", true, eth(0x0806, arp(1)),
       [](counters& c) { c.mac.arp_requests_sent = 1; c.mac.non_ip_sent = 1; }},
      {"sent ARP reply", true, eth(0x0806, arp(2)),
       [](counters& c) { c.mac.arp_replies_sent = 1; c.mac.non_ip_sent = 1; }},
      {"received RARP reply", false, eth(0x8035, arp(4)),
       [](counters& c) { c.mac.rarp_replies_recv = 1; c.mac.non_ip_recv = 1; }},
      {"sent RARP request", true, eth(0x8035, arp(3)),
       [](counters& c) { c.mac.rarp_requests_sent = 1; c.mac.non_ip_sent = 1; }},
      {"ARP row of 3 bytes", false, cut(eth(0x0806, arp(1)), 17),
       [](counters& c) { c.mac.non_ip_recv = 1; }},
      {"our own source", false, eth(0x0806, arp(1), OWN_MAC),
       [](counters& c) { c.mac.looped = 1; c.mac.arp_requests_recv = 1; c.mac.non_ip_recv = 1; }},
      {"802.3 frame", false, eth(100, bytes(100, 0)),
       [](counters& c) { c.mac.llc_frames = 1; c.mac.non_ip_recv = 1; }},
      {"unknown type", false, eth(0x9000, bytes(46, 0)),
       [](counters& c) { c.mac.non_ip_recv = 1; }},
      {"SYN ACK sent", true, eth(0x0800, tcp(kiwa_test::SYN | kiwa_test::ACK)),
       [](counters& c) { c.ip4.total_sent = 1; c.tcp.sndtotal = 1; c.tcp.sndctrl = 1; }},
      {"ACK sent", true, eth(0x0800, tcp(kiwa_test::ACK)),
       [](counters& c) { c.ip4.total_sent = 1; c.tcp.sndtotal = 1; c.tcp.sndacks = 1; }},
      {"FIN ACK with 100 bytes sent", true,
       eth(0x0800, tcp(kiwa_test::FIN | kiwa_test::ACK, 100)), [](counters& c) {
         // Flags and data are counted apart. FIN makes this a control segment, which takes the
         // place of the plain ACK count although ACK is set, and it also counts as a close; the
         // 100 data bytes add one data packet and 100 to the byte count.
         c.ip4.total_sent = 1;
         c.tcp.sndtotal = 1;
         c.tcp.sndctrl = 1;
         c.tcp.closed = 1;
         c.tcp.sndpack = 1;
         c.tcp.sndbyte = 100;
       }},
      {"URG ACK sent", true, eth(0x0800, tcp(kiwa_test::URG | kiwa_test::ACK, 1)), [](counters& c) {
         // With no SYN, FIN or RST the segment falls under the ACK count. URG and the single data
         // byte are then counted on top of it, not instead of it.
         c.ip4.total_sent = 1;
         c.tcp.sndtotal = 1;
         c.tcp.sndacks = 1;
         c.tcp.sndurg = 1;
         c.tcp.sndpack = 1;
         c.tcp.sndbyte = 1;
       }},
      {"RST sent", true, eth(0x0800, tcp(kiwa_test::RST)),
       [](counters& c) { c.ip4.total_sent = 1; c.tcp.sndtotal = 1; c.tcp.sndctrl = 1; c.tcp.closed = 1; }},
      {"TCP cut before its flags, sent", true, cut(eth(0x0800, tcp(kiwa_test::SYN)), 14 + 20 + 10),
       [](counters& c) { c.ip4.total_sent = 1; c.tcp.sndtotal = 1; }},
      {"TCP received", false, eth(0x0800, tcp(kiwa_test::ACK, 10)),
       [](counters& c) { c.ip4.total = 1; c.tcp.rcvtotal = 1; }},
      {"later fragment sent", true, eth(0x0800, ipv4(6, bytes(40, 0), 0x2010)),
       [](counters& c) { c.ip4.total_sent = 1; }},
      {"later fragment received", false, eth(0x0800, ipv4(6, bytes(40, 0), 0x0010)),
       [](counters& c) { c.ip4.total = 1; }},
      {"IPv4 header of 5 bytes, sent", true, cut(eth(0x0800, ipv4(6, {})), 14 + 5),
       [](counters& c) { c.ip4.total_sent = 1; }},
      {"echo request received", false,
       eth(0x0800, ipv4(1, kiwa_test::icmp_message(8, 0, {0, 0, 0, 0}))),
       [](counters& c) { c.ip4.total = 1; c.icmp.inhist[8] = 1; }},
      {"mask reply sent", true, eth(0x0800, ipv4(1, kiwa_test::icmp_message(18, 0, {0, 0, 0, 0}))),
       [](counters& c) { c.ip4.total_sent = 1; c.icmp.outhist[18] = 1; }},
      {"ICMP type 19 received", false,
       eth(0x0800, ipv4(1, kiwa_test::icmp_message(19, 0, {0, 0, 0, 0}))),
       [](counters& c) { c.ip4.total = 1; }},
      {"ICMP type 19 sent", true, eth(0x0800, ipv4(1, kiwa_test::icmp_message(19, 0, {0, 0, 0, 0}))),
       [](counters& c) { c.ip4.total_sent = 1; }},
      {"IGMP report sent", true, eth(0x0800, ipv4(2, {0x12, 0, 0, 0, 224, 0, 0, 1})),
       [](counters& c) { c.ip4.total_sent = 1; c.igmp.sent_reports = 1; }},
      {"IGMP query sent", true, eth(0x0800, ipv4(2, {0x11, 0, 0, 0, 0, 0, 0, 0})),
       [](counters& c) { c.ip4.total_sent = 1; }},
      {"IGMP received", false, eth(0x0800, ipv4(2, {0x11, 0, 0, 0, 0, 0, 0, 0})),
       [](counters& c) { c.ip4.total = 1; c.igmp.total = 1; }},
      {"UDP sent", true, eth(0x0800, ipv4(17, {0, 53, 4, 0, 0, 8, 0, 0})),
       [](counters& c) { c.ip4.total_sent = 1; c.udp.total_sent = 1; }},
      {"UDP received", false, eth(0x0800, ipv4(17, {0, 53, 4, 0, 0, 8, 0, 0})),
       [](counters& c) { c.ip4.total = 1; c.udp.total = 1; }},
      {"ICMPv6 received", false, eth(0x86DD, ipv6(58, {128, 0, 0, 0, 0, 0, 0, 0})),
       [](counters& c) { c.ip6.total = 1; }},
      {"IPv6 sent", true, eth(0x86DD, ipv6(17, {0, 53, 4, 0, 0, 8, 0, 0})),
       [](counters& c) { c.ip6.total_sent = 1; c.udp.total_sent = 1; }},
  };
  for (const count_case& c : cases) {
    // Every case starts from zero, so the order of the rows does not matter and no count leaks
    // from one to the next.
    stats_reset();
    // Taken after the reset, so the row's function only has to set the fields that differ, and a
    // plain assignment of 1 equals an increment.
    counters want = now();
    c.want(want);
    if (c.sent) {
      // The split must come first: the counting routine takes no frame and works from the list
      // this call leaves behind. The input branch follows the same order.
      _split_frame_out(c.frame.data(), unsigned(c.frame.size()));
      stats_count_sent();
    } else {
      _split_frame_in(c.frame.data(), unsigned(c.frame.size()));
      stats_count_recv(_eth_own_mac);
    }
    expect_counters(now(), want, c.name);
  }
}

TEST(StatsCount, AnEmptyListIsANonIpFrame) {
  // A null data pointer ends a split list, so a null in the first row means no layers at all. No
  // reset is made here, so the exact 1s below need counters that are zero on entry.
  split_list_in[0].data = nullptr;
  split_list_out[0].data = nullptr;
  stats_count_recv(_eth_own_mac);
  stats_count_sent();
  EXPECT_EQ(mac_counters.non_ip_recv, 1u);
  EXPECT_EQ(mac_counters.non_ip_sent, 1u);
}

TEST(StatsCount, AnUnknownRowIsNamedInTheDebugFile) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  dbug_text_attach(f);
  static const uint8_t b[4] = {};
  // A hand-made row of a type the counter does not know, with 4 valid bytes behind it. The next
  // line ends the list, so rows left by an earlier split are not walked.
  split_list_in[0] = {99, b, 4};
  split_list_in[1].data = nullptr;
  stats_count_recv(_eth_own_mac);
  dbug_text_detach();
  char line[64] = {};
  // The same stream was just written to, and C requires a repositioning call before it may be
  // read.
  std::rewind(f);
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  std::fclose(f);
  // fgets keeps the newline, so this also checks that the message ends its line.
  EXPECT_STREQ(line, "Unknown split-type 99\n");
  EXPECT_EQ(mac_counters.unknown_types, 1u);
  // A row of unknown type does not make the frame an IP one, so both counts go up for the one
  // frame.
  EXPECT_EQ(mac_counters.non_ip_recv, 1u);
}

// The link layer counts each frame once, on both paths, and a send that
// failed not at all.
TEST(StatsCount, TheLinkCountsWhatItSendsAndTakesIn) {
  ASSERT_EQ(kiwa_test::open_wire_link(), 0);
  kiwa_test::arp_fields a;
  a.opcode = 2;
  kiwa_test::wire_deliver(kiwa_test::arp_eth_frame(a, _eth_own_mac));
  ASSERT_NE(_eth_arrived(nullptr, nullptr), nullptr);
  EXPECT_EQ(mac_counters.arp_replies_recv, 1u);
  // _eth_formatpacket returns the place for the payload, and the ARP packet is copied straight
  // there. 28 bytes is 8 of fixed fields plus two pairs of a 6-byte MAC and a 4-byte IPv4 address.
  std::memcpy(_eth_formatpacket(BCAST, net16(0x0806)), arp(1).data(), 28);
  ASSERT_GT(_eth_send(28, nullptr, __FILE__, __LINE__), 0u);
  EXPECT_EQ(mac_counters.arp_requests_sent, 1u);
  // A sink that reports 0 bytes taken makes the next send fail, which must leave the counts of the
  // first send at 1.
  _eth_frame_sink_hook = [](const void*, unsigned) { return 0; };
  {
    kiwa_test::output_capture quiet;
    std::memcpy(_eth_formatpacket(BCAST, net16(0x0806)), arp(1).data(), 28);
    EXPECT_EQ(_eth_send(28, nullptr, __FILE__, __LINE__), 0u);
  }
  EXPECT_EQ(mac_counters.arp_requests_sent, 1u);
  EXPECT_EQ(mac_counters.non_ip_sent, 1u);
}

TEST(StatsReset, EveryRecordButIcmp6GoesBackToZero) {
  mac_counters.looped = 3;
  ip4_counters.total = 4;
  ip6_counters.total = 5;
  udp_counters.total = 6;
  tcp_counters.sndtotal = 7;
  icmp_counters.inhist[0] = 8;
  igmp_counters.total = 9;
  pppoe_counters.num_disc_recv = 10;
  icmp6_counters.tooshort = 11;
  EXPECT_EQ(stats_reset(), 0);
  // Compares every word with zero, not just the one field per record set above.
  counters zero{};
  expect_counters(now(), zero, "after the reset");
  EXPECT_EQ(icmp6_counters.tooshort, 11u);
}

// ---- the printout ------------------------------------------------------------------

std::string printout() {
  // The capture has to exist before the print starts, and its text is fetched while it is still in
  // scope.
  kiwa_test::output_capture out;
  stats_print_all();
  return out.text();
}

const char* const driver_block_zero =
    "Driver statistics:\n"
    "      Rx:         0 pkt,          0 bytes,      0 errors,      0 lost  (this session)\n"
    "      Tx:         0 pkt,          0 bytes,      0 errors\n"
    "      Rx:         0 pkt,          0 bytes,      0 errors,      0 lost  (since boot)\n"
    "      Tx:         0 pkt,          0 bytes,      0 errors\n";
// These rows are printed even at zero, unlike the rows of the protocol layers, where a zero
// counter leaves its line out.
const char* const mac_block_zero =
    "MAC   input stats:\n"
    "      dropped 0, waiting 0, looped 0, non-IP recv 0 sent 0\n"
    "      unknown types, 0, LLC frames 0, IP-recursions 0 \n"
    "      wrong handle 0, bad-sync 0, too large 0, too small 0 \n"
    "MAC   output stats:\n"
    "      Tx errors              0 \n"
    "      Tx retries             0\n"
    "      Tx timeout             0\n";
const char* const arp_block_zero =
    "ARP   Requests:              0 recv\n"
    "      Requests:              0 sent\n"
    "      Replies:               0 recv\n"
    "      Replies:               0 sent\n";
const char* const layer_heads =
    "IP4   input stats:\nIP4   output stats:\nIP6   input stats:\nIP6   output stats:\n"
    "ICMP  input stats:\nICMP  output stats:\nICMP6 input stats:\nICMP6 output stats:\n"
    "IGMP  input stats:\nIGMP  output stats:\nUDP   input stats:\nUDP   output stats:\n"
    "TCP   input stats:\nTCP   output stats:\n";

TEST(StatsPrint, AllZeroPrintsTheFixedBlocksAndTheHeadingsOnly) {
  ASSERT_EQ(kiwa_test::open_wire_link(), 0);
  // An exact match fixes the order of the blocks and also shows that no RARP block appears while
  // its counters are all zero.
  EXPECT_EQ(printout(), std::string(driver_block_zero) + mac_block_zero + arp_block_zero +
                            "PPPoE stats:\n" + layer_heads);
}

TEST(StatsPrint, RowsOfCountersThatMovedWithTheirLabels) {
  ASSERT_EQ(kiwa_test::open_wire_link(), 0);
  // One non-zero RARP counter brings out the whole RARP block, including its three zero rows.
  mac_counters.rarp_requests_sent = 2;
  mac_counters.tx_errors = 1;
  ip4_counters.total = 7;
  ip4_counters.idropped = 1;
  ip4_counters.ofragments = 3;
  // Cut to 32 bits this would print as 705032704, so the expected row proves that the full width
  // reaches the output.
  ip6_counters.total_sent = 5000000000ull;   // above 32 bits
  // The ICMP totals are not stored but summed from the histogram: 2 + 1 gives 3 for input and 4
  // alone gives 4 for output. The checksum count is not part of the sum.
  icmp_counters.inhist[0] = 2;
  icmp_counters.inhist[3] = 1;
  icmp_counters.outhist[8] = 4;
  icmp_counters.checksum = 1;
  igmp_counters.badqueries = 1;
  udp_counters.noport = 12;
  tcp_counters.keepprobe = 9;
  tcp_counters.cachehit = 1;
  pppoe_counters.num_sess_recv = 3;
  const std::string out = printout();
  // Most pieces run on into the next heading, so an extra row in between would break the match as
  // surely as a missing one.
  const char* const want[] = {
      "      Tx errors              1 ****\n",
      "RARP  Requests:              0 recv\n      Requests:              2 sent\n"
      "      Replies:               0 recv\n      Replies:               0 sent\nPPPoE stats:\n"
      "      Rx Session:            3\n",
      "IP4   input stats:\n      total:                 7\n      dropped:               1\n"
      "IP4   output stats:\n      frags:                 3\nIP6   input stats:\n"
      "IP6   output stats:\n      total:        5000000000\n",
      "ICMP  input stats:\n      total:                 3\n      badsum:                1\n"
      "      echoreply:             2\n      unreach:               1\n"
      "ICMP  output stats:\n      total:                 4\n      echorequest:           4\n",
      "IGMP  input stats:\n      queries (bad):          1\nIGMP  output stats:\n",
      "UDP   input stats:\n      no service:           12\nUDP   output stats:\n",
      "TCP   output stats:\n      keepalive pr:          9\n      RTTcache get:          1\n",
  };
  for (const char* w : want) EXPECT_NE(out.find(w), std::string::npos) << w << "\nin:\n" << out;
}

TEST(StatsPrint, SerialLinksHaveNoArpRarpOrPppoeBlocks) {
  ASSERT_EQ(kiwa_test::open_wire_link(6), 0);
  // On a link with ARP this count would bring out the RARP block, so its absence comes from the
  // kind of link and not from a zero.
  mac_counters.rarp_replies_recv = 1;
  EXPECT_EQ(printout(), std::string(driver_block_zero) + mac_block_zero + layer_heads);
}

TEST(StatsPrint, WithoutADriverTheDriverBlockSaysSo) {
  const std::string out = printout();
  // rfind with position 0 can only match at the very start, which makes this a prefix check. No
  // link is opened in this test.
  EXPECT_EQ(out.rfind("Driver statistics:\n      Not available\nMAC   input stats:\n", 0), 0u) << out;
}

// Returns what is printed ahead of the driver heading, which is empty when there is no compression
// block. Without that heading find gives npos and the whole text comes back.
std::string compression_block(const std::string& out) {
  size_t end = out.find("Driver statistics:");
  return out.substr(0, end);
}

TEST(StatsPrint, CompressionOfThePppDriversAndItsConnectionStates) {
  auto s = kiwa_test::wire_settings(18);
  s.identity.name = "PPPD220F";
  ASSERT_EQ(kiwa_test::open_wire_link(s), 0);
  // Two segments of one connection sent, one of another received.
  for (uint16_t port : {1024, 1024}) {
    // Both rounds build the same addresses and ports. The first segment finds no connection state
    // and the second finds the one just made, hence 2 searches, 1 miss and a single Tx state in
    // the expected text.
    kiwa_test::tcp_fields t;
    t.src = OWN;
    t.dst = PEER;
    t.sport = port;
    t.dport = 80;
    t.flags = kiwa_test::ACK;
    bytes d = kiwa_test::tcp_datagram(t, {});
    std::memcpy(_eth_formatpacket(nullptr, net16(0x0800)), d.data(), d.size());
    ASSERT_GT(_eth_send(uint16_t(d.size()), nullptr, __FILE__, __LINE__), 0u);
  }
  // The received segment runs the other way with different ports, so the Rx state listed below
  // cannot be mistaken for the Tx one.
  kiwa_test::tcp_fields t;
  t.src = PEER;
  t.dst = OWN;
  t.sport = 8080;
  t.dport = 2000;
  t.flags = kiwa_test::ACK;
  kiwa_test::wire_deliver(kiwa_test::tcp_datagram(t, {}));
  ASSERT_NE(_eth_arrived(nullptr, nullptr), nullptr);
  EXPECT_EQ(compression_block(printout()),
            "VJ compression:\n"
            "      Tx TCP packets: 2, non-TCP: 0\n"
            "      Rx error packets: 0, tossed: 0\n"
            "      Rx runt packets: 0, bad checksum: 0\n"
            "      connection state searches: 2, misses: 1\n"
            "      oldest xmit in ring: 0        \n"
            "      compression state flags: 0x0\n"
            "      highest slot:         Tx 1     Rx 1\n"
            "      most recent id:       Tx 0     Rx 0\n"
            "      uncompressed packets: Tx 2     Rx 1\n"
            "      compressed packets:   Tx 0     Rx 0\n"
            "  Connection states:\n"
            "      Tx-id  0: IP        10.0.0.2 ->        10.0.0.1, TCP port 1024 -> 80\n"
            "      Rx-id  0: IP        10.0.0.1 ->        10.0.0.2, TCP port 8080 -> 2000\n"
            " \n");
}

TEST(StatsPrint, CompressionOfTheOtherPppDriverListsNoStates) {
  auto s = kiwa_test::wire_settings(18);
  // This driver name still gets the compression counters, but no list of connections follows them.
  s.identity.name = "LADSoftPPP$";
  ASSERT_EQ(kiwa_test::open_wire_link(s), 0);
  const std::string block = compression_block(printout());
  EXPECT_EQ(block.rfind("VJ compression:\n      Tx TCP packets: 0, non-TCP: 0\n", 0), 0u) << block;
  EXPECT_EQ(block.find("Connection states"), std::string::npos) << block;
  EXPECT_EQ(block.substr(block.size() - 2), " \n");
}

TEST(StatsPrint, CompressionNotAvailableFromADriverWithoutIt) {
  ASSERT_EQ(kiwa_test::open_wire_link(18), 0);
  // Overwriting the name after the link is open splits the two conditions: a matching name, here
  // in lower case, is enough for the heading, while the figures need more. A name that does not
  // match leaves the block out altogether.
  std::strcpy(_pkt_drvr_name, "pppd220f");   // the name, not the driver's extension
  EXPECT_EQ(compression_block(printout()), "VJ compression:\n      not available\n\n");
  std::strcpy(_pkt_drvr_name, "KiwaPKT");
  EXPECT_EQ(compression_block(printout()), "");
}

int flag_seen;
// A plain function, since the hook is a function pointer, so it reports through the global above.
// Each print overwrites the value, leaving what the last one saw.
int note_flag(const char*, ...) {
  flag_seen = stats_flag;
  return 0;
}

TEST(StatsPrint, TheApplicationsFlagIsClearWhileItPrints) {
  stats_flag = 1;
  // Neither a clear nor a set flag gives -1, so this value surviving would show that the hook was
  // not called.
  flag_seen = -1;
  print_fn saved = print_hook;
  print_hook = note_flag;
  stats_print_all();
  print_hook = saved;
  EXPECT_EQ(flag_seen, 0);
  EXPECT_EQ(stats_flag, 1);
}

TEST(StatsTcpSocket, FiguresOfATcpSocketOnly) {
  _udp_Socket u{};
  u.proto_kind = PROTO_KIND_UDP;
  // A value the call would not produce: finding it unchanged shows that a refused socket leaves
  // the outputs alone.
  int days = -1;
  EXPECT_EQ(stats_tcp_socket(reinterpret_cast<const _tcp_Socket*>(&u), &days, nullptr, nullptr,
                             nullptr, nullptr),
            0);
  EXPECT_EQ(days, -1);

  _tcp_Socket t{};
  t.proto_kind = PROTO_KIND_TCP;
  t.cwindow = 7;
  // The smoothed time is kept times 8 and the deviation times 4, so 800 reads back as 100 and 100
  // as 25.
  t.vj_sa = 800;
  t.vj_sd = 100;
  // The inactivity figure comes from this global setting and the day count from the stack's start
  // day; neither is read from the socket.
  cfg_inactive = 30;
  stack_start_day = day_number() - 2;
  uint16_t inactive = 0, cw = 0;
  uint32_t srtt = 0, dev = 0;
  EXPECT_EQ(stats_tcp_socket(&t, &days, &inactive, &cw, &srtt, &dev), 1);
  EXPECT_EQ(days, 2);
  EXPECT_EQ(inactive, 30);
  EXPECT_EQ(cw, 7);
  EXPECT_EQ(srtt, 100u);
  EXPECT_EQ(dev, 25u);
  // Each output pointer may be null, and the return value still tells that this is a TCP socket.
  EXPECT_EQ(stats_tcp_socket(&t, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
}

}  // namespace
}  // namespace kiwa
