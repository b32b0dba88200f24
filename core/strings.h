// Console output through one replaceable character hook, and the bounded
// string routines the stack copies and trims its texts with.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kiwa {

// Every console writer hands each character to this hook, one at a time and
// unbuffered; an application may point it elsewhere at any time.
using char_out_fn = void (*)(int c);
extern char_out_fn char_out_hook;
// DOS character output (INT 21h AH=02h); drops Ctrl-Z.
void default_char_out(int c);

void con_puts(const char* text);            // "\n" leaves as CR LF; null writes nothing
void con_putsnl(const char* text);          // con_puts, then CR LF
void con_putsn(const char* text, int n);    // at most n characters, stopping at NUL
void con_puthex(uint8_t byte);              // two upper-case hex digits
void con_puthexes(const void* bytes, int n);  // each byte as con_puthex and a blank

char*   strip_crlf(char* text);
uint8_t hex_pair_to_byte(const char* text);  // the digits at [2] and [3], after "0x"
char*   str_replace_char(char old_char, char new_char, char* text);
char*   str_copy_bounded(char* dst, const char* src, size_t size);
const char* str_skip_blanks(const char* text);
inline char* str_skip_blanks(char* text) {
  return const_cast<char*>(str_skip_blanks(static_cast<const char*>(text)));
}
char*   str_trim_right(char* text);
size_t  str_copy_trimmed(char* dst, const char* src, size_t size);
// A peer's text for the console or a trace: at most size-1 bytes of it, each
// control byte shown as a dot; always terminated.
void    printable_copy(char* dst, size_t size, const uint8_t* src, size_t len);

// Back to the state at program start (the stack's reset).
void strings_reset();

}  // namespace kiwa
