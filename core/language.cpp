// Message translation and the language-file reader.
//
// A language file lists each English message as a quoted string, followed by
// its translations, each behind its language's prefix ("de:", "no:", "sv:").
// Only the translations of the selected language are kept, keyed by the CRC
// of the English text, so the file and the code share no message numbers.
#include "core/language.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/crc.h"
#include "core/fortify.h"
#include "core/misc.h"
#include "core/strings.h"

namespace kiwa {

lang_entry* lang_table = nullptr;
int lang_count = 0;
unsigned lang_line = 0;

namespace {

constexpr int string_size = 500;

enum class prefix_kind { none, selected, other };

// What a LANGUAGE setting is reading: the selected prefix, the string being
// built and the rows found so far.
struct load_state {
  char prefix[4];
  uint32_t key;
  char buf[string_size];
  int pos;
  bool skipping;            // a string of another language: nothing is stored
  prefix_kind next;         // what the next finished string is
  bool continuation;        // the next string met extends this one
  lang_entry* rows;
  int row_count, row_room;
};
const load_state load_start = {{'e', 'n', 0, 0}, 0, {}, 0, false, prefix_kind::none, false,
                               nullptr, 0, 0};
load_state ls = load_start;

void free_rows(lang_entry* rows, int count) {
  if (!rows) return;
  for (int i = 0; i < count; ++i) KIWA_FREE(rows[i].text);
  KIWA_FREE(rows);
}

// --- Translation ------------------------------------------------------------

// The arguments a printf conversion takes: '*' width and precision, the
// length modifier, the conversion and an argument position. Flags and
// digits of width and precision take none, so a translation may change them.
struct conversion {
  char star_width, star_precision;
  char length[2];
  char letter;
  int position;
};

// The next conversion at or after p ("%%" takes no argument); false at the
// end of the text.
bool next_conversion(const char*& p, conversion& c) {
  for (;;) {
    while (*p && *p != '%') ++p;
    if (!*p) return false;
    ++p;
    if (*p == '%') { ++p; continue; }
    break;
  }
  c = conversion{};
  auto digits = [&p]() {
    int n = 0;
    while (*p >= '0' && *p <= '9') { n = n < 10000 ? n * 10 + (*p - '0') : n; ++p; }
    return n;
  };
  const char* start = p;
  const int n = digits();
  if (*p == '$' && p != start) { c.position = n; ++p; } else { p = start; }
  while (*p && std::strchr("-+ #0'", *p)) ++p;
  if (*p == '*') {
    c.star_width = 1;
    ++p;
    start = p;
    digits();
    if (*p == '$') ++p; else p = start;
  } else {
    digits();
  }
  if (*p == '.') {
    ++p;
    if (*p == '*') { c.star_precision = 1; ++p; } else { digits(); }
  }
  for (int i = 0; i < 2 && *p && std::strchr("hlLqjzt", *p); ++i) c.length[i] = *p++;
  c.letter = *p;
  if (*p) ++p;
  return true;
}

bool same_conversions(const char* english, const char* translation) {
  for (;;) {
    conversion a, b;
    const bool more_a = next_conversion(english, a);
    const bool more_b = next_conversion(translation, b);
    if (more_a != more_b) return false;
    if (!more_a) return true;
    if (std::memcmp(&a, &b, sizeof a) != 0) return false;
  }
}

// The rows whose key is `key` start at the first row not below it.
int first_row_at(uint32_t key) {
  int lo = 0, hi = lang_count;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (lang_table[mid].key < key) lo = mid + 1; else hi = mid;
  }
  return lo;
}

int compare_rows(const void* a, const void* b) {
  const uint32_t x = static_cast<const lang_entry*>(a)->key;
  const uint32_t y = static_cast<const lang_entry*>(b)->key;
  return x < y ? -1 : x > y ? 1 : 0;
}

// --- The file's grammar -----------------------------------------------------

// The file read byte by byte, with the few bytes of look-ahead that a prefix
// and a numeric escape need.
struct reader {
  FILE* file;
  int back[4];
  int backs = 0;
  int next() { return backs ? back[--backs] : std::getc(file); }
  void put_back(int c) {
    if (c != EOF && backs < 4) back[backs++] = c;
  }
};

enum class step { ok, given_up, malformed };

struct load_run {
  reader in;
  lang_load_error* error;

  step fail(const char* message, const char* detail = "") {
    error->message = message;
    str_copy_bounded(error->detail, detail, sizeof error->detail);
    return step::malformed;
  }

  step unknown_prefix(const char* text) { return fail("unknown language prefix: ", text); }

  static bool is_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

  // A prefix is "de:", "no:" or "sv:"; another two letters and a colon are
  // named whole in the error, anything else by its first byte.
  step prefix(int c) {
    const int c2 = in.next();
    const int c3 = in.next();
    if (!is_letter(c) || !is_letter(c2) || c3 != ':') {
      in.put_back(c3);
      in.put_back(c2);
      const char text[2] = {char(c), 0};
      return unknown_prefix(text);
    }
    const char text[4] = {char(c), char(c2), ':', 0};
    if (std::strcmp(text, "de:") && std::strcmp(text, "no:") && std::strcmp(text, "sv:"))
      return unknown_prefix(text);
    ls.next = std::strcmp(text, ls.prefix) == 0 ? prefix_kind::selected : prefix_kind::other;
    return step::ok;
  }

  // A comment runs to its line end, which it must have.
  step comment(int c) {
    for (;;) {
      const int d = in.next();
      if (d == EOF) {
        const char text[2] = {char(c), 0};
        return unknown_prefix(text);
      }
      if (d == '\n') { ++lang_line; return step::ok; }
    }
  }

  static int digit_value(int c) { return c - '0'; }
  static bool is_octal(int c) { return c >= '0' && c <= '7'; }
  static bool is_decimal(int c) { return c >= '0' && c <= '9'; }

  // \ddd and \0ooo: the longer form wins, the octal one on a tie.
  step numeric_escape(int c) {
    int ahead[3];
    int n = 0;
    while (n < 3) {
      const int d = in.next();
      if (!is_decimal(d)) { in.put_back(d); break; }
      ahead[n++] = d;
    }
    int octal_digits = 0;
    if (c == '0')
      while (octal_digits < n && is_octal(ahead[octal_digits])) ++octal_digits;
    const int decimal_len = n + 1 < 3 ? n + 1 : 3;
    int used;
    if (octal_digits >= 1 && octal_digits + 1 >= decimal_len) {
      int v = 0;
      for (int i = 0; i < octal_digits; ++i) v = v * 8 + digit_value(ahead[i]);
      lang_add_char(v & 0xFF);
      used = octal_digits;
    } else {
      int v = digit_value(c);
      for (int i = 0; i + 1 < decimal_len; ++i) v = v * 10 + digit_value(ahead[i]);
      if (v > 255) return fail("Illegal decimal");
      lang_add_char(v);
      used = decimal_len - 1;
    }
    for (int i = n; i-- > used;) in.put_back(ahead[i]);
    return step::ok;
  }

  static int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  step hex_escape() {
    int v = -1;
    for (int i = 0; i < 2; ++i) {
      const int d = in.next();
      const int h = hex_value(d);
      if (h < 0) { in.put_back(d); break; }
      v = (v < 0 ? 0 : v * 16) + h;
    }
    if (v < 0) return fail("Unknown ESC code: ", "\\x");
    lang_add_char(v);
    return step::ok;
  }

  step escape() {
    static const struct { char code, byte; } simple[] = {
        {'a', 7}, {'b', 8}, {'t', 9}, {'n', 10}, {'f', 12}, {'r', 13}, {'e', 27},
        {'"', 34}, {'\\', 92},
    };
    const int c = in.next();
    if (c == EOF) return fail("Unexpected end-of-file");
    if (c == '\n') return fail("unterminated line");
    for (const auto& s : simple)
      if (c == s.code) { lang_add_char(s.byte); return step::ok; }
    if (c == 'x') return hex_escape();
    if (is_decimal(c)) return numeric_escape(c);
    const char text[3] = {'\\', char(c), 0};
    return fail("Unknown ESC code: ", text);
  }

  // The string after its opening quote, up to the closing one on the same
  // line. A continued string goes on where the last one stopped.
  step string() {
    if (!ls.continuation) {
      ls.pos = 0;
      ls.buf[0] = 0;
      ls.skipping = ls.next == prefix_kind::other;
    }
    ls.continuation = false;
    for (;;) {
      const int c = in.next();
      if (c == EOF) return fail("Unexpected end-of-file");
      if (c == '"') return step::ok;
      if (c == '\n') return fail("unterminated line");
      if (c == '\r') {
        const int d = in.next();
        if (d == '\n') return fail("unterminated line");
        in.put_back(d);
      }
      if (c == '\\') {
        const step s = escape();
        if (s != step::ok) return s;
        continue;
      }
      lang_add_char(c);
    }
  }

  step add_row(char* copy) {
    if (ls.row_count == ls.row_room) {
      const int room = ls.row_room ? 2 * ls.row_room : 64;
      void* grown =
          room > 0x100000 ? nullptr : KIWA_REALLOC(ls.rows, size_t(room) * sizeof(lang_entry));
      if (!grown) {
        KIWA_FREE(copy);
        return step::given_up;
      }
      ls.rows = static_cast<lang_entry*>(grown);
      ls.row_room = room;
    }
    ls.rows[ls.row_count++] = lang_entry{ls.key, copy};
    return step::ok;
  }

  // The line end after a string ends its entry: an English text becomes the
  // key, a translation of the selected language a row under it.
  step finish_entry() {
    const prefix_kind kind = ls.next;
    ls.next = prefix_kind::none;
    ls.skipping = false;
    if (kind == prefix_kind::none) {
      ls.key = crc_string_hash(ls.buf, std::strlen(ls.buf));
    } else if (kind == prefix_kind::selected) {
      char* copy = KIWA_STRDUP(ls.buf);
      if (!copy) return step::given_up;
      return add_row(copy);
    }
    return step::ok;
  }

  // After the closing quote the line is ignored up to its end, but for "\\",
  // which continues the string with the next one.
  step rest_of_line() {
    bool continued = false;
    for (;;) {
      const int c = in.next();
      if (c == EOF) return fail("Unexpected end-of-string");
      if (c == '\n') {
        ++lang_line;
        if (continued) {
          ls.continuation = true;
          return step::ok;
        }
        return finish_entry();
      }
      if (c == '\\') {
        const int d = in.next();
        if (d == '\\') continued = true; else in.put_back(d);
      }
    }
  }

  step run() {
    for (;;) {
      const int c = in.next();
      if (c == EOF) return std::ferror(in.file) ? fail("Read error in language file") : step::ok;
      step s = step::ok;
      if (c == ' ' || c == '\t') continue;
      if (c == '\n') {
        ++lang_line;
        continue;
      }
      if (c == '\r') {
        const int d = in.next();
        if (d == '\n') { ++lang_line; continue; }
        in.put_back(d);
        return unknown_prefix("\r");
      }
      if (c == '#' || c == ';') {
        s = comment(c);
      } else if (c == '"') {
        s = string();
        if (s == step::ok) s = rest_of_line();
      } else {
        s = prefix(c);
      }
      if (s != step::ok) return s;
    }
  }
};

void replace_table(lang_entry* rows, int count) {
  free_rows(lang_table, lang_count);
  lang_table = rows;
  lang_count = count;
}

void print_line_number(const char* before) {
  char number[16];
  std::snprintf(number, sizeof number, "%u", lang_line);
  con_puts(before);
  con_puts(number);
}

void forget_rows() {
  ls.rows = nullptr;
  ls.row_count = ls.row_room = 0;
}

}  // namespace

const char* lang_translate(const char* text) {
  if (lang_count == 0 || !text || !*text) return text;
  const uint32_t key = crc_string_hash(text, std::strlen(text));
  for (int i = first_row_at(key); i < lang_count && lang_table[i].key == key; ++i) {
    const char* t = lang_table[i].text;
    if (t && *t && same_conversions(text, t)) return t;
  }
  return text;
}

void lang_fatal(const char* message, const char* detail) {
  con_puts("\n");
  if (lang_line) {
    print_line_number("line ");
    con_puts(": ");
  }
  con_puts(message);
  if (detail) con_puts(detail);
  con_puts("\n");
  std::exit(1);
}

void lang_warn(const char* message) {
  con_puts(message);
  print_line_number(" at line ");
  con_putsnl("");
}

void lang_add_char(int c) {
  if (ls.skipping) return;
  if (ls.pos >= string_size - 1) {
    lang_warn("string too large");
    return;
  }
  ls.buf[ls.pos++] = char(c);
  ls.buf[ls.pos] = 0;
}

lang_load_status lang_load_stream(const char* code, FILE* file, lang_load_error* error) {
  ls = load_start;
  lang_line = 1;
  ls.prefix[0] = char(code[0] | 0x20);
  ls.prefix[1] = char(code[1] | 0x20);
  ls.prefix[2] = ':';
  load_run run{{file, {}, 0}, error};
  const step s = run.run();
  if (s != step::ok) {
    free_rows(ls.rows, ls.row_count);
    forget_rows();
    if (s == step::malformed) return LANG_MALFORMED;
    con_putsnl("Language file too big!");
    return LANG_GIVEN_UP;
  }
  lang_entry* table = nullptr;
  if (ls.row_count > 0) {
    table = static_cast<lang_entry*>(KIWA_MALLOC(size_t(ls.row_count) * sizeof(lang_entry)));
    if (!table) {
      con_putsnl("Could not sort LANGUAGE entries");
      free_rows(ls.rows, ls.row_count);
      forget_rows();
      replace_table(nullptr, 0);
      return LANG_LOADED;
    }
    std::memcpy(table, ls.rows, size_t(ls.row_count) * sizeof(lang_entry));
    std::qsort(table, size_t(ls.row_count), sizeof(lang_entry), compare_rows);
    KIWA_FREE(ls.rows);
  }
  replace_table(table, ls.row_count);
  forget_rows();
  return LANG_LOADED;
}

int cfg_set_language(const char* value, int len) {
  if (!value) return 0;
  const void* comma = std::memchr(value, ',', size_t(len));
  if (!comma || static_cast<const char*>(comma) - value != 2)
    lang_fatal("Illegal LANGUAGE syntax", nullptr);
  lang_line = 1;
  if (strncasecmp(value, "en", 2) == 0) return 1;
  if (!crc_table_init()) {
    con_putsnl("CRC init failed");
    return 0;
  }
  const char* name = value + 3;
  FILE* file = stack_fopen(name, "rb");
  if (!file) {
    con_puts("Cannot open language file ");
    con_putsnl(name);
    return 0;
  }
  lang_load_error error{};
  const lang_load_status status = lang_load_stream(value, file, &error);
  std::fclose(file);
  if (status == LANG_MALFORMED) lang_fatal(error.message, error.detail);
  return status == LANG_LOADED;
}

void language_reset() {
  lang_table = nullptr;
  lang_count = 0;
  lang_line = 0;
  reset_record(ls, load_start);
}

}  // namespace kiwa
