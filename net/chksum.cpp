// Internet checksums. inet_checksum sits on the path of every frame sent and
// received, so it sums 32 bits at a time: headers and short messages into
// one accumulator, longer data into wide ones whose carries fold back once,
// or 16 bytes a step on a processor with SSE2.
#include "net/chksum.h"

#include <emmintrin.h>

#include <cstring>

#include "core/bounded.h"
#include "core/copy.h"
#include "core/language.h"
#include "core/pcconfig.h"
#include "core/strings.h"
#include "diag/pcstat.h"

namespace kiwa {

namespace {

inline uint32_t load32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint16_t load16(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }

// Add with the carry folded back in (the one's-complement addition).
inline uint32_t adc(uint32_t sum, uint32_t v) {
  uint32_t r;
  return __builtin_add_overflow(sum, v, &r) ? r + 1 : r;
}

inline uint16_t swap16(uint16_t v) { return uint16_t((v << 8) | (v >> 8)); }

// The last 0 to 3 bytes of the data.
inline uint32_t sum_tail(const uint8_t* p, unsigned len, uint32_t sum) {
  if (len >= 2) {
    sum = adc(sum, load16(p));
    p += 2;
    len -= 2;
  }
  return len ? adc(sum, *p) : sum;
}

// Sum of `words` 32-bit words from p. The words go into two 64-bit
// accumulators, so no carry is folded back per word (on a 32-bit machine each
// addition is two whose carry chains run side by side); one fold at the end.
// A 64-bit accumulator takes 2^32 words before it could overflow.
uint32_t sum_words(const uint8_t* p, uint32_t words, uint32_t sum) {
  uint64_t a = sum, b = 0;
  for (; words >= 8; words -= 8, p += 32) {
    a += load32(p);
    b += load32(p + 4);
    a += load32(p + 8);
    b += load32(p + 12);
    a += load32(p + 16);
    b += load32(p + 20);
    a += load32(p + 24);
    b += load32(p + 28);
  }
  for (; words > 0; --words, p += 4) a += load32(p);
  a += b;
  return adc(uint32_t(a), uint32_t(a >> 32));
}

#if defined(KIWA_SANITIZE) || defined(__SANITIZE_ADDRESS__)
// The sanitizers see no load made inside asm: sanitized builds sum in C, so
// every byte read is checked.
uint32_t sum_words_short(const uint8_t* p, unsigned words, uint32_t sum) {
  for (; words > 0; --words, p += 4) sum = adc(sum, load32(p));
  return sum;
}
uint32_t sum_five_words(const uint8_t* p, uint32_t sum) { return sum_words_short(p, 5, sum); }
#else
// The processor's add-with-carry chains the words' carries into the next
// addition, one instruction a word; C has no way to say it. Neither the lea
// nor the dec of the loop touches the carry. The final carry folds back
// with no carry out: a sum of all ones with a carry pending cannot arise
// from a start with none.
uint32_t sum_words_short(const uint8_t* p, unsigned words, uint32_t sum) {
  unsigned groups = words / 4, rest = words % 4;
  asm("testl %[g], %[g]\n\t"
      "jz 2f\n"
      "1:\n\t"
      "adcl (%[p]), %[s]\n\t"
      "adcl 4(%[p]), %[s]\n\t"
      "adcl 8(%[p]), %[s]\n\t"
      "adcl 12(%[p]), %[s]\n\t"
      "leal 16(%[p]), %[p]\n\t"
      "decl %[g]\n\t"
      "jnz 1b\n\t"
      "adcl $0, %[s]\n"
      "2:\n\t"
      "testl %[r], %[r]\n\t"
      "jz 4f\n"
      "3:\n\t"
      "adcl (%[p]), %[s]\n\t"
      "leal 4(%[p]), %[p]\n\t"
      "decl %[r]\n\t"
      "jnz 3b\n\t"
      "adcl $0, %[s]\n"
      "4:"
      : [s] "+r"(sum), [p] "+r"(p), [g] "+r"(groups), [r] "+r"(rest)
      :
      : "cc", "memory");
  return sum;
}

// An IPv4 header without options, the sum of every datagram sent and
// received: five words in one chain.
uint32_t sum_five_words(const uint8_t* p, uint32_t sum) {
  asm("addl (%[p]), %[s]\n\t"
      "adcl 4(%[p]), %[s]\n\t"
      "adcl 8(%[p]), %[s]\n\t"
      "adcl 12(%[p]), %[s]\n\t"
      "adcl 16(%[p]), %[s]\n\t"
      "adcl $0, %[s]"
      : [s] "+r"(sum)
      : [p] "r"(p)
      : "cc", "memory");
  return sum;
}
#endif

// Whole 32-bit words, then the last 0 to 3 bytes, into one 32-bit sum with
// the carries added back.
uint16_t sum_rest(const uint8_t* p, unsigned len, uint32_t sum) {
  if (len == 20) return inet_fold(sum_five_words(p, sum));
  sum = sum_words_short(p, len / 4, sum);
  return inet_fold(sum_tail(p + (len & ~3u), len & 3, sum));
}

// Headers and short messages: one 32-bit sum from wherever the data starts.
// Setting up the wide sums and the alignment costs more than that on i386
// below a few dozen words. A 32-bit load at any address sums its two 16-bit
// halves in memory order, so no swap is needed.
uint16_t sum_short(const uint8_t* p, unsigned len) { return sum_rest(p, len, 0); }

constexpr unsigned short_sum_below = 128;

// One 16-byte step: pmaddwd adds neighbouring 16-bit words into 32-bit
// lanes, but as signed words, so each word's top bit is flipped first: a lane
// then gains the two words less 65,536, which the caller adds back. A lane
// moves by less than 2^16 a step, so it cannot overflow within 2^15 steps;
// the caller empties the lanes more often than that.
__attribute__((target("sse2"))) inline __m128i sum_step(__m128i acc, __m128i x) {
  const __m128i flip = _mm_set1_epi16(int16_t(0x8000));
  const __m128i ones = _mm_set1_epi16(1);
  return _mm_add_epi32(acc, _mm_madd_epi16(_mm_xor_si128(x, flip), ones));
}

// The four lanes' words with what the flips took off (65,536 per lane a
// step) put back.
__attribute__((target("sse2"))) uint64_t lanes_total(__m128i acc, uint32_t steps) {
  int32_t l[4];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(l), acc);
  return uint64_t(int64_t(l[0]) + l[1] + l[2] + l[3] + int64_t(steps) * 4 * 65536);
}

constexpr uint32_t steps_between_folds = 4096;

// Sum of the 16-bit words of `steps` 16-byte steps from src, in memory
// order from src whatever its alignment; copying, each step is also stored
// at dst, so a copy costs no second pass over the data.
template <bool copying>
__attribute__((target("sse2"))) uint32_t sum_steps_sse2(uint8_t* dst, const uint8_t* src,
                                                        uint32_t steps) {
  uint64_t total = 0;
  while (steps > 0) {
    const uint32_t chunk = steps < steps_between_folds ? steps : steps_between_folds;
    steps -= chunk;
    __m128i a = _mm_setzero_si128(), b = _mm_setzero_si128();
    uint32_t n = chunk;
    for (; n >= 2; n -= 2, src += 32) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
      __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
      if (copying) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), x);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), y);
        dst += 32;
      }
      a = sum_step(a, x);
      b = sum_step(b, y);
    }
    if (n) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
      if (copying) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), x);
        dst += 16;
      }
      src += 16;
      a = sum_step(a, x);
    }
    total += lanes_total(_mm_add_epi32(a, b), chunk);
  }
  return adc(uint32_t(total), uint32_t(total >> 32));
}

// The wide sum with SSE2: whole steps, then the last 0 to 15 bytes, which
// start an even number of bytes in.
uint16_t sum_long_sse2(const uint8_t* p, unsigned len) {
  uint32_t sum = sum_steps_sse2<false>(nullptr, p, len / 16);
  return sum_rest(p + (len & ~15u), len & 15, sum);
}

}  // namespace

uint16_t inet_checksum(const void* data, unsigned len) {
  auto p = static_cast<const uint8_t*>(data);
  if (len < short_sum_below) return sum_short(p, len);
  if (cpu_sse2) return sum_long_sse2(p, len);
  return inet_checksum_wide32(p, len);
}

uint16_t inet_checksum_wide32(const void* data, unsigned len) {
  auto p = static_cast<const uint8_t*>(data);
  uint32_t sum = 0;
  // An odd start sums the bytes one position off, which is the byte-swapped
  // sum (RFC 1071's byte-order independence): swap back at the end.
  const bool odd_start = (reinterpret_cast<uintptr_t>(p) & 1) != 0;
  if (odd_start) {
    sum = uint32_t(*p++) << 8;
    --len;
  }
  if (len >= 2 && (reinterpret_cast<uintptr_t>(p) & 2) != 0) {
    sum = adc(sum, load16(p));
    p += 2;
    len -= 2;
  }
  sum = sum_words(p, len / 4, sum);
  p += len & ~3u;
  uint16_t r = inet_fold(sum_tail(p, len & 3, sum));
  return odd_start ? swap16(r) : r;
}

uint16_t inet_copy_sum(void* dst, const void* src, unsigned len) {
  auto d = static_cast<uint8_t*>(dst);
  auto s = static_cast<const uint8_t*>(src);
  if (!cpu_sse2 || len < short_sum_below) {
    std::memcpy(d, s, len);
    return inet_checksum(d, len);
  }
  uint32_t sum = sum_steps_sse2<true>(d, s, len / 16);
  unsigned done = len & ~15u;
  std::memcpy(d + done, s + done, len - done);
  return sum_rest(d + done, len - done, sum);
}

uint16_t inet_checksum_portable(const void* data, unsigned len) {
  auto p = static_cast<const uint8_t*>(data);
  uint32_t sum = 0;
  for (; len >= 2; len -= 2, p += 2) sum += load16(p);
  if (len) sum += *p;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(sum);
}

uint16_t _ip6_pseudo_checksum(const void* ip6_hdr, uint8_t next_header,
                              const void* data, unsigned len) {
  return ip6_pseudo_checksum_of(ip6_hdr, next_header, len, inet_checksum(data, len));
}

uint16_t ip6_pseudo_checksum_of(const void* ip6_hdr, uint8_t next_header, unsigned len,
                                uint16_t data_sum) {
  // 38 bytes sum the same as RFC 2460's 40-byte pseudo-header for any length
  // below 65536: the upper length half is zero, and zero bytes add nothing.
  uint8_t ph[38] = {};
  std::memcpy(ph, static_cast<const uint8_t*>(ip6_hdr) + 8, 32);
  ph[32] = uint8_t(len >> 8);
  ph[33] = uint8_t(len);
  ph[37] = next_header;
  uint16_t r = uint16_t(~inet_fold(uint32_t(inet_checksum(ph, sizeof ph)) + data_sum));
  return r == 0 ? 0xFFFF : r;
}

namespace {

int verified(const void* ip6_hdr, uint8_t next_header, const void* data, unsigned len,
             uint32_t* bad_counter, const char* complaint) {
  if (_ip6_pseudo_checksum(ip6_hdr, next_header, data, len) == 0xFFFF) return 1;
  if (bad_counter) {
    ++*bad_counter;
    if (debug_level) con_putsnl(lang_translate(complaint));
  }
  return 0;
}

}  // namespace

int _tcp6_checksum_ok(const void* ip6_hdr, const void* segment, unsigned len) {
  return verified(ip6_hdr, 6, segment, len, &tcp_counters.rcvbadsum, "bad tcp checksum");
}

int _udp6_checksum_ok(const void* ip6_hdr, const void* datagram, unsigned len) {
  return verified(ip6_hdr, 17, datagram, len, &udp_counters.badsum, "bad udp checksum");
}

int _icmp6_checksum_ok(const void* ip6_hdr, const void* message, unsigned len) {
  return verified(ip6_hdr, 58, message, len, nullptr, nullptr);
}

uint16_t inet_sum_add(uint16_t a, uint16_t b) { return inet_fold(uint32_t(a) + b); }

uint16_t ip4_pseudo_sum(uint32_t src, uint32_t dst, uint8_t proto, uint16_t len, uint16_t data_sum) {
  uint8_t ph[12];
  put_be32(ph, src);
  put_be32(ph + 4, dst);
  ph[8] = 0;
  ph[9] = proto;
  put_be16(ph + 10, len);
  return inet_sum_add(inet_checksum(ph, sizeof ph), data_sum);
}

}  // namespace kiwa
