// International domain names: host names typed in the active DOS code page
// to the ASCII-compatible form of IDNA (RFC 3490, "xn--" and the Punycode of
// a label) and back. Letters keep their case and nothing is normalised.
#pragma once
#include <cstddef>
#include <cstdint>

#include "resolver/codepage.h"

namespace kiwa {

// One row of the code-page table: the page, its number, and its converters.
struct codepage_desc {
  const char* name;              // "CP437"
  uint16_t number;
  cp_to_unicode_fn to_unicode;
  cp_from_unicode_fn from_unicode;
  const char* iconv_name;        // the C library's converter pair it opens; null: built in
};
constexpr int CODEPAGE_ROWS = 41;
extern const codepage_desc codepage_table[CODEPAGE_ROWS + 1];   // ended by a zero row

// The current converter: null until iconv_init finds the code page.
const codepage_desc* iconv_current();

// 1 when the code page (0: the active DOS code page) is in the table and its
// converter can be had: it becomes the current one. Else 0, and the current
// converter stays.
int iconv_init(uint16_t code_page);
// The active DOS code page; 0 on DOS 3.2 and older or when DOS refuses.
uint16_t get_active_codepage();
// The DOS country code, with DOS's 34-byte country record kept in
// country_info_copy; 0 on DOS 2 or when DOS refuses.
int get_country_info();
extern uint8_t country_info_copy[35];

// The labels of a name, at most 8 of at most 79 characters each, in static
// slots, null-ended; a trailing '.' adds no empty label.
constexpr int SPLIT_LABELS_MAX = 8;
constexpr int LABEL_TEXT_MAX = 79;
char** split_labels(const char* name);

// The name in buf (size bytes of room) to the ASCII-compatible form and back.
// 1: the result is in buf with its length in *size; 0: the conversion failed
// and buf is as it was.
int IDNA_convert_to_ACE(char* buf, size_t* size);
int IDNA_convert_from_ACE(char* buf, size_t* size);

const char* iconv_strerror(int code);

// Back to the state at program start (the stack's reset).
void idna_reset();

}  // namespace kiwa
