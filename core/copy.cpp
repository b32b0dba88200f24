/*
 * Copies short blocks with unaligned SSE2 loads and stores, in one of three steps chosen by
 * length. The processor flag set here decides in the header's inline wrapper whether this code is
 * reached at all. Each step finishes its loads before its first store.
 */
#include "core/copy.h"

#include <cpuid.h>
#include <emmintrin.h>

namespace kiwa {

namespace {

bool sse2_present() {
  unsigned a, b, c, d;
  return __get_cpuid(1, &a, &b, &c, &d) && (d & bit_SSE2) != 0;
}

__attribute__((target("sse2"))) inline __m128i load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
__attribute__((target("sse2"))) inline void store16(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

}  // namespace

// Still false until this initialiser runs, so copies made by earlier static initialisers take the
// memcpy path.
const bool cpu_sse2 = sse2_present();

// The first and the last 16, 32 or 64 bytes, which overlap in the middle
// when the length is not twice that: no loop and no tail of single bytes.
__attribute__((target("sse2"))) void copy_short_sse2(void* dst, const void* src, unsigned len) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  if (len <= 32) {
    // With len 20 the loads start at 0 and 4, so bytes 4 to 15 are stored twice with equal values.
    // A len below 16 would put the second load before the buffer.
    const __m128i a = load16(s), z = load16(s + len - 16);
    store16(d, a);
    store16(d + len - 16, z);
  } else if (len <= 64) {
    const __m128i a = load16(s), b = load16(s + 16);
    const __m128i y = load16(s + len - 32), z = load16(s + len - 16);
    store16(d, a);
    store16(d + 16, b);
    store16(d + len - 32, y);
    store16(d + len - 16, z);
  } else {
    const __m128i a = load16(s), b = load16(s + 16), c = load16(s + 32), e = load16(s + 48);
    const __m128i w = load16(s + len - 64), x = load16(s + len - 48);
    const __m128i y = load16(s + len - 32), z = load16(s + len - 16);
    store16(d, a);
    store16(d + 16, b);
    store16(d + 32, c);
    store16(d + 48, e);
    store16(d + len - 64, w);
    store16(d + len - 48, x);
    store16(d + len - 32, y);
    store16(d + len - 16, z);
  }
}

}  // namespace kiwa
