/*
 * Tests how link frames are built, sent and taken apart for each kind of network, with an emulated
 * packet driver at the far end. A frame is sent in two steps that must stay in order:
 * _eth_formatpacket() writes the header and returns the payload's place, then _eth_send() adds
 * padding or cuts and hands the frame over. In the other direction frames are put into the driver
 * and _eth_arrived() returns the payload or null. Global hooks can replace either end, and the
 * class tables run in child processes because the open link is global.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/bounded.h"
#include "diag/pcstat.h"
#include "link/asmpkt.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "core/misc.h"
#include "support/link_wire.h"
#include "sys/kiwa_errno.h"

using namespace kiwa;
using kiwa_test::bytes;
using kiwa_test::hex_bytes;

namespace {

// Swaps the two bytes, 0x0800 to 0x0008, so that a little-endian host stores the type in network
// order.
constexpr uint16_t net(uint16_t host) { return uint16_t(host >> 8 | host << 8); }

// ARCNET addresses have one byte, and its headers below use the first of these six, 0x02.
const uint8_t peer[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x05};
const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// The emulated driver's default station address.
const char* own = "02 4b 49 57 41 01";

// wire_len counts the whole frame and result just the payload, both after padding or cutting. An
// ARP request of 28 bytes goes out as 14 + 46 = 60 and returns 46.
struct tx_case {
  const char* what;
  uint8_t cls;
  const uint8_t* dest;
  uint16_t type;
  unsigned payload_len;
  std::string header;      // hex of the link header expected on the wire
  unsigned wire_len;
  unsigned result;
};

// The values run from 1 to 100 and are not 0, so payload bytes cannot be mistaken for cleared
// padding.
bytes pattern(unsigned n) {
  bytes p(n);
  for (unsigned i = 0; i < n; ++i) p[i] = uint8_t(i % 100 + 1);
  return p;
}

int run_tx(const tx_case& c) {
  if (kiwa_test::open_wire_link(c.cls) != 0) return 2;
  // A long frame first, so that padding shows whether it was cleared.
  if (c.payload_len < 500) {
    auto* p = static_cast<uint8_t*>(_eth_formatpacket(peer, net(0x0800)));
    std::memset(p, 0x77, 1000);
    _eth_send(1000, nullptr, __FILE__, __LINE__);
    kiwa_test::wire_sent();
  }
  auto* payload = static_cast<uint8_t*>(_eth_formatpacket(c.dest, net(c.type)));
  bytes data = pattern(c.payload_len);
  std::memcpy(payload, data.data(), data.size());
  unsigned rc = _eth_send(uint16_t(c.payload_len), nullptr, __FILE__, __LINE__);
  auto sent = kiwa_test::wire_sent();
  if (sent.size() != 1) {
    std::fprintf(stderr, "%zu frames sent\n", sent.size());
    return 1;
  }
  const bytes& f = sent[0];
  bytes hdr = hex_bytes(c.header.c_str());
  bool ok = rc == c.result && f.size() == c.wire_len && f.size() >= hdr.size() &&
            std::equal(hdr.begin(), hdr.end(), f.begin());
  // A cut frame carries less than payload_len, so the comparison stops at its end. If the frame is
  // shorter than its header the subtraction wraps, but ok is then already false and nothing is
  // compared.
  size_t body = std::min<size_t>(c.payload_len, f.size() - hdr.size());
  ok = ok && std::equal(data.begin(), data.begin() + long(body), f.begin() + long(hdr.size()));
  for (size_t i = hdr.size() + body; i < f.size(); ++i) ok = ok && f[i] == 0;
  if (!ok) {
    std::fprintf(stderr, "rc %u, %zu bytes:", rc, f.size());
    for (size_t i = 0; i < f.size() && i < 40; ++i) std::fprintf(stderr, " %02x", f[i]);
    std::fprintf(stderr, "\n");
  }
  return ok ? 0 : 1;
}

TEST(pcsed, FramingPerClass) {
  const std::string o = own;
  // Token Ring and FDDI put the type behind six fixed bytes, aa aa 03 00 00 00, which makes their
  // headers 22 and 21 bytes long. ARCNET has 6: source, destination with 00 for broadcast or a
  // null address, a protocol byte and three zeros. An unlisted type gives its high byte as
  // protocol, 0x1234 becoming 12. The ARCNET limits follow as 6 + 251 = 257 and 6 + 516 = 522.
  const tx_case cases[] = {
      {"Ethernet ARP request, padded", PDCLASS_ETHER, bcast, 0x0806, 28,
       "ff ff ff ff ff ff " + o + " 08 06", 60, 46},
      {"Ethernet frame cut to 1514", PDCLASS_ETHER, peer, 0x0800, 1501,
       "02 aa bb cc dd 05 " + o + " 08 00", 1514, 1500},
      {"Token Ring with SNAP", PDCLASS_TOKEN, peer, 0x0800, 40,
       "10 40 02 aa bb cc dd 05 " + o + " aa aa 03 00 00 00 08 00", 62, 40},
      {"Token Ring, other class number", PDCLASS_TOKEN_ALT, peer, 0x86DD, 1500,
       "10 40 02 aa bb cc dd 05 " + o + " aa aa 03 00 00 00 86 dd", 1522, 1500},
      {"FDDI short frame", PDCLASS_FDDI, peer, 0x0800, 2,
       "40 02 aa bb cc dd 05 " + o + " aa aa 03 00 00 00 08 00", 24, 3},
      {"FDDI frame cut to 1521", PDCLASS_FDDI, peer, 0x0806, 1501,
       "40 02 aa bb cc dd 05 " + o + " aa aa 03 00 00 00 08 06", 1521, 1500},
      {"ARCNET IPv4 padded to 257", PDCLASS_ARCNET, peer, 0x0800, 100, "02 02 d4 00 00 00", 257, 251},
      {"ARCNET broadcast ARP", PDCLASS_ARCNET, bcast, 0x0806, 28, "02 00 d5 00 00 00", 257, 251},
      {"ARCNET RARP", PDCLASS_ARCNET, peer, 0x8035, 28, "02 02 d6 00 00 00", 257, 251},
      {"ARCNET IPv6", PDCLASS_ARCNET, nullptr, 0x86DD, 300, "02 00 c4 00 00 00", 306, 300},
      {"ARCNET other type", PDCLASS_ARCNET, peer, 0x1234, 600, "02 02 12 00 00 00", 522, 516},
      {"SLIP carries no header", PDCLASS_SLIP, nullptr, 0x0800, 40, "", 40, 40},
      {"PPP carries no header", PDCLASS_PPP, nullptr, 0x0800, 1500, "", 1500, 1500},
  };
  for (const auto& c : cases)
    EXPECT_EXIT(std::exit(run_tx(c)), testing::ExitedWithCode(0), "") << c.what;
}

struct rx_case {
  const char* what;
  uint8_t cls;
  std::string frame;      // hex
  bool delivered;
  uint16_t type;          // host order
  int broadcast;
  unsigned payload_at;    // offset of the payload in the frame as received
};

int run_rx(const rx_case& c) {
  if (kiwa_test::open_wire_link(c.cls) != 0) return 2;
  bytes f = hex_bytes(c.frame.c_str());
  f.resize(std::max<size_t>(f.size(), 64), 0x5A);
  kiwa_test::wire_deliver(f);
  // Both start with values that reception does not produce here, so a frame dropped before its
  // type is looked at is recognised by their staying unchanged.
  uint16_t type = 0xFFFF;
  int bc = -1;
  auto* p = static_cast<uint8_t*>(_eth_arrived(&type, &bc));
  bool ok = (p != nullptr) == c.delivered && type == net(c.type) && bc == c.broadcast;
  if (ok && p) ok = p == pkt_rx_buf.frame + c.payload_at && p[0] == f[c.payload_at];
  if (!ok)
    std::fprintf(stderr, "payload %d at %d, type %04x, broadcast %d\n", p != nullptr,
                 p ? int(p - pkt_rx_buf.frame) : -1, net(type), bc);
  return ok ? 0 : 1;
}

TEST(pcsed, ReceivePerClass) {
  const std::string o = own;
  // The value 05 dc is 1500, a length and not a type, so that frame is refused although type and
  // broadcast are still reported. The routed Token Ring frame has the top bit of its source set,
  // 82 for 02, and 6 more bytes before the fixed ones, which moves the payload from 22 to 28. SLIP
  // has no type field, so the type comes from the first payload byte, 4x or 6x.
  const rx_case cases[] = {
      {"Ethernet broadcast IPv4", PDCLASS_ETHER, "ff ff ff ff ff ff 02 00 00 00 00 09 08 00 45", true, 0x0800, 1, 14},
      {"Ethernet unicast ARP", PDCLASS_ETHER, o + " 02 00 00 00 00 09 08 06 00 01", true, 0x0806, 0, 14},
      {"IEEE 802.3 length", PDCLASS_ETHER, "ff ff ff ff ff ff 02 00 00 00 00 09 05 dc 42", false, 0x05DC, 1, 0},
      {"Token Ring IPv4", PDCLASS_TOKEN, "10 40 " + o + " 02 00 00 00 00 09 aa aa 03 00 00 00 08 00 45", true, 0x0800, 0, 22},
      {"Token Ring broadcast", PDCLASS_TOKEN_ALT, "10 40 ff ff ff ff ff ff 02 00 00 00 00 09 aa aa 03 00 00 00 08 06 00", true, 0x0806, 1, 22},
      {"Token Ring with a 6-byte route", PDCLASS_TOKEN,
       "10 40 " + o + " 82 00 00 00 00 09 06 00 11 22 33 44 aa aa 03 00 00 00 08 00 45", true, 0x0800, 0, 28},
      {"FDDI IPv6", PDCLASS_FDDI, "40 ff ff ff ff ff ff 02 00 00 00 00 09 aa aa 03 00 00 00 86 dd 60", true, 0x86DD, 1, 21},
      {"ARCNET broadcast IPv4", PDCLASS_ARCNET, "09 00 d4 00 00 00 45", true, 0x0800, 1, 6},
      {"ARCNET old IPv4 id", PDCLASS_ARCNET, "09 02 f0 00 00 00 45", true, 0x0800, 0, 6},
      {"ARCNET ARP", PDCLASS_ARCNET, "09 02 f1 00 00 00 00", true, 0x0806, 0, 6},
      {"ARCNET RARP is not taken", PDCLASS_ARCNET, "09 02 d6 00 00 00 00", false, 0xFFFF, -1, 0},
      {"ARCNET exception frame", PDCLASS_ARCNET, "09 02 d4 ff 00 00 00", false, 0xFFFF, -1, 0},
      {"SLIP IPv4", PDCLASS_SLIP, "45 00 00 40", true, 0x0800, 0, 0},
      {"SLIP IPv6", PDCLASS_SLIP, "60 00 00 00", true, 0x86DD, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EXIT(std::exit(run_rx(c)), testing::ExitedWithCode(0), "") << c.what;
}

// A frame that ends inside its link header has no payload to hand up (the
// payload would start past its end); it is given back.
TEST(pcsed, FramesShorterThanTheirLinkHeaderAreDropped) {
  const struct {
    const char* what;
    uint8_t cls;
    const char* frame;
  } cases[] = {
      {"ARCNET ARP of 5 bytes", PDCLASS_ARCNET, "09 02 f1 00 00"},
      {"ARCNET IPv4 of 3 bytes", PDCLASS_ARCNET, "09 00 d4"},
      {"Ethernet of 13 bytes", PDCLASS_ETHER, "ff ff ff ff ff ff 02 00 00 00 00 09 08"},
      {"FDDI of 20 bytes", PDCLASS_FDDI, "40 ff ff ff ff ff ff 02 00 00 00 00 09 aa aa 03 00 00 00 08"},
  };
  for (const auto& c : cases) {
    // The empty queue shows that the buffer was given back; a dropped frame that kept its buffer
    // would use up the ring. Null for type and broadcast is allowed.
    EXPECT_EXIT(
        {
          if (kiwa_test::open_wire_link(c.cls) != 0) std::exit(2);
          kiwa_test::wire_deliver(hex_bytes(c.frame));
          void* p = _eth_arrived(nullptr, nullptr);
          std::exit(p == nullptr && pkt_rx_queued() == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << c.what;
  }
}

TEST(pcsed, RouteFieldIsRemovedAndItsBroadcastKept) {
  ASSERT_EQ(kiwa_test::open_wire_link(PDCLASS_TOKEN), 0);
  bytes f = hex_bytes("10 40 02 4b 49 57 41 01 82 00 00 00 00 09 86 00 11 22 33 44 "
                      "aa aa 03 00 00 00 08 00 45 00");
  f.resize(80, 0);
  kiwa_test::wire_deliver(f);
  auto* p = static_cast<uint8_t*>(_eth_arrived(nullptr, nullptr));
  ASSERT_NE(p, nullptr);
  // The header is moved up against the payload, over the 6 route bytes, so the usual 22-byte
  // offset works again. The route begins with 86: its top bit marks a broadcast route and its low
  // five bits give the length 6. The mark survives as the group bit of the destination, turning 02
  // into 03.
  const uint8_t* hdr = p - 22;
  EXPECT_EQ(hdr[0], 0x10);
  EXPECT_EQ(hdr[2], 0x03);   // the route was a broadcast route
  EXPECT_EQ(hdr[8], 0x02);   // the routing bit is cleared
  EXPECT_EQ(hdr[13], 0x09);
  EXPECT_EQ(get_be16(hdr + 20), 0x0800);
}

TEST(pcsed, RecursionDropsIpButNotArp) {
  ASSERT_EQ(kiwa_test::open_wire_link(PDCLASS_ETHER), 0);
  _ip_recursion = 1;
  for (uint16_t t : {0x0800, 0x86DD, 0x8864, 0x0806}) {
    bytes f = hex_bytes("ff ff ff ff ff ff 02 00 00 00 00 09");
    f.push_back(uint8_t(t >> 8));
    f.push_back(uint8_t(t));
    f.resize(60, 0);
    kiwa_test::wire_deliver(f);
    void* p = _eth_arrived(nullptr, nullptr);
    // ARP must still get through while the three types that can carry IP are dropped, which
    // accounts for the counter of 3 below.
    EXPECT_EQ(p != nullptr, t == 0x0806) << std::hex << t;
  }
  EXPECT_EQ(mac_counters.ip_recursions, 3u);
}

TEST(pcsed, HooksTakeOverReceptionAndTransmission) {
  ASSERT_EQ(kiwa_test::open_wire_link(PDCLASS_ETHER), 0);
  static int captured;
  captured = 0;
  // The hook sees each frame before the caller does. A nonzero return lets it pass and 0 swallows
  // it, so the frame with 2 behind the header is lost. The counter is static because a lambda
  // without captures is needed for the function pointer.
  _eth_capture_hook = [](const uint8_t* frame) { ++captured; return frame[14] == 1 ? 1 : 0; };
  for (uint8_t n : {1, 2}) {
    bytes f = hex_bytes("ff ff ff ff ff ff 02 00 00 00 00 09 08 00");
    f.push_back(n);
    f.resize(60, 0);
    kiwa_test::wire_deliver(f);
    EXPECT_EQ(_eth_arrived(nullptr, nullptr) != nullptr, n == 1);
  }
  EXPECT_EQ(captured, 2);
  _eth_capture_hook = nullptr;

  static bytes source_frame;
  source_frame = hex_bytes("02 4b 49 57 41 01 02 00 00 00 00 09 08 06 00 01");
  // A source hands over no length: the frame lies in a buffer of the largest
  // frame's size, which the counting and the debugger may read.
  source_frame.resize(ETH_MAX_FRAME, 0);
  _eth_frame_source_hook = [](uint16_t* type) -> uint8_t* {
    *type = net(0x0806);
    return source_frame.data();
  };
  uint16_t type = 0;
  int bc = -1;
  // The source replaces the driver, but its frame still goes through header removal: the result
  // points 14 bytes in, and its destination is the own address, hence no broadcast.
  EXPECT_EQ(_eth_arrived(&type, &bc), source_frame.data() + 14);
  EXPECT_EQ(type, net(0x0806));
  EXPECT_EQ(bc, 0);
  _eth_frame_source_hook = nullptr;

  static bytes sunk;
  _eth_frame_sink_hook = [](const void* frame, unsigned len) {
    auto* b = static_cast<const uint8_t*>(frame);
    sunk.assign(b, b + len);
    return int(len);
  };
  auto* p = static_cast<uint8_t*>(_eth_formatpacket(peer, net(0x0800)));
  p[0] = 0x45;
  EXPECT_EQ(_eth_send(20, nullptr, __FILE__, __LINE__), 20u);
  // The sink gets the header too, 14 + 20 = 34 bytes, and no padding to 60. The caller still sees
  // the payload length of 20, and the driver gets nothing.
  EXPECT_EQ(sunk.size(), 34u);
  EXPECT_TRUE(kiwa_test::wire_sent().empty());
}

TEST(pcsed, SendingWhileClosedIsNetworkDown) {
  // Building a frame works without an open link, so the closed state is first noticed by the send,
  // which sets stack_errno.
  ASSERT_NE(_eth_formatpacket(peer, net(0x0800)), nullptr);
  EXPECT_EQ(_eth_send(20, nullptr, __FILE__, __LINE__), 0u);
  EXPECT_EQ(stack_errno, E_NETDOWN);
  EXPECT_EQ(_eth_arrived(nullptr, nullptr), nullptr);
}

TEST(pcsed, RefusedSendIsATransmitFault) {
  ASSERT_EQ(kiwa_test::open_wire_link(PDCLASS_ETHER), 0);
  emu::pktdrv_fault_settings().refuse_sends = 100;
  kiwa_test::output_capture out;
  _eth_formatpacket(peer, net(0x0800));
  EXPECT_EQ(_eth_send(40, nullptr, __FILE__, __LINE__), 0u);
  EXPECT_EQ(_eth_last_tx_len, 0u);
  EXPECT_TRUE(out.contains("** Transmit fault **"));
}

TEST(pcsed, HardwareTypes) {
  const struct { uint8_t cls; int ret; uint8_t type, len; } cases[] = {
      {PDCLASS_ETHER, 1, 1, 6}, {PDCLASS_TOKEN, 6, 6, 6}, {PDCLASS_TOKEN_ALT, 6, 6, 6},
      {PDCLASS_ARCNET, 7, 7, 1}, {PDCLASS_AX25, 3, 3, 7}, {PDCLASS_FDDI, 10, 10, 6},
      {PDCLASS_SLIP, 0, 0xEE, 0xEE}, {PDCLASS_PPP, 0, 0xEE, 0xEE},
  };
  for (const auto& c : cases) {
    // The class is set directly, as the lookup needs no open link. The 0xEE filling shows that
    // serial classes return 0 and leave both outputs untouched.
    _pktdevclass = c.cls;
    uint8_t t = 0xEE, l = 0xEE;
    EXPECT_EQ(_eth_get_hwtype(&t, &l), c.ret) << int(c.cls);
    EXPECT_EQ(t, c.type) << int(c.cls);
    EXPECT_EQ(l, c.len) << int(c.cls);
  }
}

TEST(pcsed, Ax25AddressesPrintWithTheirSsid) {
  const uint8_t a[7] = {0x96, 0x70, 0x9A, 0x9A, 0x9E, 0x40, 0x61};
  ASSERT_EQ(kiwa_test::open_wire_link(PDCLASS_AX25), 0);
  EXPECT_STREQ(mac_to_text(a), "96:70:9A:9A:9E:40:61");
}

TEST(pcsed, NewAddressIsUsedAndRestoredAtRelease) {
  ASSERT_EQ(kiwa_test::open_wire_link(PDCLASS_ETHER), 0);
  const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  ASSERT_EQ(_eth_set_addr(mac), 1);
  auto* p = static_cast<uint8_t*>(_eth_formatpacket(peer, net(0x0800)));
  // The source address takes bytes 6 to 11 of the 14-byte header, which is 8 before the payload.
  EXPECT_EQ(std::memcmp(p - 8, mac, 6), 0);
  uint8_t drv[6];
  ASSERT_EQ(pkt_get_addr(drv), 1);
  EXPECT_EQ(std::memcmp(drv, mac, 6), 0);
  ASSERT_EQ(pkt_set_rcv_mode(6), 1);
  _eth_release();
  // The release puts back mode 3, which the driver had before the open, although mode 6 was set in
  // between.
  EXPECT_EQ(emu::pktdrv_receive_mode(), 3);
  EXPECT_EQ(emu::pktdrv_open_handles(), 0);
  EXPECT_EQ(_eth_opened, 0);
}

TEST(pcsed, HeaderAccessorsByClass) {
  ASSERT_EQ(kiwa_test::open_wire_link(PDCLASS_FDDI), 0);
  auto* p = static_cast<uint8_t*>(_eth_formatpacket(peer, net(0x0806)));
  // FDDI has one control byte before the two addresses, so with 21 header bytes the destination
  // lies at p - 20 and the source at p - 14.
  EXPECT_EQ(_eth_mac_hdr(p), p - 21);
  EXPECT_EQ(_eth_mac_dst(p), p - 20);
  EXPECT_EQ(_eth_mac_src(p), p - 14);
  EXPECT_EQ(_eth_mac_typ(p), net(0x0806));
}

TEST(pcsed, AccessorOnASerialLinkIsMisuse) {
  ASSERT_EQ(kiwa_test::open_wire_link(PDCLASS_SLIP), 0);
  kiwa_test::print_to_stderr();
  EXPECT_EXIT(_eth_mac_dst(_eth_tx_frame), testing::ExitedWithCode(255),
              "Illegal use of `_eth_mac_dst\\(\\)' for class 6");
}

}  // namespace

namespace {

// A frame longer than the frame buffer was never built in it: sending it
// would read past the buffer.
TEST(pcsed, SerialFrameLongerThanTheBufferIsRefused) {
  ASSERT_EQ(kiwa_test::open_wire_link(PDCLASS_SLIP), 0);
  kiwa_test::output_capture out;
  _eth_formatpacket(nullptr, net(0x0800));
  // With no link header the payload length is the frame length. Unlike the Ethernet frame of 1501
  // bytes, which is cut, this one is refused, and the next send shows that the link still works.
  EXPECT_EQ(_eth_send(ETH_MAX_FRAME + 1, nullptr, __FILE__, __LINE__), 0u);
  EXPECT_TRUE(kiwa_test::wire_sent().empty());
  EXPECT_EQ(_eth_send(1500, nullptr, __FILE__, __LINE__), 1500u);
}

}  // namespace

namespace {

// With near pointers the frame is built in the driver's DOS transmit area and
// handed over without a copy.
TEST(pcsed, NearPointerFramesAreBuiltInTheTransmitArea) {
  ASSERT_EQ(kiwa_test::open_wire_link(PDCLASS_ETHER), 0);
  // This can be set just after the open, when _pkt_inf exists. It must be set before the frame is
  // formatted, since that call picks the buffer.
  _pkt_inf->use_near_ptr = 1;
  auto* p = static_cast<uint8_t*>(_eth_formatpacket(peer, net(0x0806)));
  EXPECT_EQ(p - 14, pkt_tx_buf());
  std::memset(p, 0x42, 28);
  EXPECT_EQ(_eth_send(28, nullptr, __FILE__, __LINE__), 46u);
  auto sent = kiwa_test::wire_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][14], 0x42);
  // Byte 59 is the last of the padded frame, and the 28 payload bytes end at 41, so the zero was
  // written by the send.
  EXPECT_EQ(sent[0][59], 0);
}

TEST(pcsed, TransmitAreaWithoutNearPointersIsMisuse) {
  ASSERT_EQ(kiwa_test::open_wire_link(PDCLASS_ETHER), 0);
  // Without near pointers the DOS area has no address the program could use, so asking for it ends
  // the program with code 255.
  EXPECT_EXIT(pkt_tx_buf(), testing::ExitedWithCode(255), "wrong usage of pkt_tx_buf\\(\\)");
}

}  // namespace
