/*
 * Turns code points into basic characters, a delimiter and base-36 numbers, and back. The encoder
 * copies the basic code points first, then takes the others in rising order and writes for each
 * the steps counted since the one before; the decoder adds these counts up to recover both value
 * and position. Both sides adapt the bias through punycode_adapt and share the same thresholds, so
 * a change to one needs its mirror in the other. A failed call leaves *output_length alone but may
 * have written part of the output.
 */
#include "resolver/punycode.h"

#include <cstring>

namespace kiwa {

namespace {

constexpr uint32_t BASE = 36;
constexpr uint32_t TMIN = 1;
constexpr uint32_t TMAX = 26;
constexpr uint32_t SKEW = 38;
constexpr uint32_t DAMP = 700;
constexpr uint32_t INITIAL_BIAS = 72;
constexpr uint32_t INITIAL_N = 0x80;
constexpr char DELIMITER = '-';
constexpr uint32_t MAXINT = 0xFFFFFFFFu;

bool basic(uint32_t cp) { return cp < 0x80; }

// The value of a digit character, or BASE for a character that is none
// (digits are read in either letter case).
uint32_t digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return uint32_t(c - '0') + 26;
  if (c >= 'A' && c <= 'Z') return uint32_t(c - 'A');
  if (c >= 'a' && c <= 'z') return uint32_t(c - 'a');
  return BASE;
}

bool upper_letter(uint32_t c) { return c >= 'A' && c <= 'Z'; }

// A basic code point as written: letters in the case its flag asks for.
char basic_char(uint32_t cp, int upper) {
  if (upper && cp >= 'a' && cp <= 'z') return char(cp - ('a' - 'A'));
  if (!upper && upper_letter(cp)) return char(cp + ('a' - 'A'));
  return char(cp);
}

// The threshold of the digit at position k of a variable-length integer.
uint32_t threshold(uint32_t k, uint32_t bias) {
  // With bias 72 the digits at k = 36 and 72 get threshold 1, the one at 108 gets 26.
  if (k <= bias) return TMIN;
  if (k >= bias + TMAX) return TMAX;
  return k - bias;
}

}  // namespace

// A zero numpoints counts as 1 to keep the division legal. For delta 745 and 6 points the first
// time, 745 / 700 is 1, 1 / 6 adds nothing, and 36 * 1 / 39 gives bias 0.
uint32_t punycode_adapt(uint32_t delta, uint32_t numpoints, int firsttime) {
  delta = firsttime ? delta / DAMP : delta / 2;
  delta += delta / (numpoints ? numpoints : 1);
  uint32_t k = 0;
  while (delta > ((BASE - TMIN) * TMAX) / 2) {
    delta /= BASE - TMIN;
    k += BASE;
  }
  return k + (BASE - TMIN + 1) * delta / (delta + SKEW);
}

char punycode_digit(uint32_t d, int upper) {
  if (d < 26) return char((upper ? 'A' : 'a') + d);
  return char('0' + (d - 26));
}

int punycode_encode(size_t input_length, const uint32_t* input, const unsigned char* case_flags,
                    size_t* output_length, char* output) {
  const size_t max_out = *output_length;
  size_t out = 0;
  for (size_t j = 0; j < input_length; ++j) {
    if (!basic(input[j])) continue;
    // Room for this one and for the delimiter that follows the basic ones.
    if (max_out - out < 2) return PUNYCODE_BIG_OUTPUT;
    output[out++] = case_flags ? basic_char(input[j], case_flags[j]) : char(input[j]);
  }
  // The counts of handled code points are 32-bit quantities in the algorithm.
  if (input_length > MAXINT) return PUNYCODE_OVERFLOW;
  const uint32_t b = uint32_t(out);
  uint32_t h = b;
  // No room check is needed here, since each basic character was stored only with a second place
  // free.
  if (b > 0) output[out++] = DELIMITER;

  uint32_t n = INITIAL_N;
  uint32_t delta = 0;
  uint32_t bias = INITIAL_BIAS;
  while (h < input_length) {
    uint32_t m = MAXINT;
    for (size_t j = 0; j < input_length; ++j)
      if (input[j] >= n && input[j] < m) m = input[j];
    // Tested by division because the product below could wrap. For "bücher" h is 5 and n goes from
    // 128 to 252, so delta grows by 124 * 6 = 744.
    if (m - n > (MAXINT - delta) / (h + 1)) return PUNYCODE_OVERFLOW;
    delta += (m - n) * (h + 1);
    n = m;
    for (size_t j = 0; j < input_length; ++j) {
      if (input[j] < n && ++delta == 0) return PUNYCODE_OVERFLOW;
      if (input[j] != n) continue;
      // In that label the b before the ü makes delta 745, written as the digits 10, 21 and 0:
      // "kva" behind "bcher-".
      uint32_t q = delta;
      for (uint32_t k = BASE;; k += BASE) {
        // Tested before the break, so the last digit written after the loop has its room too.
        if (out >= max_out) return PUNYCODE_BIG_OUTPUT;
        uint32_t t = threshold(k, bias);
        if (q < t) break;
        output[out++] = punycode_digit(t + (q - t) % (BASE - t), 0);
        q = (q - t) / (BASE - t);
      }
      output[out++] = punycode_digit(q, case_flags && case_flags[j]);
      bias = punycode_adapt(delta, h + 1, h == b);
      delta = 0;
      ++h;
    }
    ++delta;
    ++n;
  }
  *output_length = out;
  return PUNYCODE_SUCCESS;
}

int punycode_decode(size_t input_length, const char* input, size_t* output_length,
                    uint32_t* output, unsigned char* case_flags) {
  const auto* in_chars = reinterpret_cast<const unsigned char*>(input);
  const size_t max_out = *output_length;
  // The basic code points are those before the last delimiter.
  size_t b = 0;
  for (size_t j = 0; j < input_length; ++j)
    if (in_chars[j] == DELIMITER) b = j;
  if (b > max_out) return PUNYCODE_BIG_OUTPUT;
  if (input_length > MAXINT) return PUNYCODE_OVERFLOW;

  size_t out = 0;
  for (size_t j = 0; j < b; ++j) {
    if (!basic(in_chars[j])) return PUNYCODE_BAD_INPUT;
    if (case_flags) case_flags[out] = upper_letter(in_chars[j]);
    output[out++] = in_chars[j];
  }

  uint32_t n = INITIAL_N;
  uint32_t i = 0;
  uint32_t bias = INITIAL_BIAS;
  // The delimiter is skipped only when basic code points precede it; a lone hyphen at index 0
  // leaves b at 0, is read as a digit and fails.
  for (size_t in = b > 0 ? b + 1 : 0; in < input_length; ++out) {
    const uint32_t oldi = i;
    uint32_t w = 1;
    for (uint32_t k = BASE;; k += BASE) {
      if (in >= input_length) return PUNYCODE_BAD_INPUT;
      uint32_t digit = digit_value(in_chars[in++]);
      if (digit >= BASE) return PUNYCODE_BAD_INPUT;
      if (digit > (MAXINT - i) / w) return PUNYCODE_OVERFLOW;
      i += digit * w;
      uint32_t t = threshold(k, bias);
      if (digit < t) break;
      if (w > MAXINT / (BASE - t)) return PUNYCODE_OVERFLOW;
      w *= BASE - t;
    }
    const uint32_t count = uint32_t(out) + 1;
    bias = punycode_adapt(i - oldi, count, oldi == 0);
    if (i / count > MAXINT - n) return PUNYCODE_OVERFLOW;
    // i holds value and position in one number: 745 with count 6 raises n by 124 to 252 and leaves
    // position 1, between b and c.
    n += i / count;
    i %= count;
    if (out >= max_out) return PUNYCODE_BIG_OUTPUT;
    if (case_flags) {
      std::memmove(case_flags + i + 1, case_flags + i, out - i);
      case_flags[i] = upper_letter(in_chars[in - 1]);
    }
    std::memmove(output + i + 1, output + i, (out - i) * sizeof *output);
    output[i++] = n;
  }
  *output_length = out;
  return PUNYCODE_SUCCESS;
}

}  // namespace kiwa
