// Converters between a DOS or Windows code page and Unicode, one character
// at a time: the C library's iconv for the pages it knows, and a table of the
// stack's own for code page 853, which the C library lacks.
#pragma once
#include <cstdint>

namespace kiwa {

// Results of a converter call at or below 0 (the texts of iconv_strerror).
enum : int {
  CP_ILLEGAL_UNICODE = -1,    // the code point has no character in the page
  CP_ILLEGAL_SEQUENCE = -2,   // the bytes are no character of the page
  CP_OUTPUT_TOO_SMALL = -3,
  CP_INPUT_TOO_SHORT = -4,    // the input ends inside a character
};

// The pair of iconv descriptors of one code page, page to UCS-4LE and back;
// all zero when closed.
struct cp_state {
  void* to_ucs;
  void* from_ucs;
  int open;
};

// One character of the page: the bytes used (1 to 4) with the code points
// that came out in out[0 .. *count) (room for 2), or a result at or below 0.
// A page whose letters combine with the marks after them (CP1255, CP1258)
// holds a letter back until the next character shows whether a mark follows;
// a call with n = 0 gives what is held back (0, with *count).
using cp_to_unicode_fn = int (*)(cp_state& st, uint32_t* out, int* count, const uint8_t* s, int n);
// One code point as the page's bytes: the number written into out (room
// bytes at most), or a result at or below 0.
using cp_from_unicode_fn = int (*)(cp_state& st, uint8_t* out, uint32_t wc, int room);

// The C library's converters, once the pair is open.
bool cp_iconv_open(cp_state& st, const char* page_name);
void cp_iconv_close(cp_state& st);
void cp_iconv_restart(cp_state& st);   // forget what a conversion left held back
int cp_iconv_to_unicode(cp_state& st, uint32_t* out, int* count, const uint8_t* s, int n);
int cp_iconv_from_unicode(cp_state& st, uint8_t* out, uint32_t wc, int room);

// Code page 853 (Latin 3: Turkish, Maltese, Esperanto) from IBM's published
// table; bytes below 0x80 are ASCII, 0 marks a byte the page leaves unused.
extern const uint16_t cp853_upper[128];
int cp853_to_unicode(cp_state& st, uint32_t* out, int* count, const uint8_t* s, int n);
int cp853_from_unicode(cp_state& st, uint8_t* out, uint32_t wc, int room);

}  // namespace kiwa
