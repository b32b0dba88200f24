// IPv4 reassembly: datagrams put together from fragments in any order, the
// two buckets and their time-outs, the datagrams handed to ICMP, UDP and TCP,
// and trains built to break the bookkeeping.
#include <array>
#include <cstdlib>
#include <string>

#include "core/daemon.h"
#include "diag/pcdbug.h"
#include "startup/sock_ini.h"
#include "link/pcpkt.h"
#include "net/chksum.h"
#include "net/ip4_frag.h"
#include "net/ip4_in.h"
#include "net/pcicmp.h"
#include "net_fixture.h"
#include "support/tcp_frames.h"
#include "support/temp_dir.h"
#include "support/udp_frames.h"

using namespace net_test;
using kiwa_test::bytes;
using kiwa_test::ip4_fields;

namespace {

constexpr uint8_t PROTO = 253;   // experimental: a handler of the test's own
const uint8_t STRANGER_MAC[6] = {0x02, 0, 0, 0, 0, 0x55};
constexpr uint32_t STRANGER = ip4(10, 0, 0, 55);

// What reached the test's protocol handler.
struct delivery {
  // Copies, since the handler's pointers lead into the receive frame or a reassembly bucket, and a
  // bucket is released once the dispatch is over.
  bytes header;
  bytes payload;       // the view the handler got
  // Left unset on a serial link, where there is no link address to read.
  uint8_t link_src[6];
};
std::vector<delivery> delivered;   // emptied by the fixture

// Takes the link source from the bytes in front of the IPv4 header, so it also checks that
// reassembly puts a link header there and not just the datagram.
void capture(kiwa::ip4_header* ip, kiwa::bounded_reader payload, int) {
  delivery d;
  const auto* h = reinterpret_cast<const uint8_t*>(ip);
  d.header.assign(h, h + kiwa::ip4_hlen(ip));
  d.payload.assign(payload.data(), payload.data() + payload.size());
  if (!kiwa::_pkt_is_serial) std::memcpy(d.link_src, kiwa::_eth_mac_src(ip), 6);
  delivered.push_back(d);
}

// Data bytes that tell their place in the datagram and the fragment (tag)
// that carried them.
uint8_t byte_at(unsigned i, uint8_t tag) { return uint8_t(i * 7 + tag * 31 + (i >> 8)); }
// The shift in byte_at keeps blocks of 256 apart: with tag 0, position 0 gives 0 and position 256
// gives 1792 + 1, which is 1 in a byte. Without it the data would repeat after 256 bytes, and a
// piece stored 256 bytes off could pass unnoticed.
bytes data_at(unsigned first, unsigned len, uint8_t tag) {
  bytes b(len);
  for (unsigned k = 0; k < len; ++k) b[k] = byte_at(first + k, tag);
  return b;
}
bytes pattern(unsigned len) { return data_at(0, len, 0); }

// Counts from the bucket table itself, so a bucket that is never released shows up even when the
// counters look right.
unsigned buckets_used() {
  unsigned n = 0;
  for (const auto& b : kiwa::frag_buckets) n += b.used;
  return n;
}

// Drives reassembly through _ip4_handler with hand-made fragments. arrive() feeds one in,
// run_for() lets time pass so that the registered daemon can expire buckets, and capture() leaves
// finished datagrams in `delivered`. Tests change `tmpl` between calls to alter the fragments made
// next.
class Reasm : public NetTest {
 protected:
  void SetUp() override {
    emu::clock_use_virtual(true);
    NetTest::SetUp();
    delivered.clear();
    kiwa::_ip4_set_protocol(PROTO, capture);
    // Expiry happens in this daemon, which tcp_tick runs. Without it the buckets would stay held
    // however far the virtual clock moves.
    ASSERT_EQ(kiwa::tcp_daemon_add(kiwa::_ip4_frag_check_timeouts), 1);
    tmpl.src = PEER;
    tmpl.dst = OWN;
    tmpl.proto = PROTO;
    tmpl.id = 0x4242;
  }
  void TearDown() override { delivered.clear(); }

  // A datagram straight into IPv4 input behind an Ethernet header from
  // `from`: what _ip4_handler answers.
  int arrive(const bytes& d, const uint8_t* from = PEER_MAC) {
    // Kept in a member because the reader passed on is a view into it, and the handler steps back
    // from the datagram to the link header in front.
    frame = kiwa_test::eth_frame(kiwa::_eth_own_mac, from, 0x0800, d);
    // The view starts after the 14 bytes of Ethernet header and covers the datagram alone. The
    // answer is 1 when a datagram went to its protocol and 0 when a fragment was held or dropped.
    return kiwa::_ip4_handler(kiwa::bounded_reader(frame.data() + 14, d.size()), 0);
  }
  bytes piece(const bytes& payload, unsigned first, unsigned len, bool more) const {
    return kiwa_test::ip4_fragment(tmpl, payload, first, len, more);
  }
  // A fragment at `first` carrying exactly `data`, with `opts` option bytes.
  bytes raw(unsigned first, const bytes& data, bool more, unsigned opts = 0) const {
    // A copy, so that options and fragment bits of one piece do not stay in the template for the
    // next.
    ip4_fields f = tmpl;
    f.options = bytes(opts, 0x01);   // NOPs
    // The offset counts units of 8 bytes and 0x2000 is the more-fragments flag: 1480 with more to
    // come gives 185 | 0x2000 = 0x20B9. A `first` that is no multiple of 8 would be rounded down.
    f.frag = uint16_t(first / 8 | (more ? 0x2000 : 0));
    return kiwa_test::ip4_datagram(f, data);
  }
  // Virtual time passes in 10 ms steps with the stack polled, as a program's
  // loop would.
  static void run_for(uint32_t ms) {
    // Small steps matter because the daemon acts on one bucket per run; a single long jump
    // followed by one poll would not show what a running program sees.
    for (uint32_t t = 0; t < ms; t += 10) {
      emu::clock_advance_ms(10);
      kiwa::tcp_tick(nullptr);
    }
  }
  // The Time Exceeded messages the stack sent since the last look.
  std::vector<kiwa_test::sent_ip4> time_exceeded() {
    std::vector<kiwa_test::sent_ip4> out;
    // ICMP is protocol 1 and Time Exceeded is type 11. Looking takes the sent packets away, so a
    // second call returns just what was sent in between.
    for (auto& s : sent_ip4())
      if (s.proto == 1 && !s.payload.empty() && s.payload[0] == 11) out.push_back(s);
    return out;
  }
  // A genuine 2000-byte datagram, fragment 0 first, is put together.
  void expect_genuine_datagram_completes(uint16_t id) {
    // The new id stays in the template after the call.
    tmpl.id = id;
    bytes p = pattern(2000);
    // Compared relatively, because callers may have had datagrams delivered already.
    size_t before = delivered.size();
    EXPECT_EQ(arrive(piece(p, 0, 1480, true)), 0);
    EXPECT_EQ(arrive(piece(p, 1480, 520, false)), 1);
    ASSERT_EQ(delivered.size(), before + 1);
    EXPECT_EQ(delivered.back().payload, p);
  }
  // The whole 65535-byte datagram (id 0x0BAD), so that the buffer a case
  // reuses holds bytes of another datagram everywhere.
  void fill_bucket_with_another_datagram() {
    ip4_fields f = tmpl;
    f.id = 0x0BAD;
    // Tag 99 differs at any position from the tags 1 to 3 of the trains: byte 0 is 253 here and
    // 31, 62 or 93 there. A stale byte that reassembly fails to overwrite therefore shows up in
    // the comparison.
    for (const bytes& d : kiwa_test::ip4_fragments(f, data_at(0, kiwa::FRAG_DATA_MAX, 99), 1480))
      arrive(d);
    ASSERT_EQ(delivered.size(), 1u);
    ASSERT_EQ(delivered[0].payload.size(), kiwa::FRAG_DATA_MAX);
    delivered.clear();
  }

  // Header fields shared by piece() and raw(); source, destination, protocol and id together must
  // stay the same for pieces of one datagram.
  ip4_fields tmpl;
  bytes frame;
};

// Checks that the header was rewritten as for a datagram never fragmented: total length for the
// whole, fragment field zero, checksum made anew. Pass a null `mac` for links without addresses. A
// failed ASSERT here ends this helper but not the calling test.
void expect_whole(const delivery& d, unsigned hlen, const bytes& payload, const uint8_t* mac) {
  ASSERT_EQ(d.header.size(), hlen);
  EXPECT_EQ(kiwa_test::be16(&d.header[2]), hlen + payload.size());
  EXPECT_EQ(kiwa_test::be16(&d.header[6]), 0);
  // Summed with its own checksum field included, a correct header gives all ones in one's
  // complement arithmetic.
  EXPECT_EQ(kiwa::inet_checksum(d.header.data(), hlen), 0xFFFF);
  EXPECT_EQ(d.payload, payload);
  if (mac) {
    EXPECT_EQ(0, std::memcmp(d.link_src, mac, 6));
  }
}

}  // namespace

// The baseline for the other cases: a datagram with a zero fragment field must bypass the buckets
// altogether.
TEST_F(Reasm, WholeDatagramPassesUnchangedAndCountsNothing) {
  bytes p = pattern(100);
  EXPECT_EQ(arrive(kiwa_test::ip4_datagram(tmpl, p)), 1);
  ASSERT_EQ(delivered.size(), 1u);
  expect_whole(delivered[0], 20, p, PEER_MAC);
  EXPECT_EQ(kiwa::ip4_counters.frags, 0u);
  EXPECT_EQ(kiwa::ip4_counters.reassembled, 0u);
  EXPECT_EQ(buckets_used(), 0u);
}

// ---- the three pieces of 3000 bytes in every order -------------------------

class ReasmOrder : public Reasm, public ::testing::WithParamInterface<std::array<int, 3>> {};

// 3000 bytes are cut into 1480 + 1480 + 40. The first arrival is repeated at once, while its
// bucket is surely still open; after the last arrival a repeat would start a new bucket instead.
TEST_P(ReasmOrder, AnyOrderAndADuplicateGiveOneDatagram) {
  const auto order = GetParam();
  bytes p = pattern(3000);
  const bytes f[3] = {piece(p, 0, 1480, true), piece(p, 1480, 1480, true),
                      piece(p, 2960, 40, false)};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(arrive(f[order[i]]), i == 2 ? 1 : 0) << "arrival " << i;
    if (i == 0) {
      EXPECT_EQ(arrive(f[order[0]]), 0) << "duplicate";
    }
  }
  ASSERT_EQ(delivered.size(), 1u);
  expect_whole(delivered[0], 20, p, PEER_MAC);
  // Three pieces and the duplicate. The duplicate counts as a fragment received but not as one
  // dropped.
  EXPECT_EQ(kiwa::ip4_counters.frags, 4u);
  EXPECT_EQ(kiwa::ip4_counters.fragdrop, 0u);
  EXPECT_EQ(kiwa::ip4_counters.reassembled, 1u);
  EXPECT_EQ(kiwa::ip4_counters.delivered, 1u);
  EXPECT_EQ(buckets_used(), 0u);   // released after the dispatch
}
INSTANTIATE_TEST_SUITE_P(SixOrders, ReasmOrder,
                         ::testing::Values(std::array<int, 3>{0, 1, 2}, std::array<int, 3>{0, 2, 1},
                                           std::array<int, 3>{1, 0, 2}, std::array<int, 3>{1, 2, 0},
                                           std::array<int, 3>{2, 0, 1}, std::array<int, 3>{2, 1, 0}));

TEST_F(Reasm, LargestDatagramInSmallPiecesInTheWorstOrder) {
  // 65535 bytes in 552-byte pieces: every other piece first, from the end,
  // then the rest, so that the most gaps are open at once.
  bytes p = pattern(kiwa::FRAG_DATA_MAX);
  auto pieces = kiwa_test::ip4_fragments(tmpl, p, 552);
  ASSERT_EQ(pieces.size(), 119u);
  // Indices 117, 115 down to 1 come first, 59 islands with 60 gaps around them. Then 0, 2 up to
  // 118 fill the gaps. Piece 118 carries the end of the datagram, so its length stays unknown
  // until the very last arrival.
  std::vector<size_t> order;
  for (size_t i = pieces.size(); i-- > 0;)
    if (i % 2) order.push_back(i);
  for (size_t i = 0; i < pieces.size(); i += 2) order.push_back(i);
  for (size_t k = 0; k < order.size(); ++k)
    ASSERT_EQ(arrive(pieces[order[k]]), k + 1 == order.size() ? 1 : 0) << k;
  ASSERT_EQ(delivered.size(), 1u);
  expect_whole(delivered[0], 20, p, PEER_MAC);
}

// Ids 1 and 2 take the two buckets and id 3 is dropped without pushing either out, which the
// completion of id 1 then proves.
TEST_F(Reasm, AThirdDatagramFindsNoBucket) {
  bytes p = pattern(2000);
  for (uint16_t id : {1, 2, 3}) {
    tmpl.id = id;
    EXPECT_EQ(arrive(piece(p, 0, 1480, true)), 0);
  }
  EXPECT_EQ(kiwa::ip4_counters.fragdrop, 1u);
  EXPECT_EQ(buckets_used(), 2u);
  tmpl.id = 1;
  EXPECT_EQ(arrive(piece(p, 1480, 520, false)), 1);
  // The freed bucket takes the third datagram, sent again.
  expect_genuine_datagram_completes(3);
}

// ---- time-outs ---------------------------------------------------------------

TEST_F(Reasm, ExpiryAfterFragmentZeroDrawsOneTimeExceeded) {
  bytes p = pattern(3000);
  arrive(piece(p, 0, 1480, true));
  // The end is known and bytes 1480 to 2959 are missing, so the datagram can't complete and has to
  // expire.
  arrive(piece(p, 2960, 40, false));
  run_for(14900);   // IP.FRAG_REASM: 15 s
  EXPECT_EQ(kiwa::ip4_counters.fragtimeout, 0u);
  EXPECT_TRUE(time_exceeded().empty());
  // 15.5 seconds in total. The daemon looks about every half second, so the expiry may come that
  // much after the 15 seconds are up.
  run_for(600);
  EXPECT_EQ(kiwa::ip4_counters.fragtimeout, 1u);
  EXPECT_EQ(buckets_used(), 0u);
  auto sent = time_exceeded();
  ASSERT_EQ(sent.size(), 1u);
  const auto& s = sent[0];
  EXPECT_EQ(s.payload.at(1), 1);   // reassembly time exceeded
  EXPECT_EQ(0, std::memcmp(s.eth_dst, PEER_MAC, 6));
  EXPECT_EQ(s.src, OWN);
  EXPECT_EQ(s.dst, PEER);
  // 8 bytes of ICMP header, then the lost datagram's 20-byte header and the first 8 bytes of its
  // data.
  ASSERT_EQ(s.payload.size(), 36u);
  EXPECT_EQ(kiwa_test::be16(&s.payload[8 + 4]), 0x4242);   // the lost datagram's id
  EXPECT_EQ(s.payload[8 + 9], PROTO);
  // The bucket was released with the message, so later daemon runs have nothing left to report.
  run_for(2000);
  EXPECT_TRUE(time_exceeded().empty());
}

// A Time Exceeded message quotes the start of the datagram, and that start never came. The bucket
// must still be freed and counted.
TEST_F(Reasm, ExpiryWithoutFragmentZeroIsSilent) {
  bytes p = pattern(3000);
  arrive(piece(p, 1480, 1480, true));
  arrive(piece(p, 2960, 40, false));
  run_for(15600);
  EXPECT_EQ(kiwa::ip4_counters.fragtimeout, 1u);
  EXPECT_EQ(buckets_used(), 0u);
  EXPECT_TRUE(sent_ip4().empty());
}

TEST_F(Reasm, TheSendersTimeToLiveShortensTheWait) {
  // The remaining time to live is taken as seconds when it is below the configured time: nothing
  // at 1.9 seconds, expired by 2.5.
  tmpl.ttl = 2;
  arrive(piece(pattern(3000), 0, 1480, true));
  run_for(1900);
  EXPECT_EQ(kiwa::ip4_counters.fragtimeout, 0u);
  run_for(600);
  EXPECT_EQ(kiwa::ip4_counters.fragtimeout, 1u);
}

TEST_F(Reasm, NegativeReassemblyTimeCountsAsZero) {
  // If the negative value were taken as a large unsigned one, the buckets would be held almost
  // forever.
  kiwa::_ip4_frag_reasm = -1;
  bytes p = pattern(2000);
  for (uint16_t id : {1, 2}) {
    tmpl.id = id;
    arrive(piece(p, 0, 1480, true));
  }
  run_for(1100);   // two daemon runs
  EXPECT_EQ(kiwa::ip4_counters.fragtimeout, 2u);
  // With no tcp_tick between the two arrivals that follow, no expiry can come between them even at
  // a wait of zero.
  EXPECT_EQ(buckets_used(), 0u);
  // Pieces that come together still make a datagram.
  expect_genuine_datagram_completes(3);
}

TEST_F(Reasm, TwoExpiriesAtOnceAreHalfASecondApart) {
  bytes p = pattern(2000);
  for (uint16_t id : {1, 2}) {
    tmpl.id = id;
    arrive(piece(p, 0, 1480, true));
  }
  std::vector<uint32_t> at;
  // The loop of run_for, written out so that the moment of each expiry can be noted.
  for (uint32_t t = 0; t < 17000; t += 10) {
    emu::clock_advance_ms(10);
    uint32_t before = kiwa::ip4_counters.fragtimeout;
    kiwa::tcp_tick(nullptr);
    if (kiwa::ip4_counters.fragtimeout != before) at.push_back(t);
  }
  ASSERT_EQ(at.size(), 2u);
  // Both buckets are due at the same time, yet one daemon run expires just one of them; the other
  // waits for the next run.
  EXPECT_EQ(at[1] - at[0], 500u);
  EXPECT_EQ(time_exceeded().size(), 2u);
}

TEST_F(Reasm, TimeExceededOnlyFromOurOwnUnicastAddress) {
  struct row { const char* name; uint32_t src, dst; size_t messages; };
  // In each row the fragment takes a bucket and times out. What differs is whether a message may
  // follow: its source would be the lost datagram's destination and its target the lost datagram's
  // source, so neither may be a broadcast or loopback address.
  const row rows[] = {
      {"to us", PEER, OWN, 1},
      {"to the subnet broadcast", PEER, ip4(10, 0, 0, 255), 0},
      {"to the limited broadcast", PEER, 0xFFFFFFFFu, 0},
      {"to loopback", PEER, ip4(127, 0, 0, 1), 0},
      {"from a broadcast address", ip4(10, 0, 0, 255), OWN, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    tmpl.src = r.src;
    tmpl.dst = r.dst;
    tmpl.ttl = 1;
    // The counter runs on through the rows, so each one is measured from here.
    uint32_t timeouts = kiwa::ip4_counters.fragtimeout;
    arrive(piece(pattern(2000), 0, 1480, true));
    EXPECT_EQ(buckets_used(), 1u);
    // One second from the time to live, plus more than one daemon period.
    run_for(1600);
    EXPECT_EQ(kiwa::ip4_counters.fragtimeout, timeouts + 1);
    auto sent = time_exceeded();
    ASSERT_EQ(sent.size(), r.messages);
    if (r.messages) {
      EXPECT_EQ(sent[0].src, r.dst);
    }
  }
}

TEST_F(Reasm, OffsetBeyondAnyDatagramIsRefusedWithItsLine) {
  for (int level : {1, 2}) {
    kiwa::debug_level = level;
    kiwa_test::output_capture out;
    // 65528 is the largest offset the field can hold, 8191 units of 8. Eight bytes there would end
    // at 65536, past the longest datagram even before a header is added. The drop is counted at
    // both debug levels, while the line appears at level 2 alone.
    EXPECT_EQ(arrive(raw(65528, bytes(8, 1), false)), 0);
    EXPECT_EQ(out.contains("Bad frag-ofs: 65528, ip-prot 253 (10.0.0.1 -> 10.0.0.2)\n"), level == 2)
        << out.text();
  }
  EXPECT_EQ(kiwa::ip4_counters.frags, 2u);
  EXPECT_EQ(kiwa::ip4_counters.fragdrop, 2u);
  EXPECT_EQ(buckets_used(), 0u);
}

// ---- trains built to break the bookkeeping ---------------------------------

namespace {

// Offsets and lengths are in data bytes. `first` must be a multiple of 8 to be expressed in the
// header, while `len` may break that rule on purpose.
struct step {
  unsigned first, len;
  bool more;
  uint8_t tag;         // which bytes it carries (byte_at)
  unsigned opts = 0;   // option bytes in its header
};
struct hostile_case {
  const char* name;
  std::vector<step> train;
  unsigned want_len;       // data bytes of the datagram delivered; 0: none
  unsigned want_hlen;      // its header length
  // Drops caused by this train alone; the test subtracts what was counted before.
  uint32_t fragdrop;
  unsigned buckets_after;  // still held when the train has passed
};

// Short names for the `more` column: M for more to follow, L for the last piece.
constexpr bool M = true, L = false;

// Overlaps: in the first row bytes 0-7 end with tag 1, 8-23 with tag 2 and 24-31 with tag 3;
// swapping the first two arrivals gives 0-15 to tag 1. Contradictory ends abandon the bucket, so a
// later piece of that train opens a new one and leaves it held. The bound counts the header too:
// 65472 + 8 + 20 fits in 65535, but with a 60-byte header it makes 65540. The last row comes out
// at exactly 65475 + 60 = 65535.
const hostile_case hostile[] = {
    {"overlap: the later bytes win", {{0, 16, M, 1}, {8, 16, M, 2}, {24, 8, L, 3}}, 32, 20, 0, 0},
    {"overlap: an earlier piece arriving later wins",
     {{8, 16, M, 2}, {0, 16, M, 1}, {24, 8, L, 3}}, 32, 20, 0, 0},
    {"teardrop: a piece inside another ends the datagram early",
     {{0, 40, M, 1}, {24, 4, L, 2}}, 0, 0, 1, 0},
    {"teardrop, then the rest of the old train", {{0, 40, M, 1}, {24, 4, L, 2}, {40, 8, L, 1}},
     0, 0, 1, 1},
    {"a tiny first fragment of 8 bytes", {{0, 8, M, 1}, {8, 100, L, 1}}, 108, 20, 0, 0},
    {"a zero-length first fragment is ignored", {{0, 0, M, 1}}, 0, 0, 1, 0},
    {"a zero-length piece inside a train", {{0, 8, M, 1}, {8, 0, M, 1}, {8, 8, L, 1}}, 16, 20, 1, 0},
    {"a piece that is not the last and not whole blocks",
     {{0, 12, M, 1}, {0, 16, M, 1}, {16, 4, L, 1}}, 20, 20, 1, 0},
    {"a short piece that is not the last would leave bytes unwritten",
     {{0, 12, M, 1}, {16, 4, L, 1}}, 0, 0, 1, 1},
    {"the last piece twice", {{8, 8, L, 1}, {8, 8, L, 1}, {0, 8, M, 1}}, 16, 20, 0, 0},
    {"a second last piece with another end", {{16, 8, L, 1}, {8, 8, L, 1}}, 0, 0, 1, 0},
    {"a last piece that shortens the datagram", {{0, 8, M, 1}, {16, 8, M, 1}, {8, 4, L, 1}},
     0, 0, 1, 0},
    {"a piece beyond the fixed end", {{16, 8, L, 1}, {16, 16, M, 1}}, 0, 0, 1, 0},
    {"the end first, then the rest", {{16, 8, L, 1}, {0, 8, M, 1}, {8, 8, M, 1}}, 24, 20, 0, 0},
    {"fragment 0's header is kept, whatever the others carry",
     {{8, 8, L, 1, 4}, {0, 8, M, 1}}, 16, 20, 0, 0},
    {"fragment 0 with options", {{0, 8, M, 1, 8}, {8, 8, L, 1}}, 16, 28, 0, 0},
    {"a piece ending past 65535 bytes", {{65512, 8, L, 1}}, 0, 0, 1, 0},
    {"a long header on fragment 0 shows the bound", {{65472, 8, L, 1}, {0, 8, M, 1, 40}},
     0, 0, 1, 1},
    {"a piece past the bound a long fragment 0 set", {{0, 8, M, 1, 40}, {65472, 8, L, 1}},
     0, 0, 1, 1},
    {"the longest header and the most data that fit it",
     {{65464, 11, L, 1}, {0, 65464, M, 2, 40}}, 65475, 60, 0, 0},
};

class Hostile : public Reasm, public ::testing::WithParamInterface<int> {};

}  // namespace

TEST_P(Hostile, EndsAsItMust) {
  const hostile_case& c = hostile[GetParam()];
  SCOPED_TRACE(c.name);
  // The bucket's buffer outlives the datagram, so without this a gap might hold bytes that look
  // right by chance.
  fill_bucket_with_another_datagram();
  uint32_t frags = kiwa::ip4_counters.frags, drops = kiwa::ip4_counters.fragdrop;
  bytes want;   // the data as the arrivals, each written over the earlier, leave it
  for (const step& s : c.train) {
    // Pieces larger than a frame are handed to IPv4 input whole: reassembly
    // sees them as it would see what a link carries.
    arrive(raw(s.first, data_at(s.first, s.len, s.tag), s.more, s.opts));
    // Growth fills with zeros, so a hole in the train is zero here until a later step writes it.
    if (want.size() < s.first + s.len) want.resize(s.first + s.len);
    // A plain model of the rule that the later arrival wins. It writes dropped pieces too, which
    // does no harm: where a datagram is still delivered, the dropped bytes are the same as those
    // that follow at that place.
    for (unsigned k = 0; k < s.len; ++k) want[s.first + k] = byte_at(s.first + k, s.tag);
  }
  // Counting comes before judging, so even a refused piece moves this counter.
  EXPECT_EQ(kiwa::ip4_counters.frags - frags, c.train.size());
  EXPECT_EQ(kiwa::ip4_counters.fragdrop - drops, c.fragdrop);
  EXPECT_EQ(buckets_used(), c.buckets_after);
  if (c.want_len == 0) {
    EXPECT_TRUE(delivered.empty());
  } else {
    ASSERT_EQ(delivered.size(), 1u);
    want.resize(c.want_len);
    expect_whole(delivered[0], c.want_hlen, want, PEER_MAC);
  }
  // Bad trains are dropped without any answer, and no time passes here that could expire a bucket.
  EXPECT_TRUE(sent_ip4().empty());
}
INSTANTIATE_TEST_SUITE_P(Table, Hostile,
                         ::testing::Range(0, int(sizeof hostile / sizeof hostile[0])));

TEST_F(Reasm, ALyingTotalLengthIsDroppedBeforeReassembly) {
  bytes d = piece(pattern(2000), 0, 1480, true);
  // The datagram really holds 20 + 1480 = 1500 bytes. If 1600 were believed, reassembly would copy
  // 100 bytes from beyond the frame.
  kiwa_test::put_total_length(d, 1600);
  EXPECT_EQ(arrive(d), 0);
  EXPECT_EQ(kiwa::ip4_counters.tooshort, 1u);
  EXPECT_EQ(kiwa::ip4_counters.frags, 0u);
  EXPECT_EQ(buckets_used(), 0u);
}

TEST_F(Reasm, FragmentsForAnotherHostTakeNoBucketAndDrawNothing) {
  tmpl.dst = ip4(10, 0, 0, 99);
  // The short time to live makes sure that a bucket taken by mistake would expire within the three
  // seconds below and show in the counter.
  tmpl.ttl = 1;
  bytes p = pattern(2000);
  for (uint16_t id : {1, 2, 3}) {
    tmpl.id = id;
    EXPECT_EQ(arrive(piece(p, 0, 1480, true)), 0);
  }
  // The pieces are counted as fragments before the destination is looked at, then dropped.
  EXPECT_EQ(kiwa::ip4_counters.frags, 3u);
  EXPECT_EQ(kiwa::ip4_counters.fragdrop, 3u);
  EXPECT_EQ(buckets_used(), 0u);
  run_for(3000);
  EXPECT_EQ(kiwa::ip4_counters.fragtimeout, 0u);
  EXPECT_TRUE(sent_ip4().empty());
  // Ours still gets through.
  tmpl.dst = OWN;
  expect_genuine_datagram_completes(4);
}

namespace {
// The identification and fragment field of each packet the receive dump hook
// was shown, read while the frame still held it.
std::vector<std::pair<uint16_t, uint16_t>> dumped;
// Copies the two fields at once: id at offset 4 and flags with offset at 6.
void record_dump(const void*, const void* packet, const char*, unsigned) {
  const auto* h = static_cast<const uint8_t*>(packet);
  dumped.emplace_back(kiwa_test::be16(h + 4), kiwa_test::be16(h + 6));
}
}  // namespace

TEST_F(Reasm, EachFragmentKeptOrDroppedIsShownToTheDumpHookOnce) {
  dumped.clear();
  kiwa::dbug_recv_hook = record_dump;
  bytes p = pattern(3000);
  EXPECT_EQ(arrive(kiwa_test::ip4_datagram(tmpl, pattern(100))), 1);   // not a fragment
  arrive(piece(p, 0, 1480, true));                                      // kept
  arrive(raw(1480, data_at(1480, 12, 1), true));                        // dropped: not whole blocks
  tmpl.id = 0x4343;
  tmpl.dst = ip4(10, 0, 0, 99);
  arrive(piece(p, 0, 1480, true));                                      // dropped: not for us
  tmpl.id = 0x4242;
  tmpl.dst = OWN;
  arrive(piece(p, 1480, 1480, true));                                   // kept
  EXPECT_EQ(arrive(piece(p, 2960, 40, false)), 1);   // completes: its handler shows it
  ASSERT_EQ(delivered.size(), 2u);
  // 1480 / 8 is 185, so the field reads 0x20B9. It occurs twice for id 0x4242, first for the
  // 12-byte piece that was dropped and then for the good one. The whole datagram and the
  // completing piece are absent, since the test's own handler doesn't call the hook.
  const std::vector<std::pair<uint16_t, uint16_t>> want = {
      {0x4242, 0x2000}, {0x4242, 0x2000 | 1480 / 8}, {0x4343, 0x2000}, {0x4242, 0x2000 | 1480 / 8}};
  EXPECT_EQ(dumped, want);
  // The hook is a global that would otherwise go on recording in later tests.
  kiwa::dbug_recv_hook = nullptr;
  dumped.clear();
}

TEST_F(Reasm, AFloodOfIncompleteDatagramsEndsAndTheBucketsServeAgain) {
  tmpl.ttl = 2;
  bytes p = pattern(2000);
  for (uint16_t id = 1; id <= 10; ++id) {
    tmpl.id = id;
    arrive(piece(p, 0, 1480, true));
  }
  // Ten first fragments meet two buckets: two are held, eight dropped.
  EXPECT_EQ(kiwa::ip4_counters.fragdrop, 8u);
  run_for(3000);
  EXPECT_EQ(kiwa::ip4_counters.fragtimeout, 2u);
  EXPECT_EQ(time_exceeded().size(), 2u);
  EXPECT_EQ(buckets_used(), 0u);
  expect_genuine_datagram_completes(11);
}

TEST_F(Reasm, ADamagedBufferIsGivenUpAndAFreshOneServes) {
  bytes p = pattern(2000);
  auto train = kiwa_test::ip4_fragments(tmpl, p, 1480);
  for (const bytes& d : train) arrive(d);
  ASSERT_EQ(delivered.size(), 1u);
  // The bucket is free again but keeps its buffer for the next datagram, which is what makes the
  // damage below possible.
  ASSERT_NE(kiwa::frag_buckets[0].buffer, nullptr);
  // Flips the marker byte, as a write past the data area would. It is noticed when the next
  // fragment wants the bucket.
  kiwa::frag_buckets[0].buffer[kiwa::FRAG_MARKER_AT] ^= 0xFF;
  {
    kiwa_test::output_capture out;
    EXPECT_EQ(arrive(train[0]), 0);
    EXPECT_TRUE(out.contains("frag_buckets[0] destroyed\n!")) << out.text();
  }
  EXPECT_EQ(kiwa::ip4_counters.fragdrop, 1u);
  // The pointer is cleared and the bucket left unused, so the next train allocates a new buffer
  // instead of reusing the damaged one.
  EXPECT_EQ(kiwa::frag_buckets[0].buffer, nullptr);
  EXPECT_EQ(buckets_used(), 0u);
  for (const bytes& d : train) arrive(d);
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[1].payload, p);
  ASSERT_NE(kiwa::frag_buckets[0].buffer, nullptr);
}

// ---- reassembled datagrams reach the protocols -----------------------------

TEST_F(Reasm, AnEchoRequestInThreePiecesIsAnsweredInThreeToItsSender) {
  // 3968 bytes of data plus 8 of ICMP header make 3976, sent as 1480 + 1480 + 1016.
  bytes data(4000 - 20 - 12);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t('0' + i % 10);
  ip4_fields f = tmpl;
  f.src = STRANGER;
  f.proto = 1;
  bytes msg = kiwa_test::icmp_echo(8, 0x7777, 42, data);
  auto train = kiwa_test::ip4_fragments(f, msg, 1480);
  ASSERT_EQ(train.size(), 3u);
  // Last piece first. The condition tests before it decrements, so the unsigned index stops after
  // 0 without wrapping.
  for (size_t i = train.size(); i-- > 0;) deliver(train[i], nullptr, STRANGER_MAC);
  EXPECT_EQ(kiwa::ip4_counters.reassembled, 1u);
  auto frames = kiwa_test::wire_sent();
  ASSERT_EQ(frames.size(), 3u);   // no ARP request among them
  bytes joined;
  for (const auto& fr : frames) {
    auto s = kiwa_test::parse_sent(fr);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(0, std::memcmp(s.eth_dst, STRANGER_MAC, 6));
    EXPECT_EQ(s.src, OWN);
    EXPECT_EQ(s.dst, STRANGER);
    // Each reply fragment must start where the previous one ended, so the pieces are in order,
    // without gaps or overlap.
    EXPECT_EQ((s.frag & 0x1FFF) * 8u, joined.size());
    joined.insert(joined.end(), s.payload.begin(), s.payload.end());
  }
  EXPECT_EQ(joined, kiwa_test::icmp_echo(0, 0x7777, 42, data));
}

TEST_F(Reasm, AUdpDatagramOf30000BytesReachesItsSocketWhole) {
  static kiwa::_udp_Socket s;
  static uint8_t area[65536];
  ASSERT_EQ(kiwa::udp_listen(&s, 7000, 0, 0, nullptr), 1);
  // The area has to hold the whole datagram, which is far larger than one frame.
  kiwa::sock_set_rx_buffer(&s, area, sizeof area);
  bytes data = pattern(30000);
  kiwa_test::udp_addressing a;
  a.src = STRANGER;
  a.dst = OWN;
  a.sport = 5555;
  a.dport = 7000;
  ip4_fields f = tmpl;
  f.src = STRANGER;
  f.proto = 17;
  // 30008 bytes with the UDP header: 20 pieces of 1480 and a last one of 408.
  auto train = kiwa_test::ip4_fragments(f, kiwa_test::udp_message(a, data), 1480);
  for (size_t i = train.size(); i-- > 0;) deliver(train[i], nullptr, STRANGER_MAC);
  static uint8_t got[65536];
  ASSERT_EQ(kiwa::sock_fastread(&s, got, sizeof got), 30000);
  EXPECT_EQ(bytes(got, got + 30000), data);
  EXPECT_EQ(kiwa::udp_counters.badsum, 0u);
  EXPECT_EQ(s.peer_ip, STRANGER);
  // The socket learns its peer's link address from the header placed before the reassembled
  // datagram, so this fails if that header is not carried over.
  EXPECT_EQ(0, std::memcmp(s.peer_mac, STRANGER_MAC, 6));
  kiwa::sock_abort(&s);
}

TEST_F(Reasm, AFragmentedSynIsAnsweredToItsLinkSource) {
  static kiwa::_tcp_Socket s;
  ASSERT_EQ(kiwa::tcp_listen(&s, 80, 0, 0, nullptr, 0), 1);
  kiwa_test::tcp_fields t;
  t.src = STRANGER;
  t.dst = OWN;
  t.sport = 40000;
  t.dport = 80;
  t.seq = 1000;
  t.flags = kiwa_test::SYN;
  t.options = kiwa_test::opt_mss(1460);
  ip4_fields f = tmpl;
  f.src = STRANGER;
  f.proto = 6;
  // The segment is 24 bytes, 20 of header and 4 of MSS option. Cut at 16, the checksum and the
  // option fall into the second piece, so TCP can't judge the SYN from the first alone.
  auto train = kiwa_test::ip4_fragments(f, kiwa_test::tcp_segment(t, {}), 16);
  ASSERT_EQ(train.size(), 2u);
  deliver(train[1], nullptr, STRANGER_MAC);
  deliver(train[0], nullptr, STRANGER_MAC);
  auto sent = kiwa_test::sent_tcp_all(kiwa_test::wire_sent());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].flags, kiwa_test::SYN | kiwa_test::ACK);
  // The SYN itself takes one sequence number: 1000 + 1.
  EXPECT_EQ(sent[0].ack, 1001u);
  EXPECT_TRUE(sent[0].checksum_good);
  EXPECT_EQ(0, std::memcmp(sent[0].ip.eth_dst, STRANGER_MAC, 6));
  kiwa::sock_abort(&s);
}

// ---- the link header in front of a reassembled datagram, by class ----------

namespace {

enum class framing { ether, token_ring, serial };
struct link_case {
  const char* name;
  uint8_t link_class;
  framing kind;
};
const uint8_t SENDER_MAC[6] = {0x02, 0, 0, 0, 0, 0x09};
const link_case link_cases[] = {
    {"Ethernet", 1, framing::ether},
    {"Token Ring", 3, framing::token_ring},
    {"SLIP", 6, framing::serial},
};

// The frame's link header from SENDER_MAC to us.
bytes link_header(framing kind) {
  const uint8_t* own = kiwa::_eth_own_mac;
  bytes h;
  if (kind == framing::serial) return h;
  // Token Ring puts its access control and frame control bytes before the addresses, and an
  // LLC/SNAP header between the addresses and the protocol type. That makes 22 bytes, against 14
  // on Ethernet.
  if (kind == framing::token_ring) h = {0x10, 0x40};
  h.insert(h.end(), own, own + 6);
  h.insert(h.end(), SENDER_MAC, SENDER_MAC + 6);
  if (kind == framing::token_ring) h.insert(h.end(), {0xAA, 0xAA, 0x03, 0, 0, 0});
  h.insert(h.end(), {0x08, 0x00});
  return h;
}

// Not built on NetTest, because each case opens the link with a class of its own; address, netmask
// and handler are therefore set in the test.
class ReasmLink : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(ReasmLink, TheSendersLinkHeaderStandsInFrontOfTheDatagram) {
  const link_case& c = link_cases[GetParam()];
  SCOPED_TRACE(c.name);
  ASSERT_EQ(kiwa_test::open_wire_link(c.link_class), 0);
  kiwa::my_ip_addr = OWN;
  kiwa::my_netmask = ip4(255, 255, 255, 0);
  delivered.clear();
  kiwa::_ip4_set_protocol(PROTO, capture);
  ip4_fields f;
  f.src = PEER;
  f.dst = OWN;
  f.proto = PROTO;
  bytes p = pattern(3000);
  // Pieces that fit the 1520-byte ring slot behind Token Ring's header too.
  for (const bytes& d : kiwa_test::ip4_fragments(f, p, 1472)) {
    // With 1472 bytes of data the longest Token Ring frame is 22 + 20 + 1472 = 1514. Pieces of
    // 1480 would make 1522 and miss the slot.
    bytes fr = link_header(c.kind);
    fr.insert(fr.end(), d.begin(), d.end());
    kiwa_test::wire_deliver(fr);
    // Polled after each frame, so that the whole path from the receive ring to the handler runs.
    kiwa::tcp_tick(nullptr);
  }
  ASSERT_EQ(delivered.size(), 1u);
  // The same sender address is expected behind both header layouts, so the one in front of the
  // datagram must be laid out for the link class in use.
  expect_whole(delivered[0], 20, p, c.kind == framing::serial ? nullptr : SENDER_MAC);
  delivered.clear();
}
INSTANTIATE_TEST_SUITE_P(Classes, ReasmLink,
                         ::testing::Range(0, int(sizeof link_cases / sizeof link_cases[0])));

// ---- start-up ----------------------------------------------------------------

TEST(ReasmStartUp, RegistersTheTimeOutDaemonOnceEveryStart) {
  // A static address, so that the start-up looks for none on the network.
  kiwa_test::temp_dir dir{"kiwa-reasm-"};
  dir.write("KIWANO.CFG", "MY_IP = 10.0.0.2\nNETMASK = 255.255.255.0\n");
  setenv("KIWANO_CFG", dir.path().c_str(), 1);
  // Runs in a child process, so the started stack leaves nothing behind in this one. The exit code
  // tells the step that failed: 2 and 4 for the two starts, 3 and 5 for a daemon count other than
  // one after them.
  EXPECT_EXIT(
      {
        auto count = [] {
          int n = 0;
          // Looks through the whole table, so a second registration after the restart would be
          // counted as well as a lost one.
          for (const auto& d : kiwa::tcp_daemons) n += d.fn == kiwa::_ip4_frag_check_timeouts;
          return n;
        };
        if (kiwa::sock_init(4470, 1740) != 0) std::exit(2);
        if (count() != 1) std::exit(3);
        kiwa::stack_shutdown();
        if (kiwa::sock_init(4470, 1740) != 0) std::exit(4);
        std::exit(count() == 1 ? 0 : 5);
      },
      testing::ExitedWithCode(0), "");
}
