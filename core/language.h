// Message translation: the stack's console messages go through here before
// they are printed. Translations come from the language file that LANGUAGE
// names, keyed by the CRC of the exact English text.
#pragma once
#include <cstdint>
#include <cstdio>

namespace kiwa {

// One translation: the hash of the English text and a copy of the
// translation, owned by the table.
struct lang_entry {
  uint32_t key;
  char* text;
};

// The translations in use, sorted by key; count 0 means translation is off.
extern lang_entry* lang_table;
extern int lang_count;
// The line of the language file being read; it keeps its value after a
// load (0 before the first), and the loader's messages name it.
extern unsigned lang_line;

// The translation of an English message in the language chosen by LANGUAGE,
// or the text itself when there is none (null stays null). A translation
// whose printf conversions are not the English text's, in order, is never
// used: callers print translations as formats.
const char* lang_translate(const char* text);

// The LANGUAGE keyword: "xx,FILE", a two-letter language code, a comma and
// the language file.
int cfg_set_language(const char* value, int len);

// The loader's reporters: lang_fatal prints "line N: " (once a file was
// read), the message and the detail, and ends the program with status 1;
// lang_warn prints the message with " at line N" and reading goes on.
[[noreturn]] void lang_fatal(const char* message, const char* detail);
void lang_warn(const char* message);
// One byte into the string being read; the 500th byte and every one after
// it are not stored and each is warned about.
void lang_add_char(int c);

// How a language file's reading ended.
enum lang_load_status {
  LANG_LOADED,      // read to its end; its rows are the translations now
  LANG_GIVEN_UP,    // out of memory: the translations stay as they were
  LANG_MALFORMED,   // the error holds the reason; nothing was taken
};
struct lang_load_error {
  const char* message;
  char detail[4];
};
// Reads a language file for the language of the two-letter code (CRC table
// already built): the grammar, its rows, and on success the sorted table.
lang_load_status lang_load_stream(const char* code, FILE* file, lang_load_error* error);

// Back to the state at program start (the stack's reset).
void language_reset();

}  // namespace kiwa
