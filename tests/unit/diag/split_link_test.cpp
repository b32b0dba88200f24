#include <gtest/gtest.h>

#include <vector>

#include "diag/split.h"
#include "link/pcsed.h"
#include "support/link_wire.h"

namespace kiwa {
namespace {

using kiwa_test::bytes;

bytes ether(uint16_t type, size_t payload) {
  bytes f(14 + payload, 0);
  for (int i = 0; i < 6; ++i) f[i] = _eth_own_mac[i];
  f[6] = 0x02;
  f[12] = uint8_t(type >> 8);
  f[13] = uint8_t(type);
  return f;
}

// The link layer splits every frame it takes in or sends, bounded by the
// bytes the frame really has.
TEST(SplitOnTheLink, ReceivedFramesAreSplitToTheirLength) {
  ASSERT_EQ(kiwa_test::open_wire_link(), 0);
  kiwa_test::wire_deliver(ether(0x0806, 28));   // 42 bytes, as a TAP hands ARP over
  ASSERT_NE(_eth_arrived(nullptr, nullptr), nullptr);
  const split_entry* arp = _split_find_in(SPLIT_ARP);
  ASSERT_NE(arp, nullptr);
  EXPECT_EQ(arp->length, 28);

  bytes ip = ether(0x0800, 10);   // an IPv4 header cut after 10 bytes
  ip[14] = 0x45;
  kiwa_test::wire_deliver(ip);
  ASSERT_NE(_eth_arrived(nullptr, nullptr), nullptr);
  EXPECT_EQ(_split_find_in(SPLIT_ARP), nullptr);
  const split_entry* ip4 = _split_find_in(SPLIT_IP4);
  ASSERT_NE(ip4, nullptr);
  EXPECT_EQ(ip4->length, 10);
}

TEST(SplitOnTheLink, SentFramesAreSplitBeforePadding) {
  ASSERT_EQ(kiwa_test::open_wire_link(), 0);
  static const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  _eth_formatpacket(bcast, 0x0608);
  ASSERT_GT(_eth_send(28, nullptr, __FILE__, __LINE__), 0u);
  const split_entry* arp = _split_find_out(SPLIT_ARP);
  ASSERT_NE(arp, nullptr);
  EXPECT_EQ(arp->length, 28);
  std::vector<bytes> sent = kiwa_test::wire_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 60u);
}

}  // namespace
}  // namespace kiwa
