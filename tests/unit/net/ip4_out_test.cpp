// IPv4 output: header fields, identification, don't-fragment, and the
// fragmenting send's piece boundaries and refusals.
#include <string>
#include <vector>

#include "net/chksum.h"
#include "net/ip4_out.h"
#include "net_fixture.h"
#include "support/sklog_capture.h"
#include "sys/kiwa_errno.h"

using namespace net_test;
using kiwa_test::bytes;

namespace {

// Writes len bytes of 0x5A behind the IPv4 header in the frame buffer and hands the datagram to
// _ip4_output with protocol 253. The result is passed through, positive when the datagram went
// out. id is in network order, and 0 lets the stack choose one; a ttl of 0 asks for the default.
int send_one(uint8_t ttl, uint8_t tos, uint16_t id, unsigned len = 8) {
  auto* ip = static_cast<kiwa::ip4_header*>(kiwa::_eth_formatpacket(PEER_MAC, 0x0008));
  // The output call has no parameter for the fragment field, so it is set in the header
  // beforehand: offset 0, no further pieces.
  ip->frag_ofs = 0;
  std::memset(ip + 1, 0x5A, len);
  return kiwa::_ip4_output(ip, 0, __builtin_bswap32(PEER), 253, ttl, tos, id, len, nullptr,
                           "test", 1);
}

}  // namespace

// A tos of 0xFF comes out as 0x1E, while 0x10 lies inside that mask and passes unchanged.
TEST_F(NetTest, OutputFillsDefaultsAndMasksTos) {
  EXPECT_GT(send_one(0, 0xFF, 0), 0);
  EXPECT_GT(send_one(9, 0x10, __builtin_bswap16(0x7777)), 0);
  auto sent = sent_ip4();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].ok);
  EXPECT_EQ(sent[0].ttl, 254);
  EXPECT_EQ(sent[0].tos, 0x1E);
  EXPECT_EQ(sent[0].src, OWN);
  EXPECT_EQ(sent[0].dst, PEER);
  EXPECT_EQ(sent[0].proto, 253);
  EXPECT_EQ(sent[0].total, 28u);
  EXPECT_EQ(sent[0].hlen, 20u);
  // Read after both sends, the counter still matches the first datagram, so a caller's own
  // identification does not advance it. The counter is kept in network order, hence the swap.
  EXPECT_EQ(sent[0].id, __builtin_bswap16(kiwa::_ip4_current_id()));
  EXPECT_EQ(sent[1].ttl, 9);
  EXPECT_EQ(sent[1].tos, 0x10);
  EXPECT_EQ(sent[1].id, 0x7777);
  EXPECT_EQ(sent[0].frag, 0);
}

// From a fresh counter the three identifications are 3, 6 and 5: adding 0xFFFF modulo 65536
// subtracts one.
TEST_F(NetTest, IdentificationStepsByTheIncrement) {
  kiwa::_ip4_id_increment = 3;
  send_one(0, 0, 0);
  send_one(0, 0, 0);
  kiwa::_ip4_id_increment = 0xFFFF;   // 16-bit arithmetic: one step back
  send_one(0, 0, 0);
  auto sent = sent_ip4();
  ASSERT_EQ(sent.size(), 3u);
  // The subtraction is done in int, so the cast is needed to bring 5 - 6 = -1 back to 0xFFFF.
  EXPECT_EQ(uint16_t(sent[1].id - sent[0].id), 3);
  EXPECT_EQ(uint16_t(sent[2].id - sent[1].id), 0xFFFF);
}

// The counter is stepped before it is used, so the first value is 1 and not 0, which as an
// argument means "choose one".
TEST_F(NetTest, FirstIdentificationIsTheIncrement) {
  EXPECT_EQ(kiwa::_ip4_current_id(), 0);
  EXPECT_EQ(kiwa::_ip4_next_id(), __builtin_bswap16(1));
  EXPECT_EQ(kiwa::_ip4_current_id(), __builtin_bswap16(1));
}

// Four datagrams are expected: the 8-byte one and three pieces of 3000 bytes (1480, 1480, 40). Bit
// 0x4000 must be set even on the pieces of a fragmenting send.
TEST_F(NetTest, DontFragmentSettingMarksEveryDatagram) {
  kiwa::_ip4_dont_frag = 1;
  send_one(0, 0, 0);
  bytes data(3000, 0x33);
  EXPECT_EQ(kiwa::_ip4_send_fragments(nullptr, 1, __builtin_bswap32(PEER), data.data(),
                                      unsigned(data.size()), "test", 1),
            3000);
  auto sent = sent_ip4();
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& s : sent) EXPECT_TRUE(s.frag & 0x4000);
}

namespace {

struct frag_case {
  int mtu;
  unsigned len;
  std::vector<unsigned> pieces;   // data bytes per fragment
};

// Gives n pieces of the full size followed by one of last bytes: pieces_of(44, 1480, 395)
// describes 44 * 1480 + 395 = 65515 bytes.
std::vector<unsigned> pieces_of(unsigned n, unsigned size, unsigned last) {
  std::vector<unsigned> v(n + 1, size);
  v.back() = last;
  return v;
}

class Fragments : public NetTest, public ::testing::WithParamInterface<frag_case> {};

}  // namespace

// Sends one payload at the given MTU, then checks each piece's place and size and puts the pieces
// together again to compare them with the input.
TEST_P(Fragments, IcmpPayloadPieces) {
  const frag_case& c = GetParam();
  kiwa::link_mtu = c.mtu;
  bytes data(c.len);
  // The pattern repeats every 256 bytes. The piece sizes used here, such as 1480, are no multiple
  // of that, so exchanged full pieces would not compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  // The counter is compared as a difference. A payload that fits one datagram, such as 1480 bytes,
  // still counts as one piece.
  uint32_t frags_before = kiwa::ip4_counters.ofragments;
  EXPECT_EQ(kiwa::_ip4_send_fragments(nullptr, 1, __builtin_bswap32(PEER), data.data(), c.len,
                                      "test", 1),
            int(c.len));
  auto sent = sent_ip4();
  ASSERT_EQ(sent.size(), c.pieces.size());
  EXPECT_EQ(kiwa::ip4_counters.ofragments - frags_before, c.pieces.size());
  bytes joined;
  unsigned off = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    const auto& s = sent[i];
    SCOPED_TRACE(i);
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.payload.size(), c.pieces[i]);
    // The low 13 bits give the offset in units of 8 bytes: the second piece of 1480 starts at 185
    // * 8.
    EXPECT_EQ((s.frag & 0x1FFF) * 8u, off);
    // 0x2000 announces more fragments, so it must be missing on the last piece alone.
    EXPECT_EQ((s.frag & 0x2000) != 0, i + 1 < sent.size());
    // The receiver collects pieces by identification, so one value has to serve the whole
    // datagram.
    EXPECT_EQ(s.id, sent[0].id);
    EXPECT_EQ(0, std::memcmp(s.eth_dst, PEER_MAC, 6));
    EXPECT_LE(s.total, unsigned(c.mtu));
    joined.insert(joined.end(), s.payload.begin(), s.payload.end());
    off += unsigned(s.payload.size());
  }
  EXPECT_EQ(joined, data);
}

// A piece holds the MTU less the 20-byte header, rounded down to a multiple of 8: 1500 gives 1480,
// 576 gives 556 and so 552, and 28 gives 8, the smallest that works. 65515 bytes plus the header
// is 65535, the largest total length.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, Fragments,
    ::testing::Values(frag_case{1500, 3000, {1480, 1480, 40}},
                      frag_case{1500, 1480, {1480}},
                      frag_case{1500, 1481, {1480, 1}},
                      frag_case{576, 1200, {552, 552, 96}},
                      frag_case{28, 20, {8, 8, 4}},
                      frag_case{1500, 65515, pieces_of(44, 1480, 395)}),
    [](const ::testing::TestParamInfo<frag_case>& i) {
      // Test names must be unique within the suite, so no two cases may share both MTU and length.
      return "mtu" + std::to_string(i.param.mtu) + "_len" + std::to_string(i.param.len);
    });

// With a UDP socket the send puts an 8-byte header before the data: 1475 + 8 = 1483 bytes, cut
// into 1480 and 3. The return value counts the data only.
TEST_F(NetTest, UdpPayloadGetsItsHeaderAndChecksum) {
  kiwa::_udp_Socket s{};
  s.proto_kind = 17;
  s.own_port = 1025;
  s.peer_port = 7;
  // The socket keeps addresses and ports in host order; only the call's destination argument is
  // swapped to network order.
  s.own_ip = OWN;
  s.peer_ip = PEER;
  s.mode_bits = kiwa::SOCK_MODE_UDPCHK;
  std::memcpy(s.peer_mac, PEER_MAC, 6);
  bytes data(1475);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  EXPECT_EQ(kiwa::_ip4_send_fragments(&s, 17, __builtin_bswap32(PEER), data.data(), 1475, "t", 1),
            1475);
  auto sent = sent_ip4();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].payload.size(), 1480u);
  EXPECT_EQ(sent[1].payload.size(), 3u);
  // The UDP header is in the first piece only, while its length and checksum cover both, so the
  // pieces are joined before they are checked.
  bytes udp = sent[0].payload;
  udp.insert(udp.end(), sent[1].payload.begin(), sent[1].payload.end());
  EXPECT_EQ(kiwa_test::be16(&udp[0]), 1025);
  EXPECT_EQ(kiwa_test::be16(&udp[2]), 7);
  EXPECT_EQ(kiwa_test::be16(&udp[4]), 1483);
  // The checksum verifies over the pseudo header and the whole datagram.
  bytes ph = {10, 0, 0, 2, 10, 0, 0, 1, 0, 17, uint8_t(1483 >> 8), uint8_t(1483 & 0xFF)};
  ph.insert(ph.end(), udp.begin(), udp.end());
  // Summed together with its own checksum field, a correct datagram gives 0xFFFF. The 12 + 1483
  // bytes are an odd count, so the last byte is summed without a partner.
  EXPECT_EQ(kiwa::inet_checksum(ph.data(), unsigned(ph.size())), 0xFFFF);
  EXPECT_EQ(0, std::memcmp(udp.data() + 8, data.data(), data.size()));
}

// A refusal because of the socket's state or key returns 0 and sends nothing, unlike the -1 of an
// oversized payload.
TEST_F(NetTest, TcpPayloadNeedsAnEstablishedSocketWithoutAKey) {
  kiwa::_tcp_Socket s{};
  s.proto_kind = 6;
  s.state = kiwa::SYNSENT;
  bytes data(2000, 1);
  EXPECT_EQ(kiwa::_ip4_send_fragments(&s, 6, __builtin_bswap32(PEER), data.data(), 2000, "t", 1),
            0);
  EXPECT_TRUE(sent_ip4().empty());
  // A keyed connection's segments must be signed, which a fragment cannot be.
  char key[] = "key";
  s.state = kiwa::ESTAB;
  s.secret = key;
  EXPECT_EQ(kiwa::_ip4_send_fragments(&s, 6, __builtin_bswap32(PEER), data.data(), 2000, "t", 1),
            0);
  EXPECT_TRUE(sent_ip4().empty());
  // The state stays ESTAB, so the key alone made the difference between the refusal above and this
  // send.
  s.secret = nullptr;
  EXPECT_EQ(kiwa::_ip4_send_fragments(&s, 6, __builtin_bswap32(PEER), data.data(), 2000, "t", 1),
            2000);
  EXPECT_EQ(sent_ip4().size(), 2u);
}

TEST_F(NetTest, FragmentsRefuseOtherProtocols) {
  kiwa_test::output_capture out;
  bytes data(2000, 1);
  EXPECT_EQ(kiwa::_ip4_send_fragments(nullptr, 47, __builtin_bswap32(PEER), data.data(), 2000,
                                      "t", 1),
            0);
  EXPECT_TRUE(out.contains("ip4_out ("));
  // 002F is protocol 47 in hex. The text is matched in two parts because a line number stands
  // between them.
  EXPECT_TRUE(out.contains("): Illegal protocol 002F\n"));
  EXPECT_TRUE(sent_ip4().empty());
}

// A payload whose sender built its own transport header goes as it is,
// whatever the protocol: UDP's number is not taken for a socket's header.
TEST_F(NetTest, PayloadsAsGivenAreFragmentedForAnyProtocol) {
  // _ip4_send_fragments refuses 47 outright and takes its headers for 17 and 6 from a socket. No
  // socket is passed here.
  for (uint8_t proto : {uint8_t(47), uint8_t(17), uint8_t(6)}) {
    SCOPED_TRACE(int(proto));
    bytes data(3000);
    // Adding proto gives each round different data, so bytes left from the round before cannot
    // pass.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 5 + proto);
    EXPECT_EQ(kiwa::_ip4_send_payload_fragments(proto, __builtin_bswap32(PEER), data.data(), 3000,
                                                PEER_MAC, 33, 0x08, nullptr, "t", 1),
              3000);
    auto sent = sent_ip4();
    ASSERT_EQ(sent.size(), 3u);
    bytes joined;
    for (const auto& f : sent) {
      EXPECT_EQ(f.proto, proto);
      EXPECT_EQ(f.ttl, 33);
      EXPECT_EQ(f.tos, 0x08);
      EXPECT_EQ(f.id, sent[0].id);
      // What has been joined so far is the offset expected of the next piece: 0, 1480, 2960.
      EXPECT_EQ(unsigned(f.frag & 0x1FFF) * 8, joined.size());
      joined.insert(joined.end(), f.payload.begin(), f.payload.end());
    }
    EXPECT_EQ(sent.back().frag & 0x2000, 0);
    EXPECT_EQ(joined, data);
  }
  kiwa::stack_errno = 0;
  // 65516 + 20 is 65536, one more than the 16-bit total length can hold.
  bytes big(65516, 1);
  EXPECT_EQ(kiwa::_ip4_send_payload_fragments(50, __builtin_bswap32(PEER), big.data(), 65516, PEER_MAC,
                                              0, 0, nullptr, "t", 1),
            -1);
  EXPECT_EQ(kiwa::stack_errno, kiwa::E_MSGSIZE);
  EXPECT_TRUE(sent_ip4().empty());
}

TEST_F(NetTest, FragmentsRefuseMoreThanOneDatagramHolds) {
  // Far shorter than the 0xFFFFFFF0 bytes one row claims, so the length has to be refused before
  // any data is read.
  bytes data(65536, 1);
  struct row { uint8_t proto; unsigned len; int mtu; };
  // 65516 + 20 and 65508 + 8 + 20 both reach 65536. 0xFFFFFFF0 + 20 wraps to 4 in 32 bits, so a
  // check on the plain sum would let it pass. An MTU of 27 leaves 7 bytes, less than one 8-byte
  // unit; 20 leaves none, and 0 does not even hold the header.
  const row rows[] = {{1, 65516, 1500}, {17, 65508, 1500}, {1, 0xFFFFFFF0u, 1500}, {1, 100, 27},
                      {1, 100, 20}, {1, 100, 0}};
  kiwa::_udp_Socket u{};
  u.proto_kind = 17;
  std::memcpy(u.peer_mac, PEER_MAC, 6);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.len);
    kiwa::link_mtu = r.mtu;
    kiwa::stack_errno = 0;
    EXPECT_EQ(kiwa::_ip4_send_fragments(r.proto == 17 ? &u : nullptr, r.proto,
                                        __builtin_bswap32(PEER), data.data(), r.len, "t", 1),
              -1);
    EXPECT_EQ(kiwa::stack_errno, kiwa::E_MSGSIZE);
  }
  // Looked at once after the loop: no row may have sent even a first piece before failing.
  EXPECT_TRUE(sent_ip4().empty());
}

TEST_F(NetTest, FragmentsToAGivenNextHopAskNobody) {
  // 10.0.0.77 is unknown to the ARP cache; the given hardware address is used.
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x77};
  bytes data(2000, 1);
  EXPECT_EQ(kiwa::_ip4_send_fragments(nullptr, 1, __builtin_bswap32(ip4(10, 0, 0, 77)),
                                      data.data(), 2000, "t", 1, mac),
            2000);
  // The raw frames are read here, since an ARP request would not show up among the parsed IPv4
  // datagrams.
  auto frames = kiwa_test::wire_sent();
  ASSERT_EQ(frames.size(), 2u);   // no ARP request among them
  for (const auto& f : frames) {
    EXPECT_EQ(kiwa_test::be16(&f[12]), 0x0800);
    EXPECT_EQ(0, std::memcmp(f.data(), mac, 6));
  }
}

TEST_F(NetTest, FragmentsToAnUnresolvableHostFail) {
  emu::clock_use_virtual(true);
  // Every yield moves the virtual clock on by 50 ms, so the wait for an ARP answer runs out
  // without real time passing.
  emu::set_yield_hook([](void*) { emu::clock_advance_ms(50); }, nullptr);
  bytes data(2000, 1);
  kiwa::stack_errno = 0;
  EXPECT_EQ(kiwa::_ip4_send_fragments(nullptr, 1, __builtin_bswap32(ip4(10, 0, 0, 77)),
                                      data.data(), 2000, "t", 1),
            -1);
  EXPECT_EQ(kiwa::stack_errno, kiwa::E_HOSTUNREACH);
  EXPECT_TRUE(sent_ip4().empty());
}

// Each failure leaves its word on the line of the call in the socket debug
// log: an unresolved next hop, and a link that refuses a piece.
TEST_F(NetTest, FragmentFailuresInTheSocketDebugLog) {
  emu::clock_use_virtual(true);
  emu::set_yield_hook([](void*) { emu::clock_advance_ms(50); }, nullptr);
  bytes data(2000, 1);
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x77};
  kiwa_test::sklog_capture log;
  kiwa::_ip4_send_fragments(nullptr, 1, __builtin_bswap32(ip4(10, 0, 0, 77)), data.data(), 2000,
                            "t", 1);
  // A sink that returns 0 acts as a link that refuses the frame. The next call supplies the
  // hardware address, so it gets past resolution and fails here.
  kiwa::_eth_frame_sink_hook = [](const void*, unsigned) { return 0; };
  EXPECT_EQ(kiwa::_ip4_send_fragments(nullptr, 1, __builtin_bswap32(ip4(10, 0, 0, 77)),
                                      data.data(), 2000, "t", 1, mac),
            -1);
  kiwa::_eth_frame_sink_hook = nullptr;
  EXPECT_EQ(kiwa::stack_errno, kiwa::E_NETDOWN);
  // Two pieces were due, yet ENETDOWN appears once: the log gets one word for the call, not one
  // for each piece.
  EXPECT_EQ(log.text(), ", EHOSTUNREACH, ENETDOWN");
}
