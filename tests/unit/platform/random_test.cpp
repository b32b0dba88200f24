#include <gtest/gtest.h>

#include <set>

#include "platform/random.h"

namespace {

TEST(Random, SeededRunsRepeatAndSeedsDiffer) {
  emu::good_random_seed_for_tests(42);
  uint32_t a[8];
  for (auto& v : a) v = emu::good_random32();
  emu::good_random_seed_for_tests(42);
  for (auto v : a) EXPECT_EQ(emu::good_random32(), v);
  emu::good_random_seed_for_tests(43);
  EXPECT_NE(emu::good_random32(), a[0]);
}

TEST(Random, KeyStreamMatchesChaCha20) {
  // ChaCha20 block 0 with an all-zero key and nonce: the first bytes of the
  // well-known key stream 76 b8 e0 ad a0 f1 3d 90.
  emu::good_random_seed_for_tests(0);
  uint8_t b[8];
  emu::good_random_bytes(b, sizeof b);
  const uint8_t want[8] = {0x76, 0xb8, 0xe0, 0xad, 0xa0, 0xf1, 0x3d, 0x90};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(b[i], want[i]) << i;
}

TEST(Random, HostKeyedValuesSpread) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(emu::good_random32());
  EXPECT_GT(seen.size(), 990u);
}

}  // namespace
