#include "core/copy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace kiwa {
namespace {

// The short copy takes the first and the last 16, 32 or 64 bytes, which
// overlap for lengths between: every length around those steps, at every
// alignment of either end, copies exactly its bytes and touches nothing on
// either side; the lengths outside its range go to the library's copy.
TEST(Copy, ShortCopyCopiesExactlyItsBytes) {
  std::vector<uint8_t> data(1600);
  uint32_t x = 999;
  for (auto& b : data) { x = x * 1103515245u + 12345u; b = uint8_t(x >> 16); }
  for (unsigned n : {0u, 1u, 3u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 48u, 63u, 64u, 65u, 79u, 98u,
                     112u, 126u, 127u, 128u, 129u, 1500u}) {
    for (unsigned from : {0u, 1u, 2u, 3u}) {
      for (unsigned to : {0u, 1u, 3u}) {
        alignas(16) uint8_t out[1600 + 32];
        std::memset(out, 0xA5, sizeof out);
        copy_short(out + 8 + to, data.data() + from, n);
        ASSERT_EQ(std::memcmp(out + 8 + to, data.data() + from, n), 0) << "len " << n;
        for (unsigned i = 0; i < 8 + to; ++i) ASSERT_EQ(out[i], 0xA5) << "len " << n << ": before";
        for (unsigned i = 8 + to + n; i < sizeof out; ++i)
          ASSERT_EQ(out[i], 0xA5) << "len " << n << ": written past the end";
      }
    }
  }
}

}  // namespace
}  // namespace kiwa
