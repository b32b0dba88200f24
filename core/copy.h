// Copies of frames and short messages. The C library's memcpy spends more on
// choosing its way for the length and the alignment than a frame of a few
// dozen bytes takes to copy.
#pragma once
#include <cstdint>
#include <cstring>

namespace kiwa {

// SSE2 came with the Pentium 4 and the first 64-bit processors: a fact of
// the processor the program runs on, read once at start-up.
extern const bool cpu_sse2;

// 16 to 127 bytes with SSE2, for copy_short (its arguments in registers:
// the frames' copies are a call each).
[[gnu::regparm(3)]] void copy_short_sse2(void* dst, const void* src, unsigned len);

// Copies len bytes from src to dst (which do not overlap), as memcpy; 16 to
// 127 bytes in a few 16-byte loads and stores where the processor has SSE2.
inline void copy_short(void* dst, const void* src, unsigned len) {
  if (len - 16 < 112 && cpu_sse2)
    copy_short_sse2(dst, src, len);
  else
    std::memcpy(dst, src, len);
}

}  // namespace kiwa
