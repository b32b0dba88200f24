/*
 * Sends datagrams to loopback addresses and checks that they return through the receive ring
 * without reaching the wire. Each test opens a link, formats a packet in the transmit buffer,
 * calls _eth_send and then reads with _eth_arrived. The return value of _eth_send is the frame
 * length including the link header, or 0 when the ring can't take the frame. A looped packet uses
 * the same slots as received ones, so both the ring's fill level and the slot size limit it.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/bounded.h"
#include "diag/pcstat.h"
#include "link/asmpkt.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "net/chksum.h"
#include "net/loopback.h"
#include "platform/machine.h"
#include "startup/sock_ini.h"
#include "support/link_wire.h"

using namespace kiwa;
using kiwa_test::bytes;

namespace {

// Swaps the two bytes, giving network order on a little-endian machine: 0x0800 becomes 0x0008.
constexpr uint16_t net(uint16_t host) { return uint16_t(host >> 8 | host << 8); }
const uint8_t peer[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x05};

// Formats an IPv4 datagram of `total` bytes from 10.0.0.1 to dst in the frame
// buffer; ICMP datagrams are echo requests with a good checksum.
uint8_t* put_ip4(uint8_t proto, uint32_t dst, unsigned total) {
  // The pointer leads into the buffer that _eth_send transmits, so a test can still alter the
  // packet afterwards. total must be at least 20, or 28 for ICMP, for the fields to fit.
  auto* ip = static_cast<uint8_t*>(_eth_formatpacket(peer, net(0x0800)));
  std::memset(ip, 0, total);
  ip[0] = 0x45;
  put_be16(ip + 2, uint16_t(total));
  ip[8] = 64;
  ip[9] = proto;
  put_be32(ip + 12, 0x0A000001);
  put_be32(ip + 16, dst);
  // Comes after the other header fields because it sums them, with its own field still zero from
  // the memset. It is stored in memory order, as the sum was taken.
  put_mem16(ip + 10, uint16_t(~inet_checksum(ip, 20)));
  if (proto == 1) {
    ip[20] = 8;
    put_be16(ip + 24, 0x1234);
    put_be16(ip + 26, 77);
    put_mem16(ip + 22, uint16_t(~inet_checksum(ip + 20, total - 20)));
  }
  return ip;
}

TEST(loopback, UdpToLocalhostComesBackTurnedAround) {
  ASSERT_EQ(kiwa_test::open_wire_link(PDCLASS_ETHER), 0);
  put_ip4(17, 0x7F000001, 60);
  // 60 bytes of datagram plus 14 of Ethernet header.
  EXPECT_EQ(_eth_send(60, nullptr, __FILE__, __LINE__), 74u);
  EXPECT_TRUE(kiwa_test::wire_sent().empty());
  uint16_t type = 0;
  auto* p = static_cast<uint8_t*>(_eth_arrived(&type, nullptr));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(type, net(0x0800));
  EXPECT_EQ(std::memcmp(p - 14, _eth_own_mac, 6), 0);
  EXPECT_EQ(std::memcmp(p - 8, _eth_loop_addr, 6), 0);
  // Source and destination have changed places, so the reply seems to come from the address that
  // was written to.
  EXPECT_EQ(get_be32(p + 12), 0x7F000001u);
  EXPECT_EQ(get_be32(p + 16), 0x0A000001u);
  // A sum that includes a correct checksum field comes to all ones.
  EXPECT_EQ(inet_checksum(p, 20), 0xFFFF);
  EXPECT_EQ(_eth_last_rx_len, 74u);
}

TEST(loopback, EchoRequestIsAnsweredByTheDevice) {
  ASSERT_EQ(kiwa_test::open_wire_link(PDCLASS_ETHER), 0);
  // Differs from the 77 in the request, so the reply shows whose sequence number it carries.
  loopback_echo_seq = 5;
  put_ip4(1, 0x7F000001, 84);
  EXPECT_EQ(_eth_send(84, nullptr, __FILE__, __LINE__), 98u);
  auto* p = static_cast<uint8_t*>(_eth_arrived(nullptr, nullptr));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[20], 0);                       // echo reply
  EXPECT_EQ(get_be16(p + 24), 0x1234);       // identifier kept
  EXPECT_EQ(get_be16(p + 26), 5);            // the device's sequence
  // Type and sequence have changed, so the ICMP checksum must have been brought up to date; it
  // covers 84 - 20 = 64 bytes.
  EXPECT_EQ(inet_checksum(p + 20, 64), 0xFFFF);
  EXPECT_EQ(loopback_echo_seq, 6);
  EXPECT_EQ(icmp_counters.reflect, 1u);
}

TEST(loopback, FullRingRefusesAndCountsAnOutputDrop) {
  ASSERT_EQ(kiwa_test::open_wire_link(PDCLASS_ETHER), 0);
  bytes f(60, 0);
  std::memset(f.data(), 0xFF, 6);
  f[12] = 0x08;
  // 39 frames fill the ring, whose last free slot has to stay empty.
  for (int i = 0; i < 39; ++i) kiwa_test::wire_deliver(f);
  ASSERT_EQ(pkt_rx_queued(), 39);
  put_ip4(17, 0x7F000001, 60);
  // The refusal has to show in the return value and in the counter, with the 39 waiting frames
  // untouched.
  EXPECT_EQ(_eth_send(60, nullptr, __FILE__, __LINE__), 0u);
  EXPECT_EQ(ip4_counters.odropped, 1u);
  EXPECT_EQ(pkt_rx_queued(), 39);
  EXPECT_EQ(pktq_far_check(&_pkt_inf->ring), 1);
}

struct slot_case { uint8_t cls; unsigned total; bool looped; };

// A looped frame must fit one receive slot: with an 802.2 header a full
// 1500-byte datagram does not.
TEST(loopback, LoopedFramesFitTheSlot) {
  // The slot takes 1520 bytes. Token ring adds 22, so 1498 just fits and 1499 does not; FDDI adds
  // 21, so 1499 fits. Ethernet with 14 and serial with none have room for the full 1500.
  const slot_case cases[] = {
      {PDCLASS_TOKEN, 1500, false}, {PDCLASS_TOKEN, 1498, true},
      {PDCLASS_TOKEN_ALT, 1499, false}, {PDCLASS_FDDI, 1500, false},
      {PDCLASS_FDDI, 1499, true}, {PDCLASS_ETHER, 1500, true}, {PDCLASS_SLIP, 1500, true},
  };
  for (const auto& c : cases) {
    // Each case runs in a child process and so starts with a fresh link and zero counters. Exit
    // code 2 means the link did not open, 1 that a check failed.
    EXPECT_EXIT(
        {
          if (kiwa_test::open_wire_link(c.cls) != 0) std::exit(2);
          put_ip4(17, 0x7F000001, c.total);
          unsigned rc = _eth_send(uint16_t(c.total), nullptr, __FILE__, __LINE__);
          void* p = _eth_arrived(nullptr, nullptr);
          bool ok = (rc != 0) == c.looped && (p != nullptr) == c.looped &&
                    ip4_counters.odropped == (c.looped ? 0u : 1u) &&
                    pktq_far_check(&_pkt_inf->ring) == 1 && kiwa_test::wire_sent().empty();
          std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << "class " << int(c.cls) << ", " << c.total << " bytes";
  }
}

TEST(loopback, Ip6LoopbackPacketComesBack) {
  ASSERT_EQ(kiwa_test::open_wire_link(PDCLASS_ETHER), 0);
  auto* ip = static_cast<uint8_t*>(_eth_formatpacket(peer, net(0x86DD)));
  std::memset(ip, 0, 140);
  ip[0] = 0x60;
  put_be16(ip + 4, 100);
  // 59 means that no header follows, so the 100 payload bytes need no format of their own.
  ip[6] = 59;
  ip[7] = 64;
  ip[8] = 0xFE;
  ip[9] = 0x80;
  // The last byte of the destination, which makes it ::1; the source is a link-local address
  // beginning FE 80.
  ip[39] = 1;
  EXPECT_EQ(_eth_send(140, nullptr, __FILE__, __LINE__), 154u);
  uint16_t type = 0;
  auto* p = static_cast<uint8_t*>(_eth_arrived(&type, nullptr));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(type, net(0x86DD));
  EXPECT_EQ(p[23], 1);     // source ::1
  EXPECT_EQ(p[24], 0xFE);  // destination the old source
}

// A packet the device takes is a delivered frame on every class, also where
// there is no link header to add to the device's answer.
TEST(loopback, SwitchedOffDeviceSwallowsThePacket) {
  struct row { uint16_t cls; unsigned frame_len; };
  for (const row r : {row{PDCLASS_ETHER, 98}, row{PDCLASS_SLIP, 84}}) {
    SCOPED_TRACE(r.cls);
    // Both rounds share one process, so the first link has to be taken down before the other class
    // can be opened.
    stack_reset();
    emu::machine_stop();
    ASSERT_EQ(kiwa_test::open_wire_link(r.cls), 0);
    // Set once the link is open. The packet is then taken but not answered, which still counts as
    // sent: 84 + 14 = 98 bytes on Ethernet, 84 on the serial link.
    loopback_mode = 0;
    put_ip4(1, 0x7F000001, 84);
    kiwa_test::output_capture out;
    EXPECT_EQ(_eth_send(84, nullptr, __FILE__, __LINE__), r.frame_len);
    EXPECT_EQ(_eth_arrived(nullptr, nullptr), nullptr);
    EXPECT_EQ(ip4_counters.odropped, 0u);
    EXPECT_TRUE(kiwa_test::wire_sent().empty());
    EXPECT_FALSE(out.contains("Transmit fault"));
  }
}

TEST(loopback, IllegalVersionIsDropped) {
  ASSERT_EQ(kiwa_test::open_wire_link(PDCLASS_SLIP), 0);
  auto* ip = put_ip4(17, 0x7F000001, 40);
  // Version 5 with the header length left at 5 words, so the version is the field under test.
  ip[0] = 0x55;
  kiwa_test::output_capture out;
  _eth_send(40, nullptr, __FILE__, __LINE__);
  EXPECT_TRUE(out.contains("loopback: Illegal IP-packet (ver 5) for loopback device"));
  EXPECT_EQ(_eth_arrived(nullptr, nullptr), nullptr);
}

TEST(loopback, LyingTotalLengthIsNotLooped) {
  ASSERT_EQ(kiwa_test::open_wire_link(PDCLASS_ETHER), 0);
  auto* ip = put_ip4(17, 0x7F000001, 60);
  put_be16(ip + 2, 1400);
  // The checksum field must be zero before the new sum is taken. With a valid checksum the total
  // of 1400 against 60 bytes sent is the one thing wrong with the packet.
  put_mem16(ip + 10, 0);
  put_mem16(ip + 10, uint16_t(~inet_checksum(ip, 20)));
  _eth_send(60, nullptr, __FILE__, __LINE__);
  EXPECT_EQ(_eth_arrived(nullptr, nullptr), nullptr);
}

TEST(loopback, ArcnetFramesAreNeverDiverted) {
  ASSERT_EQ(kiwa_test::open_wire_link(PDCLASS_ARCNET), 0);
  put_ip4(17, 0x7F000001, 60);
  EXPECT_GT(_eth_send(60, nullptr, __FILE__, __LINE__), 0u);
  // The same loopback address as in the other tests, yet the frame goes out on the wire.
  EXPECT_EQ(kiwa_test::wire_sent().size(), 1u);
}

}  // namespace
