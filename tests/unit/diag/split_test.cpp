/*
 * Feeds hand-built link frames to the frame splitter and compares the layer rows it records, each
 * a type, an offset from the frame start and a length. Small builders make one header apiece and
 * cat joins them, so a table entry spells out just the lengths and offsets that matter to it. The
 * fixture opens a wire link of the wanted class before splitting, because the class decides where
 * the layers begin, and closes it afterwards. Received and sent frames fill separate lists whose
 * entries point into the caller's buffer, so a frame has to stay alive while its rows are read.
 */
#include "diag/split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "platform/machine.h"
#include "support/link_wire.h"
#include "support/sklog_capture.h"

namespace kiwa {
namespace {

using bytes = std::vector<uint8_t>;

// ---- frame templates: each states only what differs -------------------

void put16(bytes& b, size_t at, unsigned v) {
  // High byte first, as network headers store it: 0x0800 becomes 08 00. The vector must already
  // reach past at + 1, since nothing here grows it.
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bytes zeros(size_t n) { return bytes(n, 0); }

bytes eth(unsigned type) {
  // The 0x11 filler stands in both address fields; the type then overwrites bytes 12 and 13.
  bytes h(14, 0x11);
  put16(h, 12, type);
  return h;
}

// Defaults describe a plain 20-byte header carrying UDP, so a case names just the fields it bends.
// The values are written as given, even when they contradict the bytes that follow.
struct ip4_fields {
  unsigned ihl = 5;
  unsigned total = 0;   // 0: header + the payload given
  unsigned frag = 0;
  unsigned proto = 17;
};
bytes ip4(const ip4_fields& f, size_t payload_len) {
  // A header length below 5 words still gets 20 real bytes, so the fixed fields written below fit.
  // With ihl = 4 the header claims 16 bytes while 20 are present.
  bytes h(f.ihl * 4 < 20 ? 20 : f.ihl * 4, 0);
  h[0] = uint8_t(0x40 | (f.ihl & 0x0F));
  put16(h, 2, f.total ? f.total : unsigned(h.size() + payload_len));
  put16(h, 6, f.frag);
  h[8] = 64;
  h[9] = uint8_t(f.proto);
  return h;
}

// len goes into the length field, which counts these 8 header bytes too: udp(12) announces 4 bytes
// of data. The data itself has to be appended by the caller.
bytes udp(unsigned len) {
  bytes h(8, 0);
  put16(h, 0, 1000);
  put16(h, 2, 53);
  put16(h, 4, len);
  return h;
}

// The data offset sits in the high four bits, in 4-byte words: tcp(24) stores 6, and a second
// argument lets the field disagree with the real size. header_len must be at least 13 for byte 12
// to exist.
bytes tcp(unsigned header_len, unsigned data_offset_words = 0) {
  bytes h(header_len, 0);
  h[12] = uint8_t((data_offset_words ? data_offset_words : header_len / 4) << 4);
  return h;
}

bytes ip6(unsigned payload_len, unsigned next) {
  bytes h(40, 0);
  h[0] = 0x60;
  put16(h, 4, payload_len);
  h[6] = uint8_t(next);
  h[7] = 64;
  return h;
}

// The length byte counts 8-byte units beyond the first, so 0 gives 8 bytes and 255 gives 256 * 8 =
// 2048.
bytes ext6(unsigned next, unsigned len_units) {
  bytes h((len_units + 1) * 8, 0);
  h[0] = uint8_t(next);
  h[1] = uint8_t(len_units);
  return h;
}

// Six bytes of PPPoE header followed by the 2-byte PPP protocol. The len field counts those two
// protocol bytes as payload, which is why callers add 2 to it.
bytes pppoe_session(unsigned ppp_proto, unsigned len = 0) {
  bytes h(8, 0);
  h[0] = 0x11;
  put16(h, 2, 0x1234);
  put16(h, 4, len);
  put16(h, 6, ppp_proto);
  return h;
}

// Only lengthens: a frame already at n bytes or more comes back as it was. Used for the 60-byte
// minimum of an Ethernet frame.
bytes padded(bytes b, size_t n) {
  if (b.size() < n) b.resize(n, 0);
  return b;
}

bytes cut(bytes b, size_t n) {
  b.resize(n);
  return b;
}

// ---- the table ----------------------------------------------------------

struct row {
  int type;
  size_t offset;
  size_t length;
  bool operator==(const row& o) const {
    return type == o.type && offset == o.offset && length == o.length;
  }
};

// Text for failure messages, such as "ether@0+14 ip4@14+20 ", so a mismatch shows the rows that
// were really found.
std::string show(const std::vector<row>& rows) {
  std::string s;
  for (const row& r : rows)
    s += std::string(split_type_name(r.type)) + "@" + std::to_string(r.offset) + "+" +
         std::to_string(r.length) + " ";
  return s;
}

// dev_class picks the link to open, and want lists the rows in the order the splitter should
// record them.
struct split_case {
  const char* name;
  uint16_t dev_class;
  bytes frame;
  std::vector<row> want;
};

// Shared by the table and by the tests that need a five-row frame: 14 + 20 + 24 + 10 = 68 bytes,
// with 4 of the TCP header bytes being options.
bytes tcp4_options_data() {
  return cat({eth(0x0800), ip4({.proto = 6}, 24 + 10), tcp(24), bytes(10, 0xAA)});
}

std::vector<split_case> cases() {
  std::vector<split_case> c;
  // The TCP row stays at the fixed 20 bytes and the options get their own row behind it, so the
  // data starts at 34 + 24 = 58.
  c.push_back({"tcp with options and data", PDCLASS_ETHER, tcp4_options_data(),
               {{SPLIT_ETHER, 0, 14}, {SPLIT_IP4, 14, 20}, {SPLIT_TCP, 34, 20},
                {SPLIT_TCP_OPT, 54, 4}, {SPLIT_TCP_DATA, 58, 10}}});
  // The PPPoE row covers 6 bytes, yet IPv4 starts at 22, not 20: the PPP protocol field in between
  // belongs to no row.
  c.push_back({"pppoe session udp", PDCLASS_ETHER,
               cat({eth(0x8864), pppoe_session(0x0021, 2 + 20 + 8 + 4),
                    ip4({.proto = 17}, 12), udp(12), bytes(4, 1)}),
               {{SPLIT_ETHER, 0, 14}, {SPLIT_PPPOE_SESS, 14, 6}, {SPLIT_IP4, 22, 20},
                {SPLIT_UDP, 42, 8}, {SPLIT_UDP_DATA, 50, 4}}});
  // The offset field counts 8-byte units, so 185 means byte 1480 of the datagram. Such a fragment
  // holds no TCP header, hence its bytes are one fragment row in spite of protocol 6.
  c.push_back({"non-first fragment", PDCLASS_ETHER,
               cat({eth(0x0800), ip4({.frag = 185, .proto = 6}, 30), zeros(30)}),
               {{SPLIT_ETHER, 0, 14}, {SPLIT_IP4, 14, 20}, {SPLIT_IP4_FRAG, 34, 30}}});
  // Unlike TCP, the IPv4 row spans the whole 24-byte header, and the options row overlaps its last
  // four bytes at 14 + 20 = 34.
  c.push_back({"ip options and icmp", PDCLASS_ETHER,
               cat({eth(0x0800), ip4({.ihl = 6, .proto = 1}, 8), zeros(8)}),
               {{SPLIT_ETHER, 0, 14}, {SPLIT_IP4, 14, 24}, {SPLIT_IP4_OPT, 34, 4},
                {SPLIT_ICMP, 38, 8}}});
  c.push_back({"icmp echo", PDCLASS_ETHER,
               cat({eth(0x0800), ip4({.proto = 1}, 64), zeros(64)}),
               {{SPLIT_ETHER, 0, 14}, {SPLIT_IP4, 14, 20}, {SPLIT_ICMP, 34, 64}}});
  // 0x2000 is the more-fragments flag with offset zero. The ICMP header is in this piece, so it is
  // still split as ICMP.
  c.push_back({"first fragment of an icmp message", PDCLASS_ETHER,
               cat({eth(0x0800), ip4({.frag = 0x2000, .proto = 1}, 24), zeros(24)}),
               {{SPLIT_ETHER, 0, 14}, {SPLIT_IP4, 14, 20}, {SPLIT_ICMP, 34, 24}}});
  c.push_back({"a version other than 4 with a 20-byte header", PDCLASS_ETHER,
               [] {
                 bytes f = cat({eth(0x0800), ip4({.proto = 1}, 8), zeros(8)});
                 // Version 6 in the first nibble, header length 5 kept. The rows expected are
                 // still those of IPv4, as the Ethernet type announced.
                 f[14] = 0x65;
                 return f;
               }(),
               {{SPLIT_ETHER, 0, 14}, {SPLIT_IP4, 14, 20}, {SPLIT_ICMP, 34, 8}}});
  // A value this small in the type field is an 802.3 length, so what follows is an LLC row of that
  // length.
  c.push_back({"802.3 length 100", PDCLASS_ETHER, cat({eth(100), zeros(100)}),
               {{SPLIT_ETHER, 0, 14}, {SPLIT_LLC, 14, 100}}});
  c.push_back({"unknown type", PDCLASS_ETHER, padded(eth(0x88B5), 60), {{SPLIT_ETHER, 0, 14}}});
  c.push_back({"arp", PDCLASS_ETHER, padded(cat({eth(0x0806), zeros(28)}), 60),
               {{SPLIT_ETHER, 0, 14}, {SPLIT_ARP, 14, 28}}});
  // IPv4 holds 40 bytes, which leaves 12 after both headers; the data row takes that smaller
  // figure, not the 192 that UDP claims.
  c.push_back({"udp length beyond the datagram", PDCLASS_ETHER,
               cat({eth(0x0800), ip4({}, 20), udp(200), zeros(12)}),
               {{SPLIT_ETHER, 0, 14}, {SPLIT_IP4, 14, 20}, {SPLIT_UDP, 34, 8},
                {SPLIT_UDP_DATA, 42, 12}}});
  // The fragment header is noted with length 0 but its 8 bytes are still stepped over, putting UDP
  // at 62. The expected list ends there: the four data bytes get no row.
  c.push_back({"ipv6 fragment header before udp", PDCLASS_ETHER,
               cat({eth(0x86DD), ip6(8 + 8 + 4, 44), ext6(17, 0), udp(12), zeros(4)}),
               {{SPLIT_ETHER, 0, 14}, {SPLIT_IP6, 14, 40}, {SPLIT_IP6_UNSUPP, 54, 0},
                {SPLIT_UDP, 62, 8}}});
  c.push_back({"ipv6 no next header", PDCLASS_ETHER,
               cat({eth(0x86DD), ip6(8, 59), zeros(8)}),
               {{SPLIT_ETHER, 0, 14}, {SPLIT_IP6, 14, 40}, {SPLIT_IP6_NONE, 54, 0}}});
  c.push_back({"ipv6 hop-by-hop then tcp with options", PDCLASS_ETHER,
               cat({eth(0x86DD), ip6(8 + 28, 0), ext6(6, 0), tcp(28)}),
               {{SPLIT_ETHER, 0, 14}, {SPLIT_IP6, 14, 40}, {SPLIT_IP6_HOP, 54, 8},
                {SPLIT_TCP, 62, 20}, {SPLIT_TCP_OPT, 82, 8}}});
  // A serial frame has no link header, so the first row is the IP header at offset 0, and this
  // frame and the next differ in their version nibble.
  c.push_back({"serial ipv4", PDCLASS_SLIP, cat({ip4({}, 10), udp(10), zeros(2)}),
               {{SPLIT_IP4, 0, 20}, {SPLIT_UDP, 20, 8}, {SPLIT_UDP_DATA, 28, 2}}});
  c.push_back({"serial ipv6", PDCLASS_SLIP, cat({ip6(8, 17), udp(8)}),
               {{SPLIT_IP6, 0, 40}, {SPLIT_UDP, 40, 8}}});
  {
    // 14 bytes of token ring header plus 8 of LLC and SNAP; the protocol type is the last two of
    // the 22. FDDI below is one byte shorter, so its type sits at 19.
    bytes tr(22, 0);
    put16(tr, 20, 0x0800);
    c.push_back({"token ring ipv4", PDCLASS_TOKEN, cat({tr, ip4({.proto = 2}, 8), zeros(8)}),
                 {{SPLIT_TOKEN, 0, 22}, {SPLIT_IP4, 22, 20}, {SPLIT_IGMP, 42, 8}}});
    bytes fd(21, 0);
    put16(fd, 19, 0x0806);
    c.push_back({"fddi arp", PDCLASS_FDDI, cat({fd, zeros(28)}),
                 {{SPLIT_FDDI, 0, 21}, {SPLIT_ARP, 21, 28}}});
  }
  // The IPv4 and UDP headers behind the 6 link bytes are there to show that they produce no rows.
  c.push_back({"arcnet keeps only its link row", PDCLASS_ARCNET,
               cat({bytes{1, 2, 0xD4, 0, 0, 0}, ip4({}, 8), udp(8)}), {{SPLIT_ARCNET, 0, 6}}});

  // Truncated frames and lying headers: every row stays inside the frame.
  c.push_back({"ip total length beyond the frame", PDCLASS_ETHER,
               cat({eth(0x0800), ip4({.total = 1000}, 0), udp(980), zeros(18)}),
               {{SPLIT_ETHER, 0, 14}, {SPLIT_IP4, 14, 20}, {SPLIT_UDP, 34, 8},
                {SPLIT_UDP_DATA, 42, 18}}});
  c.push_back({"icmp total length beyond the frame", PDCLASS_ETHER,
               cat({eth(0x0800), ip4({.total = 1000, .proto = 1}, 0), zeros(8)}),
               {{SPLIT_ETHER, 0, 14}, {SPLIT_IP4, 14, 20}, {SPLIT_ICMP, 34, 8}}});
  // The header promises 8 bytes of ICMP but the frame ends at 34, so there is no row at all. The
  // next case differs: padding follows the header, so a row exists, with the length 20 - 20 = 0.
  c.push_back({"icmp claimed, none of it in the frame", PDCLASS_ETHER,
               cat({eth(0x0800), ip4({.total = 28, .proto = 1}, 0)}),
               {{SPLIT_ETHER, 0, 14}, {SPLIT_IP4, 14, 20}}});
  c.push_back({"icmp of no bytes", PDCLASS_ETHER,
               padded(cat({eth(0x0800), ip4({.total = 20, .proto = 1}, 0)}), 60),
               {{SPLIT_ETHER, 0, 14}, {SPLIT_IP4, 14, 20}, {SPLIT_ICMP, 34, 0}}});
  // A header shorter than its 20 fixed bytes is recorded with the 19 that are present, and nothing
  // beyond it is split.
  c.push_back({"20-byte header cut off", PDCLASS_ETHER,
               cut(cat({eth(0x0800), ip4({.proto = 1}, 8), zeros(8)}), 14 + 19),
               {{SPLIT_ETHER, 0, 14}, {SPLIT_IP4, 14, 19}}});
  // The header claims 60 bytes and 30 are left, so both rows are clamped: the header to 30, its
  // options to 30 - 20 = 10.
  c.push_back({"header length beyond the frame", PDCLASS_ETHER,
               cut(cat({eth(0x0800), ip4({.ihl = 15}, 0)}), 14 + 30),
               {{SPLIT_ETHER, 0, 14}, {SPLIT_IP4, 14, 30}, {SPLIT_IP4_OPT, 34, 10}}});
  c.push_back({"header length below 20", PDCLASS_ETHER,
               padded(cat({eth(0x0800), ip4({.ihl = 4}, 0)}), 60), {{SPLIT_ETHER, 0, 14}}});
  // An offset of 15 words claims 40 bytes of options, but the frame ends with the fixed header at
  // 54. Neither an options row nor a data row may follow.
  c.push_back({"tcp data offset beyond the frame", PDCLASS_ETHER,
               cat({eth(0x0800), ip4({.total = 80, .proto = 6}, 0), tcp(20, 15)}),
               {{SPLIT_ETHER, 0, 14}, {SPLIT_IP4, 14, 20}, {SPLIT_TCP, 34, 20}}});
  // An offset of 2 words would place the data inside the header. The data is expected behind the
  // fixed 20 bytes instead, with 46 - 20 - 20 = 6 bytes.
  c.push_back({"tcp data offset below 5", PDCLASS_ETHER,
               cat({eth(0x0800), ip4({.proto = 6}, 26), tcp(20, 2), zeros(6)}),
               {{SPLIT_ETHER, 0, 14}, {SPLIT_IP4, 14, 20}, {SPLIT_TCP, 34, 20},
                {SPLIT_TCP_DATA, 54, 6}}});
  // Subtracting both headers from a total of 10 would go below zero; the data row has to come out
  // as 0, although six bytes do follow.
  c.push_back({"total length below the headers", PDCLASS_ETHER,
               cat({eth(0x0800), ip4({.total = 10, .proto = 6}, 0), tcp(20), zeros(6)}),
               {{SPLIT_ETHER, 0, 14}, {SPLIT_IP4, 14, 20}, {SPLIT_TCP, 34, 20},
                {SPLIT_TCP_DATA, 54, 0}}});
  c.push_back({"total length below the header, fragment", PDCLASS_ETHER,
               cat({eth(0x0800), ip4({.total = 12, .frag = 8}, 0), zeros(26)}),
               {{SPLIT_ETHER, 0, 14}, {SPLIT_IP4, 14, 20}, {SPLIT_IP4_FRAG, 34, 0}}});
  // A UDP length of 3 is less than its own header. The data length must stop at 0 instead of
  // wrapping round.
  c.push_back({"udp length below 8", PDCLASS_ETHER,
               cat({eth(0x0800), ip4({}, 18), udp(3), zeros(10)}),
               {{SPLIT_ETHER, 0, 14}, {SPLIT_IP4, 14, 20}, {SPLIT_UDP, 34, 8},
                {SPLIT_UDP_DATA, 42, 0}}});
  c.push_back({"udp header cut off", PDCLASS_ETHER,
               cut(cat({eth(0x0800), ip4({}, 8), udp(8)}), 14 + 20 + 3),
               {{SPLIT_ETHER, 0, 14}, {SPLIT_IP4, 14, 20}, {SPLIT_UDP, 34, 3}}});
  c.push_back({"ethernet header cut off", PDCLASS_ETHER, cut(eth(0x0800), 10),
               {{SPLIT_ETHER, 0, 10}}});
  c.push_back({"arp cut off", PDCLASS_ETHER, cat({eth(0x0806), zeros(20)}),
               {{SPLIT_ETHER, 0, 14}, {SPLIT_ARP, 14, 20}}});
  {
    bytes disc = padded(eth(0x8863), 60);
    disc[14] = 0x11;
    // The length field lies at offset 4 of the PPPoE header. It claims 1000 bytes, while the row
    // gets 60 - 14 = 46.
    put16(disc, 18, 1000);
    c.push_back({"pppoe discovery length beyond the frame", PDCLASS_ETHER, disc,
                 {{SPLIT_ETHER, 0, 14}, {SPLIT_PPPOE_DISC, 14, 46}}});
  }
  {
    bytes lcp(8, 0);
    put16(lcp, 2, 500);
    c.push_back({"lcp length beyond the frame", PDCLASS_ETHER,
                 cat({eth(0x8864), pppoe_session(0xC021, 10), lcp}),
                 {{SPLIT_ETHER, 0, 14}, {SPLIT_PPPOE_SESS, 14, 6}, {SPLIT_LCP, 22, 8}}});
  }
  c.push_back({"ipv6 payload length beyond the frame", PDCLASS_ETHER,
               cat({eth(0x86DD), ip6(1000, 58), zeros(16)}),
               {{SPLIT_ETHER, 0, 14}, {SPLIT_IP6, 14, 40}, {SPLIT_ICMP6, 54, 16}}});
  // The largest extension header, 2048 bytes, ends exactly at the end of the frame, so the UDP
  // header it announces has no byte to be read from and gets no row.
  c.push_back({"ipv6 extension length beyond the frame", PDCLASS_ETHER,
               cat({eth(0x86DD), ip6(3000, 60), ext6(17, 255)}),
               {{SPLIT_ETHER, 0, 14}, {SPLIT_IP6, 14, 40}, {SPLIT_IP6_DEST, 54, 2048}}});
  // One byte of the extension is left. Its length is in the second byte, so its size can't be
  // known and no row is made.
  c.push_back({"ipv6 extension cut before its length byte", PDCLASS_ETHER,
               cut(cat({eth(0x86DD), ip6(16, 43), ext6(59, 1)}), 14 + 40 + 1),
               {{SPLIT_ETHER, 0, 14}, {SPLIT_IP6, 14, 40}}});
  {
    bytes chain = cat({eth(0x86DD), ip6(12 * 8, 60)});
    for (int i = 0; i < 12; ++i) chain = cat({chain, ext6(60, 0)});
    std::vector<row> want = {{SPLIT_ETHER, 0, 14}, {SPLIT_IP6, 14, 40}};
    // Twelve extensions are offered but seven are expected, at 54, 62 and so on up to 102. With
    // the two rows before them the list then stops, leaving the closing marker entry intact.
    for (int i = 0; i < 7; ++i) want.push_back({SPLIT_IP6_DEST, size_t(54 + 8 * i), 8});
    c.push_back({"ipv6 chain longer than the list", PDCLASS_ETHER, chain, want});
  }
  return c;
}

class SplitList : public ::testing::Test {
 protected:
  void TearDown() override { close_link(); }
  // The link of that class tells the splitter where its frames begin.
  static void use_class(uint16_t cls) {
    // Closing first lets one test walk through several classes, each starting from a reset
    // machine.
    close_link();
    // A failed assertion here leaves only this helper; the calling test carries on.
    ASSERT_EQ(kiwa_test::open_wire_link(uint8_t(cls)), 0);
  }
  static void close_link() {
    _eth_release();
    emu::machine_reset();
  }
  // An ARP packet received and a TCP segment with options and data sent.
  void split_both_ways() {
    use_class(PDCLASS_ETHER);
    _split_frame_in(in.data(), unsigned(in.size()));
    _split_frame_out(out.data(), unsigned(out.size()));
  }
  // Kept as members because the list entries point into these two buffers after split_both_ways
  // has returned.
  bytes in = padded(cat({eth(0x0806), zeros(28)}), 60);
  bytes out = tcp4_options_data();
  // Turns entries back into offsets by subtracting the frame's start, so frame must be the very
  // buffer that was split, not a copy. An entry with null data ends the list.
  static std::vector<row> rows_of(const split_entry* list, const bytes& frame) {
    std::vector<row> out;
    for (int i = 0; i < MAX_SPLITS && list[i].data; ++i)
      out.push_back({list[i].type, size_t(list[i].data - frame.data()), size_t(list[i].length)});
    return out;
  }
};

TEST_F(SplitList, EveryFrameOfTheTable) {
  for (const split_case& c : cases()) {
    use_class(c.dev_class);
    // the frame lies in a buffer exactly as long as it, so ASan sees any read past it
    bytes frame = c.frame;
    split_entry* list = _split_frame_in(frame.data(), unsigned(frame.size()));
    EXPECT_EQ(list, _split_in_list()) << c.name;
    std::vector<row> got = rows_of(list, frame);
    EXPECT_EQ(got, c.want) << c.name << ": " << show(got);
    // Checked apart from the table, so a wrong expected row that reaches past the frame is caught
    // as well.
    for (const row& r : got)
      EXPECT_LE(r.offset + r.length, frame.size()) << c.name << " " << split_type_name(r.type);
    // The last entry holds a marker, not a row; a splitter that filled one entry too many would
    // overwrite it.
    EXPECT_EQ(uint32_t(list[MAX_SPLITS - 1].type), MARKER) << c.name;
  }
}

TEST_F(SplitList, SentFramesFillTheOtherList) {
  split_both_ways();
  EXPECT_EQ(rows_of(_split_in_list(), in).size(), 2u);
  EXPECT_EQ(rows_of(_split_out_list(), out).size(), 5u);
  ASSERT_NE(_split_find_out(SPLIT_TCP_DATA), nullptr);
  EXPECT_EQ(_split_find_out(SPLIT_TCP_DATA)->length, 10);
  // The received frame was ARP, so finding TCP here would mean the sent frame had leaked into the
  // wrong list.
  EXPECT_EQ(_split_find_in(SPLIT_TCP), nullptr);
  EXPECT_NE(_split_find_in(SPLIT_ARP), nullptr);
}

// Each list to the socket debug log: a heading line, then a row a layer.
TEST_F(SplitList, DumpsToTheSocketDebugLog) {
  split_both_ways();
  kiwa_test::sklog_capture log;
  _split_dump_in();
  _split_dump_out();
  // Names are right-aligned to 10 characters and lengths to 6, with the rows in list order.
  EXPECT_EQ(log.text(),
            "\nRx:\n"
            "     ether:    14 bytes\n"
            "       arp:    28 bytes\n"
            "\nTx:\n"
            "     ether:    14 bytes\n"
            "       ip4:    20 bytes\n"
            "       tcp:    20 bytes\n"
            "   tcp-opt:     4 bytes\n"
            "  tcp-data:    10 bytes\n");
}

TEST_F(SplitList, AnEarlierFramesRowsAreGone) {
  use_class(PDCLASS_ETHER);
  bytes first = tcp4_options_data();
  // One row replaces five. Were the list not ended after the new row, the lookup below would still
  // find the first frame's TCP.
  bytes second = padded(eth(0x88B5), 60);
  _split_frame_in(first.data(), unsigned(first.size()));
  _split_frame_in(second.data(), unsigned(second.size()));
  EXPECT_EQ(rows_of(_split_in_list(), second).size(), 1u);
  EXPECT_EQ(_split_find_in(SPLIT_TCP), nullptr);
}

// Opens no link and splits nothing. The accessors check the marker, as the next test shows, so it
// has to be in place before any frame has been seen.
TEST_F(SplitList, ListsReadEmptyBeforeTheFirstFrame) {
  EXPECT_EQ(_split_in_list()[0].data, nullptr);
  EXPECT_EQ(_split_find_out(SPLIT_ETHER), nullptr);
}

TEST_F(SplitList, ADamagedMarkerIsFatal) {
  // EXPECT_DEATH matches its pattern against the child's standard error, so the message has to end
  // up there.
  kiwa_test::print_to_stderr();
  split_list_in[MAX_SPLITS - 1].type = 0;
  EXPECT_DEATH(_split_in_list(), "Assertion `\\*\\(DWORD\\*\\)&split_list_in\\[MAX_SPLITS-1\\] == MARKER' failed");
  split_list_out[MAX_SPLITS - 1].type = 0;
  // The receive list is already damaged at this point, so the name in the message proves that the
  // lookup checked the send list.
  EXPECT_DEATH(_split_find_out(SPLIT_ETHER), "split_list_out");
}

TEST(SplitNames, NamedCodesAndTheUnnamedOne) {
  EXPECT_STREQ(split_type_name(SPLIT_ETHER), "ether");
  EXPECT_STREQ(split_type_name(SPLIT_IP6_UNSUPP), "ip6-unsupp");
  // A code without a name is shown as a question mark and its number.
  EXPECT_STREQ(split_type_name(SPLIT_ARCNET), "?4");
}

}  // namespace
}  // namespace kiwa
