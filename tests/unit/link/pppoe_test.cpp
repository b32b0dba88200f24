// PPPoE input and output on the wire: which discovery frames are taken, the
// frames the client sends, the checks a session frame must pass before PPP
// reads it, and what PADT ends.
#include "session_fixture.h"

#include "diag/pcdbug.h"
#include "diag/pcstat.h"
#include "link/pcpkt.h"

namespace session_test {
namespace {

using namespace kiwa;

bytes cookie_tag(const bytes& cookie) { return kiwa_test::pppoe_tag(0x0104, cookie); }
// A PADO's usual tags, with the cookie last, so a test that shortens the PPPoE length cuts into
// the cookie's tag.
bytes pado_tags(const bytes& cookie) {
  return cat({kiwa_test::pppoe_tag(0x0102, std::string("kiwa-ac")),
              kiwa_test::pppoe_tag(0x0101, std::string("")), cookie_tag(cookie)});
}

using PppoeDiscovery = SessionTest;

// What the packet debugger's receive hook was given.
struct dumped {
  // One record for all calls: a count, and the first byte and file name of the latest. Tests clear
  // it before each frame, so a count of 1 means this frame was dumped once.
  int count;
  uint8_t first;
  const char* file;
} dumps;
void note_dump(const void* sock, const void* packet, const char* file, unsigned) {
  ++dumps.count;
  // The packet is read only when no socket came with it; a call with a socket leaves 0 here, which
  // cannot pass for the 0x11 that starts a PPPoE header.
  dumps.first = sock ? 0 : *static_cast<const uint8_t*>(packet);
  dumps.file = file;
}

TEST_F(PppoeDiscovery, PadiAndPadrCarryTheServiceNameAndThePadrTheCookieAndRelayId) {
  std::strcpy(pppoe_service_name, "kiwa");
  ASSERT_NE(pppoe_send_disc(PADI), 0u);
  auto padi = sent();
  ASSERT_EQ(padi.size(), 1u);
  EXPECT_EQ(0, std::memcmp(padi[0].eth_dst, BCAST, 6));
  EXPECT_EQ(padi[0].session, 0);
  // One tag: 4 bytes of type and length and the 4 letters of the name.
  EXPECT_EQ(padi[0].length, 8);
  ASSERT_EQ(padi[0].tags.size(), 1u);
  EXPECT_EQ(padi[0].tags[0].type, 0x0101);
  EXPECT_EQ(padi[0].tags[0].value, (bytes{'k', 'i', 'w', 'a'}));

  const bytes cookie = {1, 2, 3, 4, 5};
  const bytes relay = {9, 8, 7};
  deliver_disc(PADO, 0, cat({pado_tags(cookie), kiwa_test::pppoe_tag(0x0110, relay)}));
  // The cookie and relay id come from this PADO, so it has to be accepted before the PADR is sent.
  ASSERT_TRUE(pppoe_got_pado);
  ASSERT_NE(pppoe_send_disc(PADR), 0u);
  auto padr = sent();
  ASSERT_EQ(padr.size(), 1u);
  EXPECT_EQ(0, std::memcmp(padr[0].eth_dst, AC, 6));
  ASSERT_EQ(padr[0].tags.size(), 3u);
  EXPECT_EQ(padr[0].tags[0].type, 0x0101);
  EXPECT_EQ(padr[0].tags[1].type, 0x0104);
  EXPECT_EQ(padr[0].tags[1].value, cookie);
  EXPECT_EQ(padr[0].tags[2].type, 0x0110);
  EXPECT_EQ(padr[0].tags[2].value, relay);
  // Service-Name 4 + 4, cookie 4 + 5 and relay id 4 + 3, with no other tag between or after them.
  EXPECT_EQ(padr[0].length, 8 + 9 + 7);
}

// The first PADO names the concentrator; PADS and PADT count only from it.
TEST_F(PppoeDiscovery, TheFirstPadoFixesTheConcentrator) {
  deliver_disc(PADO, 0, pado_tags({0xA1}), AC);
  deliver_disc(PADO, 0, pado_tags({0xB2}), OTHER_AC);
  EXPECT_EQ(0, std::memcmp(pppoe_ac_mac, AC, 6));
  pppoe_send_disc(PADR);
  auto padr = sent();
  ASSERT_EQ(padr.size(), 1u);
  // The second PADO came from another concentrator with cookie B2. The PADR still carries A1, so
  // address and cookie belong to the same offer.
  EXPECT_EQ(*padr[0].find_tag(0x0104), bytes{0xA1});

  deliver_disc(PADS, 0x0777, {}, OTHER_AC);
  EXPECT_FALSE(pppoe_got_pads);
  deliver_disc(PADS, SESSION, {}, AC);
  ASSERT_TRUE(pppoe_got_pads);
  // The session id is kept in network order, hence net16 on the expected value.
  EXPECT_EQ(pppoe_session_id, net16(SESSION));
  deliver_disc(PADS, 0x0888, {}, AC);
  EXPECT_EQ(pppoe_session_id, net16(SESSION)) << "a second PADS changes nothing";
}

TEST_F(PppoeDiscovery, DiscoveryFramesThatAreNotTaken) {
  const bytes good = pado_tags({0xA1});
  struct row {
    const char* what;
    bytes frame;
    unsigned too_small;
    bool dumped = true;   // PPPoE's frame, and the driver passes it up
  };
  // Builds a discovery frame from explicit header fields, so that a row can spoil one of them and
  // leave the rest as in a good PADO.
  auto frame = [&](const uint8_t* dst, const uint8_t* src, kiwa_test::pppoe_fields f, const bytes& p) {
    return kiwa_test::pppoe_frame(dst, src, kiwa_test::ETH_PPPOE_DISC, f, p);
  };
  kiwa_test::pppoe_fields pado;
  pado.code = PADO;
  // Each variant is a copy of the good PADO with one field changed, so a row that is refused is
  // refused for that field.
  kiwa_test::pppoe_fields bad_version = pado, longer = pado, shorter = pado, padm = pado, padn = pado;
  bad_version.ver_type = 0x12;
  longer.length_delta = 1;
  shorter.length_delta = -3;   // the last tag runs past the PPPoE length
  padm.code = 0xD3;
  padn.code = 0xD4;
  // 4 + 0 (Service-Name) + 4 + 1487 is one byte more than a PADR holds.
  const bytes huge_cookie(1487, 0xCC);
  const row rows[] = {
      {"version and type 0x12", frame(_eth_own_mac, AC, bad_version, good), 0, false},
      {"PPPoE length beyond the frame", frame(_eth_own_mac, AC, longer, good), 1},
      {"a tag running past the PPPoE length", frame(_eth_own_mac, AC, shorter, good), 0},
      {"a tag header cut short", frame(_eth_own_mac, AC, pado, cat({good, bytes{0x01, 0x02}})), 0},
      {"to the broadcast address", frame(BCAST, AC, pado, good), 0},
      {"to another station", frame(STRANGER, AC, pado, good), 0, false},
      {"refusing with Service-Name-Error",
       frame(_eth_own_mac, AC, pado, cat({good, kiwa_test::pppoe_tag(0x0201, bytes{})})), 0},
      {"a cookie too long for a PADR", frame(_eth_own_mac, AC, pado, cookie_tag(huge_cookie)), 0},
      {"PADM", frame(_eth_own_mac, AC, padm, good), 0},
      {"PADN", frame(_eth_own_mac, AC, padn, good), 0},
  };
  dbug_recv_hook = note_dump;
  // No row may be taken, and later rows rely on it: an accepted PADO would settle the
  // concentrator, and the rows after it would be ignored for that reason and not for their own
  // fault.
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    unsigned before = mac_counters.too_small;
    dumps = {};
    deliver(r.frame);
    EXPECT_EQ(dumps.count, r.dumped ? 1 : 0);
    EXPECT_FALSE(pppoe_got_pado);
    // The concentrator's address stays the broadcast address until a PADO is accepted, so a
    // refused one must not leave its sender there.
    EXPECT_EQ(0, std::memcmp(pppoe_ac_mac, BCAST, 6));
    // Only a PPPoE length beyond the frame counts as too small. Tags that do not fit inside that
    // length are refused without touching the counter.
    EXPECT_EQ(mac_counters.too_small - before, r.too_small);
  }
  // One byte less and the cookie fits.
  deliver_disc(PADO, 0, cookie_tag(bytes(1486, 0xCC)));
  ASSERT_TRUE(pppoe_got_pado);
  pppoe_send_disc(PADR);
  auto padr = sent();
  ASSERT_EQ(padr.size(), 1u);
  // 4 for the Service-Name, 4 + 1486 for the cookie: exactly the 1494 bytes a PADR holds.
  EXPECT_EQ(padr[0].length, 1494);
}

// Before the PADS there is no session for a PADT to end: one with session id
// 0 must not spoil the session that comes.
TEST_F(PppoeDiscovery, APadtBeforeThePadsEndsNothing) {
  deliver_disc(PADO, 0, pado_tags({0xA1}));
  deliver_disc(PADT, 0, {});
  deliver_disc(PADS, SESSION, {});
  ASSERT_TRUE(pppoe_got_pads);
  // Discovery is driven by hand here, so the test enters the session state itself before it asks
  // whether the concentrator's address is the session's.
  pppoe_state = PPPOE_STATE_SESSION;
  EXPECT_FALSE(pppoe_terminated);
  EXPECT_TRUE(pppoe_is_session_mac(AC));
}

TEST_F(PppoeDiscovery, APadsBeforeAnyPadoOrARefusingOneIsNoSession) {
  // With no PADO there is no chosen concentrator, so even a well-formed PADS is ignored.
  deliver_disc(PADS, SESSION, {});
  EXPECT_FALSE(pppoe_got_pads);
  deliver_disc(PADO, 0, pado_tags({0xA1}));
  deliver_disc(PADS, SESSION, kiwa_test::pppoe_tag(0x0202, std::string("busy")));
  EXPECT_FALSE(pppoe_got_pads);
  // The refusal is recorded in a flag of its own, apart from pppoe_got_pads, so it can be told
  // from a PADS that has not come; the session id stays 0.
  EXPECT_TRUE(pppoe_pads_failed);
  EXPECT_EQ(pppoe_session_id, 0);
}

// --- Session frames -----------------------------------------------------------

using PppoeSession = SessionTest;

// Every frame PPP is not given goes to the packet debugger's receive hook,
// unless its version and type are not PPPoE's (then it is not PPPoE's frame);
// the driver itself keeps frames to another station back.
TEST_F(PppoeSession, OnlyFramesOfTheSessionReachPpp) {
  open_session();
  dumps = {};
  dbug_recv_hook = note_dump;
  // An Echo-Request is answered only in Opened, so LCP is put there by hand. The echo then works
  // as a probe: a reply means that the frame reached PPP.
  ppp_link_state.lcp.state = PPP_OPENED;
  const bytes echo = ppp_control(LCP, 9, 0x21, cat({kiwa_test::be32_bytes(0), bytes{'a', 'b', 'c', 'd'}}));
  auto frame = [&](const uint8_t* dst, const uint8_t* src, kiwa_test::pppoe_fields f, const bytes& p) {
    return kiwa_test::pppoe_frame(dst, src, kiwa_test::ETH_PPPOE_SESS, f, p);
  };
  kiwa_test::pppoe_fields ok;
  ok.session = SESSION;
  // As with the discovery frames, each variant differs from the session's good header in one
  // field.
  kiwa_test::pppoe_fields other_id = ok, disc_code = ok, longer = ok, cut = ok, bad_type = ok;
  other_id.session = 0x4321;
  disc_code.code = PADT;
  longer.length_delta = 1;
  cut.length_delta = -4;          // the echo's own length then runs past the PPPoE length
  bad_type.ver_type = 0x21;
  // The frame is 34 bytes: 14 of Ethernet header, 6 of PPPoE and the 14 of the echo. The padding
  // adds 26 bytes of 0xEE, which would show in a reply that took them for data.
  bytes padded = frame(_eth_own_mac, AC, ok, echo);
  padded.resize(60, 0xEE);        // an Ethernet frame's padding after the PPPoE length
  struct row {
    const char* what;
    bytes frame;
    bool answered;
    unsigned too_small;
    bool dumped;
  } rows[] = {
      {"the session's frame", frame(_eth_own_mac, AC, ok, echo), true, 0, false},
      {"padded to the Ethernet minimum", padded, true, 0, false},
      {"to the broadcast address", frame(BCAST, AC, ok, echo), false, 0, true},
      {"to another station", frame(STRANGER, AC, ok, echo), false, 0, false},
      {"from another station", frame(_eth_own_mac, STRANGER, ok, echo), false, 0, true},
      {"another session id", frame(_eth_own_mac, AC, other_id, echo), false, 0, true},
      {"a discovery code", frame(_eth_own_mac, AC, disc_code, echo), false, 0, true},
      {"version and type 0x21", frame(_eth_own_mac, AC, bad_type, echo), false, 0, false},
      {"PPPoE length beyond the frame", frame(_eth_own_mac, AC, longer, echo), false, 1, true},
      {"PPP length beyond the PPPoE length", frame(_eth_own_mac, AC, cut, echo), false, 0, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    unsigned before = mac_counters.too_small;
    dumps = {};
    deliver(r.frame);
    auto out = sent();
    EXPECT_EQ(mac_counters.too_small - before, r.too_small);
    // No answer does not always mean a dump. In the last row the PPPoE header is in order, so PPP
    // is given the frame and drops it itself: neither a reply nor a dump.
    EXPECT_EQ(dumps.count, r.dumped ? 1 : 0);
    if (r.dumped) {
      EXPECT_EQ(dumps.first, 0x11) << "the packet starts after the link header";
      EXPECT_STREQ(dumps.file, "pppoe");
    }
    if (!r.answered) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].protocol, LCP);
    EXPECT_EQ(out[0].ppp_code, 10);
    // An Echo-Reply is as long as its request, so the PPPoE length is 14 for the plain frame and
    // for the padded one.
    EXPECT_EQ(out[0].length, echo.size()) << "the padding is not part of the packet";
  }
}

TEST_F(PppoeSession, PadtEndsOnlyTheLiveSessionFromItsConcentrator) {
  open_session();
  struct row {
    const char* what;
    const uint8_t* from;
    uint16_t session;
    bool ends;
  } rows[] = {
      {"foreign session id", AC, 0x4321, false},
      {"session id 0", AC, 0, false},
      {"from another station", STRANGER, SESSION, false},
      {"to the broadcast address", nullptr, SESSION, false},
      {"ours", AC, SESSION, true},
  };
  // The rows share one session, so the PADT that ends it has to come last; the rows before it must
  // each leave the session alive. A null sender stands for a PADT from the concentrator to the
  // broadcast address.
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.from)
      deliver_disc(PADT, r.session, {}, r.from);
    else
      deliver_disc(PADT, r.session, {}, AC, BCAST);
    // The flag, the address check and the next hop must change together, or IPv4 could still be
    // given the header of a session that has ended.
    EXPECT_EQ(pppoe_terminated != 0, r.ends);
    EXPECT_EQ(pppoe_is_session_mac(AC) != 0, !r.ends);
    uint8_t hop[6];
    EXPECT_EQ(pppoe_session_next_hop(hop) != 0, !r.ends);
  }
  // Nothing goes out under a session that has ended.
  sent();
  // A complete Echo-Request of 10 bytes, 2 of protocol and 8 of packet, so the 0 returned is due
  // to the ended session and not to the data.
  EXPECT_EQ(pppoe_send_sess(nullptr, bytes{0xC0, 0x21, 9, 1, 0, 8, 0, 0, 0, 0}.data(), 10), 0u);
  EXPECT_TRUE(kiwa_test::wire_sent().empty());
}

TEST_F(PppoeSession, Ipv4ToTheConcentratorGetsTheSessionHeader) {
  open_session();
  sent();
  // The destination and type given here decide the header, so the IP packet has to be written
  // where the returned pointer says: 22 bytes in, after 14 of Ethernet, 6 of PPPoE and 2 of PPP
  // protocol.
  auto* ip = static_cast<uint8_t*>(_eth_formatpacket(AC, net16(ETYPE_IP4)));
  EXPECT_EQ(_pkt_link_hdr_len, 22);
  std::memset(ip, 0x45, 100);
  // The caller counts its IP bytes alone. The result is 100 too, while the PPPoE length on the
  // wire is 102 with the protocol field.
  ASSERT_EQ(_eth_send(100, nullptr, __FILE__, __LINE__), 100u);
  // Sending puts the header length back to plain Ethernet, so the session header does not carry
  // over to the next packet.
  EXPECT_EQ(_pkt_link_hdr_len, 14);
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].eth_type, kiwa_test::ETH_PPPOE_SESS);
  EXPECT_EQ(out[0].session, SESSION);
  EXPECT_EQ(out[0].length, 102);
  EXPECT_EQ(out[0].protocol, 0x0021);
  // Another destination, or another type, keeps the plain header.
  _eth_formatpacket(STRANGER, net16(ETYPE_IP4));
  EXPECT_EQ(_pkt_link_hdr_len, 14);
  // ARP to the concentrator's own address stays outside the session: the address alone is not
  // enough, the type must be IPv4 as well.
  _eth_formatpacket(AC, net16(ETYPE_ARP));
  EXPECT_EQ(_pkt_link_hdr_len, 14);
}

}  // namespace
}  // namespace session_test
