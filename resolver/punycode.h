// Punycode (RFC 3492): Unicode labels as the letters, digits and hyphens a
// DNS name may carry, and back.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kiwa {

enum punycode_status : int {
  PUNYCODE_SUCCESS = 0,
  PUNYCODE_BAD_INPUT = 1,    // a character that is no digit, or input that ends early
  PUNYCODE_BIG_OUTPUT = 2,   // the output room is too small
  PUNYCODE_OVERFLOW = 3,     // the input needs wider integers than 32 bits
};

// input_length code points to Punycode. *output_length holds the room of
// output in characters and receives the length written (no terminating
// zero). A non-zero case flag writes the code point's last digit, or a basic
// code point itself, in upper case; case_flags may be null.
int punycode_encode(size_t input_length, const uint32_t* input, const unsigned char* case_flags,
                    size_t* output_length, char* output);

// input_length characters of Punycode to code points. *output_length holds
// the room of output in code points and receives the number written. The
// case flags (may be null; room as output) tell which came in upper case.
int punycode_decode(size_t input_length, const char* input, size_t* output_length,
                    uint32_t* output, unsigned char* case_flags);

// The bias adaptation after each code point, and the character of a digit
// value 0 to 35 ('A' to 'Z' for 0 to 25 when upper is set).
uint32_t punycode_adapt(uint32_t delta, uint32_t numpoints, int firsttime);
char punycode_digit(uint32_t d, int upper);

}  // namespace kiwa
