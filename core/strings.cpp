/*
 * Writes text to the console one character at a time, and copies, trims and converts strings in
 * place or into the caller's buffers. The console writers go through put_char, which reads
 * char_out_hook anew for each character, so a replaced hook takes effect at the next one. The
 * string routines keep no state and allocate nothing.
 */
#include "core/strings.h"

#include <cstring>

#include "core/misc.h"
#include "platform/dpmi.h"

namespace kiwa {

namespace {

// The C locale's white space.
bool is_white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void put_char(char c) { (*char_out_hook)(static_cast<unsigned char>(c)); }

}  // namespace

char_out_fn char_out_hook = default_char_out;

void default_char_out(int c) {
  // A stray ^Z would end DOS's console output as an end-of-file mark.
  if ((c & 0xFF) == 26) return;
  emu::dpmi_regs r{};
  r.h.ah = 0x02;
  r.h.dl = uint8_t(c);
  emu::dpmi_int(0x21, &r);
}

void con_puts(const char* text) {
  if (!text) return;
  for (; *text; ++text) {
    if (*text == '\n') put_char('\r');
    put_char(*text);
  }
}

void con_putsnl(const char* text) {
  con_puts(text);
  put_char('\r');
  put_char('\n');
}

// n counts characters of the text, so the CR added before a newline comes on top of it.
void con_putsn(const char* text, int n) {
  if (!text) return;
  for (int i = 0; i < n && text[i]; ++i) {
    if (text[i] == '\n') put_char('\r');
    put_char(text[i]);
  }
}

void con_puthex(uint8_t byte) {
  static const char digits[] = "0123456789ABCDEF";
  put_char(digits[byte >> 4]);
  put_char(digits[byte & 0x0F]);
}

void con_puthexes(const void* bytes, int n) {
  const uint8_t* b = static_cast<const uint8_t*>(bytes);
  for (int i = 0; i < n; ++i) {
    con_puthex(b[i]);
    put_char(' ');
  }
}

// The LF is cut first, then the last CR in what remains, so a text ending in CR LF loses both.
char* strip_crlf(char* text) {
  if (char* lf = std::strrchr(text, '\n')) *lf = '\0';
  if (char* cr = std::strrchr(text, '\r')) *cr = '\0';
  return text;
}

uint8_t hex_pair_to_byte(const char* text) {
  auto nibble = [](char c) -> unsigned {
    const unsigned u = (c >= 'a' && c <= 'z') ? unsigned(c - 'a' + 'A') : static_cast<unsigned char>(c);
    // 55 is 'A' - 10, so 'F' (70) gives 15, and "0x3F" yields 3 * 16 + 15 = 63.
    return (u >= '0' && u <= '9') ? u - '0' : u - 55;
  };
  return uint8_t((nibble(text[2]) << 4) + nibble(text[3]));
}

char* str_replace_char(char old_char, char new_char, char* str) {
  STACK_ASSERT(str != NULL);
  for (char* p = str; *p; ++p)
    if (*p == old_char) *p = new_char;
  return str;
}

char* str_copy_bounded(char* dst, const char* src, size_t len) {
  STACK_ASSERT(src != NULL);
  STACK_ASSERT(dst != NULL);
  STACK_ASSERT(len > 0);
  // Looks at no more than len bytes, so src needs no terminator within them. With len 4, "abcdef"
  // becomes "abc".
  const size_t n = strnlen(src, len);
  if (n < len) {
    std::memcpy(dst, src, n + 1);
  } else {
    std::memcpy(dst, src, len);
    dst[len - 1] = '\0';
  }
  return dst;
}

// Stops at the last character even if it is blank: a text of three spaces returns its final space,
// not an empty string.
const char* str_skip_blanks(const char* s) {
  STACK_ASSERT(s != NULL);
  while (s[0] && s[1] && is_white(s[0])) ++s;
  return s;
}

char* str_trim_right(char* s) {
  STACK_ASSERT(s != NULL);
  size_t len = std::strlen(s);
  while (len > 0 && is_white(s[len - 1])) s[--len] = '\0';
  return s;
}

size_t str_copy_trimmed(char* dst, const char* src, size_t size) {
  STACK_ASSERT(src != NULL);
  STACK_ASSERT(dst != NULL);
  if (size == 0) return 0;
  while (is_white(*src)) ++src;
  size_t len = std::strlen(src);
  while (len > 0 && is_white(src[len - 1])) --len;
  if (len > size) len = size;
  std::memcpy(dst, src, len);
  // A text that fills dst gets no terminator: with size 4, " abcd " stores "abcd" and returns 4,
  // so the returned length marks the end.
  if (len < size) dst[len] = '\0';
  return len;
}

// Control bytes would move the cursor, ring or clear the screen.
void printable_copy(char* dst, size_t size, const uint8_t* src, size_t len) {
  // size must be at least 1, because size - 1 would wrap around for 0.
  size_t n = len < size - 1 ? len : size - 1;
  for (size_t i = 0; i < n; ++i) dst[i] = (src[i] < 0x20 || src[i] == 0x7F) ? '.' : char(src[i]);
  dst[n] = '\0';
}

void strings_reset() {
  char_out_hook = default_char_out;
}

}  // namespace kiwa
