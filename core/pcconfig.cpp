/*
 * Reads keyword = value lines and stores each value, converted, where a keyword table points.
 * cfg_read_file finds and opens the file, cfg_parse_stream gathers a line through lex_byte, and
 * finish_line passes the pair to cfg_apply_pair, which expands an environment reference and looks
 * it up with parse_config_table; pairs the table does not know go to cfg_hook. cfg_inject_pair
 * joins at cfg_apply_pair with a pair from elsewhere, and cfg_set_include starts cfg_read_file
 * again from inside a conversion. The file position and the secret flag are globals, so nested
 * reads save and restore them.
 */
#include "core/pcconfig.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "core/errtext.h"
#include "core/fortify.h"
#include "core/language.h"
#include "core/misc.h"
#include "core/netaddr.h"
#include "core/strings.h"
#include "platform/dos.h"
#include "platform/dpmi.h"

namespace kiwa {

print_fn print_hook = std::printf;
int debug_level = 0;

// The main keyword table belongs to the start-up code, which hands it over.
const config_table_entry* cfg_main_table = nullptr;
// The table cfg_read_file applies, included files too. While it equals cfg_main_table, a file that
// cannot be opened is reported on the console.
const config_table_entry* cfg_table = nullptr;
uint32_t (*cfg_resolve_hook)(const char* text) = nullptr;
// Also marks the pass: with a null hook cfg_read_file reports pass 1 and cfg_set_include skips its
// files.
config_hook cfg_hook = cfg_unhandled_key;
const char* cfg_file_name = "KIWANO.CFG";
config_reader cfg_reader_hook = nullptr;
int no_config_file = 0;
const char* cfg_current_file = nullptr;
unsigned cfg_current_line = 0;

namespace {

constexpr int value_max = 80;      // keyword and value buffers of the lexer
constexpr int expand_size = 336;   // result of cfg_expand_env, NUL included
constexpr const char* masked = "********";

char expand_buf[expand_size];
bool line_end_seen;   // the current line's end has been read
int include_depth;
bool value_is_secret; // set while a secret key's value is converted
// Holds the callers' pointers, not copies, so a marked keyword must stay in memory. Comparison is
// exact and the lexer stores keywords in upper case, so they have to be marked in upper case.
const char* secret_keys[16];

// Where diagnostics point: saved and restored around nested reads.
struct file_position {
  const char* file;
  unsigned line;
  bool end_seen;
};

file_position save_position() { return {cfg_current_file, cfg_current_line, line_end_seen}; }
void restore_position(const file_position& p) {
  cfg_current_file = p.file;
  cfg_current_line = p.line;
  line_end_seen = p.end_seen;
}
void clear_position() { restore_position({nullptr, 0, false}); }


char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Values go through here before they are printed, so that a secret does not end up in a
// diagnostic. The flag covers callers that have no keyword at hand, such as cfg_parse_number.
const char* shown(const char* keyword, const char* value) {
  return (value_is_secret || (keyword && cfg_key_is_secret(keyword))) ? masked : value;
}

// A diagnostic of the reader: the position prefix, the text, and standard
// output flushed so it keeps its place among the program's own output.
[[gnu::format(printf, 1, 2)]] void diag(const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  // The count rises only when a line's end has been read. Inside the third line it is still 2 and
  // 3 is printed; once the end is seen it is 3 and is printed as it stands.
  if (cfg_current_file)
    (*print_hook)("%s (%u): %s", cfg_current_file,
                  line_end_seen ? cfg_current_line : cfg_current_line + 1, text);
  else
    (*print_hook)("CONFIG: %s", text);
  std::fflush(stdout);
}

// ---- lexer ----------------------------------------------------------------

constexpr int end_of_input = -1;

// Feeds the lexer with one byte of look-ahead. The end of input is -1 and may itself be given
// back, so an empty held needs a different value.
struct byte_source {
  FILE* stream;
  int bytes = 0;
  int held = -2;  // a byte read ahead and given back (-2: none)
  bool ended = false;

  int next() {
    if (held != -2) {
      const int c = held;
      held = -2;
      return c;
    }
    if (ended) return end_of_input;
    const int c = std::getc(stream);
    if (c == EOF || c == 0x1A) {  // ^Z ends DOS text wherever it stands
      // Remembered so that bytes after a ^Z are not read by a later call.
      ended = true;
      return end_of_input;
    }
    ++bytes;
    return c;
  }
  void give_back(int c) { held = c; }
};

enum class lex_state { keyword, value, comment };

// The line being gathered. Text past 80 characters is dropped without a message, and the NUL is
// kept up to date after each stored byte.
struct line_buffers {
  char keyword[value_max + 1];
  char value[value_max + 1];
  int key_len, value_len;
  lex_state state;
  bool in_quotes, skip_blanks, seen_equals;

  void reset() {
    keyword[0] = value[0] = '\0';
    key_len = value_len = 0;
    state = lex_state::keyword;
    in_quotes = seen_equals = false;
    // Drops blanks in front of the keyword, and again after '='; the first stored byte or an
    // opening quote ends that, so inner blanks survive.
    skip_blanks = true;
  }
  bool current_has_text() const { return (seen_equals ? value_len : key_len) > 0; }
  void store(char c) {
    if (state == lex_state::comment) return;
    skip_blanks = false;
    if (state == lex_state::keyword) {
      if (key_len < value_max) keyword[key_len++] = upper(c);
      keyword[key_len] = '\0';
    } else {
      if (value_len < value_max) value[value_len++] = c;
      value[value_len] = '\0';
    }
  }
};

void missing_termination_warning() {
  if (debug_level >= 0) diag("Missing line-termination could break old Kiwano programs.\n");
}

void finish_line(line_buffers& b, const config_table_entry* table) {
  str_trim_right(b.keyword);
  if (b.in_quotes && debug_level >= 0)
    diag("Missing right \" in quoted string: `%s'\n", shown(b.keyword, b.value));
  str_trim_right(b.value);
  // A line with just one of the two halves is dropped silently, as are empty and comment lines.
  // The message below is for a bare "=".
  if (b.keyword[0] && b.value[0])
    cfg_apply_pair(table, b.keyword, b.value);
  else if (!b.keyword[0] && !b.value[0] && b.seen_equals && debug_level >= 0)
    diag("Both keyword and value missing\n");
}

// One byte of a line; false at a line end (the end of input included).
bool lex_byte(line_buffers& b, byte_source& src, int c) {
  if (c == end_of_input) return false;
  if (c == '\n') return false;
  if (c == '\r') {
    // CR LF counts as one line end and a lone CR as one too. The byte after it belongs to the next
    // line, so it goes back; this holds for the end of input as well.
    const int n = src.next();
    if (n != '\n') src.give_back(n);
    return false;
  }
  // The first byte of a new line moves diagnostics on to that line.
  line_end_seen = false;
  if (c == ' ' || c == '\t') {
    if (!b.skip_blanks) b.store(char(c));
    return true;
  }
  if (c == '"') {
    // Quotes count only in a value; in a keyword or a comment they are dropped.
    if (b.state != lex_state::value) return true;
    const int n = src.next();
    // A doubled quote stores one quote and leaves the quoting state alone: "a""b" in the file
    // gives a"b.
    if (n == '"') {
      b.store('"');
      return true;
    }
    b.in_quotes = !b.in_quotes;
    // Blanks right after an opening quote are thus part of the value.
    b.skip_blanks = false;
    src.give_back(n);
    return true;
  }
  // Inside quotes both characters are ordinary text, so a value that contains '#' or ';' has to be
  // quoted.
  if ((c == '#' || c == ';') && !b.in_quotes) {
    b.state = lex_state::comment;
    return true;
  }
  if (c == '=') {
    if (b.state == lex_state::keyword && !b.in_quotes) {
      b.state = lex_state::value;
      b.skip_blanks = true;
      b.seen_equals = true;
    } else {
      // Further equals signs belong to the value: A=B=C gives keyword A and value B=C. In a
      // comment, store drops the byte.
      b.store('=');
    }
    return true;
  }
  if (c == 0) {
    if (b.current_has_text()) missing_termination_warning();
    return true;
  }
  b.store(char(c));
  return true;
}

// ---- conversions ------------------------------------------------------------

const char* type_name(config_arg_type t) {
  static const char* const names[] = {"ATOI   ", "ATOB   ", "ATOW   ", "ATOIP  ", "ATOX_B ",
                                      "ATOX_W ", "??",      "STRDUP ", "STRCPY ", "RESOLVE",
                                      "FUNC   "};
  return (t >= 0 && t <= ARG_FUNC) ? names[t] : "??";
}

// An address for ARG_RESOLVE: address text, or a host name while a resolver
// is there to ask.
uint32_t resolve_value(const char* value) {
  if (cfg_resolve_hook) return cfg_resolve_hook(value);
  return is_dotted_text(value) ? dotted_to_ip4(value) : 0;
}

void store_strdup(const char* keyword, const char* value, void* target) {
  // The target receives the address of a heap copy, since the value itself sits in a buffer that
  // is reused. If memory runs out the target keeps its earlier pointer.
  char* copy = fortify_strdup(value, "pcconfig", __LINE__);
  if (!copy) {
    con_puts(lang_translate("No memory for \""));
    con_puts(keyword);
    con_putsnl("\"");
    return;
  }
  std::memcpy(target, &copy, sizeof(copy));
}

void store_resolve(const char* keyword, const char* value, void* target) {
  uint32_t ip = resolve_value(value);
  if (ip == 0 && !is_dotted_text(value)) {
    con_puts(keyword);
    con_puts(lang_translate(": Cannot resolve \""));
    con_puts(shown(keyword, value));
    con_putsnl("\"");
    return;
  }
  std::memcpy(target, &ip, sizeof(ip));
}

// The row's type states what target points at, and nothing checks that the two agree; a wrong size
// in a table overwrites neighbouring data.
void convert(const config_table_entry& row, const char* section, const char* full,
             const char* keyword, const char* value) {
  switch (row.type) {
    case ARG_ATOI:    cfg_parse_number(0, value, row.target, 4); break;
    case ARG_ATOB:    cfg_parse_number(0, value, row.target, 1); break;
    case ARG_ATOW:    cfg_parse_number(0, value, row.target, 2); break;
    case ARG_ATOX_B:  cfg_parse_number(1, value, row.target, 1); break;
    case ARG_ATOX_W:  cfg_parse_number(1, value, row.target, 2); break;
    case ARG_HEX32:   cfg_parse_number(1, value, row.target, 4); break;
    case ARG_ATOIP: {
      const uint32_t ip = dotted_to_ip4(value);
      std::memcpy(row.target, &ip, sizeof(ip));
      break;
    }
    case ARG_STRDUP:  store_strdup(full, value, row.target); break;
    // The target needs 80 bytes. A longer value, possible after expansion, is cut to fit.
    case ARG_STRCPY:  str_copy_bounded(static_cast<char*>(row.target), value, value_max); break;
    case ARG_RESOLVE: store_resolve(full, value, row.target); break;
    case ARG_FUNC:
      // Here target is a function, not storage. It may be cfg_set_include and read a whole file
      // before it returns; its result is not used.
      reinterpret_cast<config_func>(row.target)(value, int(std::strlen(value)));
      break;
    default:
      std::fprintf(stderr, "Something wrong in parse_config_table().\nSection %s; `%s' = `%s'\n",
                   section ? section : "(null)", keyword, shown(full, value));
      std::exit(255);
  }
}

// Scans of the number forms, as the C library's "%ld" / "0x%lx" / "x%lx".
bool scan_decimal(const char* text, long* v) { return std::sscanf(text, "%ld", v) == 1; }
bool scan_hex(const char* text, long* v) {
  unsigned long u;
  // The prefix is required, so "0x1F" and "x1F" give 31 while a plain "20" is left to the decimal
  // scan.
  if (std::sscanf(text, "0x%lx", &u) != 1 && std::sscanf(text, "x%lx", &u) != 1) return false;
  *v = long(u);
  return true;
}

}  // namespace

// The parameter is unsigned, so messages guarded by debug_level >= 0 stay on whatever level is
// passed here.
void set_debug_level(uint16_t level) { debug_level = level; }

// Marking a keyword twice takes one slot. The result is 0 when all 16 slots are taken, and the
// value of that keyword is then printed in clear.
int cfg_mark_secret(const char* keyword) {
  for (const char*& slot : secret_keys) {
    if (slot && std::strcmp(slot, keyword) == 0) return 1;
    if (!slot) {
      slot = keyword;
      return 1;
    }
  }
  return 0;
}

int cfg_key_is_secret(const char* keyword) {
  for (const char* slot : secret_keys)
    if (slot && std::strcmp(slot, keyword) == 0) return 1;
  return 0;
}

const char* program_path() {
  const char* p = program_invocation_name;
  return (p && *p) ? p : nullptr;
}

void warn_not_found(const char* name) { std::fprintf(stderr, "Warning: `%s' not found\n", name); }

// Builds the path in buf from the first directory that applies: the one in the environment, the
// current one if the file is there, or the program's own. With C:\NET in the environment the
// result is c:\net\kiwano.cfg. A return of 1 means a path was built, not that the file exists.
int cfg_find_file(char* buf, int size) {
  if (!buf || size <= 0) return 0;
  const size_t room = size_t(size);
  buf[0] = '\0';
  const char* env = std::getenv("KIWANO.CFG");
  if (!env || !*env) env = std::getenv("KIWANO_CFG");
  if (env && *env) {
    // A directory named by the environment; whether the file is there is the
    // reader's business.
    str_copy_bounded(buf, env, room > 3 ? room - 2 : 1);
    // The copy above stopped two bytes short of the buffer's size, which leaves room for the
    // backslash appended here.
    const size_t len = std::strlen(buf);
    if (len == 0 || (buf[len - 1] != '\\' && buf[len - 1] != '/')) std::strcat(buf, "\\");
  } else if (emu::dos_exists(cfg_file_name)) {
    str_copy_bounded(buf, ".\\", room);
  } else {
    emu::dpmi_regs r{};
    r.h.ah = 0x30;
    emu::dpmi_int(0x21, &r);
    // INT 21h AH=30h returns the major version in AL. Below 3 buf stays empty and the bare file
    // name is used.
    if (r.h.al >= 3) {
      const char* prog = program_path();
      if (!prog) return 0;
      str_copy_bounded(buf, prog, room);
      str_replace_char('/', '\\', buf);
      char* start = buf;
      // Searching after the drive letter means a path like C:PROG.EXE is cut to "C:" and keeps its
      // drive.
      if (((buf[0] >= 'A' && buf[0] <= 'Z') || (buf[0] >= 'a' && buf[0] <= 'z')) && buf[1] == ':')
        start = buf + 2;
      char* last = std::strrchr(start, '\\');
      *(last ? last + 1 : start) = '\0';
    }
  }
  const size_t dir_len = std::strlen(buf);
  // No path to the file fits: the caller reports the file as not found,
  // not whatever an earlier call left in errno.
  if (dir_len + 1 >= room) {
    set_stack_errno(E_NOENT);
    return 0;
  }
  str_copy_bounded(buf + dir_len, cfg_file_name, room - dir_len);
  for (char* p = buf; *p; ++p) *p = lower(*p);
  return 1;
}

// Returns the number of bytes read, or 0 when no file was opened. A null path asks for the main
// configuration: cfg_reader_hook supplies it if no_config_file is set, otherwise cfg_find_file
// looks for it.
int cfg_read_file(const char* path) {
  const int pass = cfg_hook ? 2 : 1;
  char name[256];
  name[0] = '\0';
  FILE* f = nullptr;
  if (!path) {
    if (no_config_file) {
      const file_position saved = save_position();
      clear_position();
      const int rc = cfg_reader_hook ? cfg_reader_hook(pass, cfg_table) : 0;
      restore_position(saved);
      return rc;
    }
    // A failed search can leave a directory in name; emptying it makes the message below fall back
    // to cfg_file_name.
    if (cfg_find_file(name, sizeof(name))) f = emu::dos_fopen(name, "rb");
    else name[0] = '\0';
  } else {
    str_copy_bounded(name, path, sizeof(name));
    if (emu::dos_exists(name)) f = emu::dos_fopen(name, "rb");
  }
  if (!f) {
    if (cfg_table == cfg_main_table) {
      con_puts(name[0] ? name : cfg_file_name);
      con_putsnl(lang_translate(" not found"));
    }
    return 0;
  }
  const file_position saved = save_position();
  // Points at a local array, so the position must be restored before this function returns or
  // later diagnostics would read a dead buffer.
  cfg_current_file = name;
  cfg_current_line = 0;
  line_end_seen = false;
  if (debug_level > 1) {
    (*print_hook)("Parsing `%s' (pass %d)\n", name, pass);
    std::fflush(stdout);
  }
  const int bytes = cfg_parse_stream(f, cfg_table);
  std::fclose(f);
  restore_position(saved);
  return bytes;
}

// Reads to the end of input and returns the byte count; closing the stream is left to the caller.
// The loop holds one line at a time, and its buffers are reused once finish_line has returned.
int cfg_parse_stream(FILE* stream, const config_table_entry* table) {
  byte_source src{stream};
  line_buffers b;
  for (;;) {
    b.reset();
    int c;
    do c = src.next();
    while (lex_byte(b, src, c));
    // A last line without a line end is still applied, after a warning if it holds text.
    if (c == end_of_input) {
      if (b.current_has_text()) missing_termination_warning();
      finish_line(b, table);
      return src.bytes;
    }
    // Counted before the pair is applied, so messages from the conversion carry the number of the
    // line just read.
    ++cfg_current_line;
    line_end_seen = true;
    finish_line(b, table);
  }
}

// Tries the table first and hands the pair to cfg_hook only if no row matches. Emptiness is tested
// before expansion, so a value that consists of a reference to an unset variable goes on as an
// empty text.
void cfg_apply_pair(const config_table_entry* table, const char* keyword, const char* value) {
  STACK_ASSERT(keyword != NULL);
  STACK_ASSERT(value != NULL);
  if (!*keyword) {
    if (debug_level > 0) diag("empty keyword\n");
    return;
  }
  if (!*value) {
    if (debug_level > 0) diag("keyword `%s' with no value\n", keyword);
    return;
  }
  // The expansion lives in one static buffer that a nested read (INCLUDE)
  // overwrites; the pair keeps its own copy.
  char expanded[expand_size];
  str_copy_bounded(expanded, cfg_expand_env(value), sizeof(expanded));
  if (!parse_config_table(table, nullptr, keyword, expanded) && cfg_hook)
    cfg_hook(keyword, expanded);
}

// The first row whose name, with section in front, equals keyword is used: section "A." and row
// "B" match "A.B". The result tells whether a row matched, not whether its conversion worked, so a
// bad value does not reach cfg_hook.
int parse_config_table(const config_table_entry* table, const char* section,
                       const char* keyword, const char* value) {
  if (!table || !table->keyword) return 0;
  const size_t section_len = section ? std::strlen(section) : 0;
  for (const config_table_entry* row = table; row->keyword; ++row) {
    char full[value_max];
    const size_t key_len = std::strlen(row->keyword);
    // A name that does not fit in full with its NUL cannot be compared, so the row is passed over.
    if (section_len + key_len > sizeof(full) - 1) continue;
    if (section) std::memcpy(full, section, section_len);
    std::memcpy(full + section_len, row->keyword, key_len + 1);
    if (std::strcmp(full, keyword) != 0) continue;

    // A row without a target still counts as a match, which keeps a known but unused keyword away
    // from cfg_hook.
    if (!row->target) {
      if (debug_level > 1) diag("No storage for \"%s\", type %d\n", full, int(row->type));
      return 1;
    }
    const bool outer_secret = value_is_secret;  // a nested read (INCLUDE) has its own
    value_is_secret = cfg_key_is_secret(full);
    convert(*row, section, full, keyword, value);
    if (debug_level > 2) {
      (*print_hook)("ARG_%s, matched `%s' = `%s'\n", type_name(row->type), full,
                    shown(full, value));
      std::fflush(stdout);
    }
    value_is_secret = outer_secret;
    return 1;
  }
  return 0;
}

// Stores a number of 1, 2 or 4 bytes. With hex set the prefixed form is tried first and decimal
// second; if neither matches, the result is 0 and the target keeps its value.
int cfg_parse_number(int hex, const char* text, void* target, int size) {
  long v = 0;
  const bool from_hex = hex && scan_hex(text, &v);
  if (!from_hex && !scan_decimal(text, &v)) {
    if (debug_level >= 0)
      diag("failed to match `%s' as %sdecimal.\n", shown(nullptr, text), hex ? "hex or " : "");
    return 0;
  }
  if (debug_level > 3) {
    if (value_is_secret) diag("got value %s from `%s'\n", masked, masked);
    else diag("got value %ld/%#lx from `%s'\n", v, static_cast<unsigned long>(v), text);
  }
  if (size == 1 || size == 2) {
    const unsigned long max = size == 1 ? 0xFFul : 0xFFFFul;
    // As unsigned, a negative number becomes huge, so one comparison catches both ends of the
    // range. For one byte "300" is stored as 255 and "-5" as 0, each with a message.
    unsigned long u = static_cast<unsigned long>(v);
    if (u > max) {
      if (debug_level >= 0) {
        if (value_is_secret) diag("Value %s exceedes range [%d - %lu]\n", masked, 0, max);
        else diag("Value %ld exceedes range [%d - %lu]\n", v, 0, max);
      }
      // A negative decimal is below the range, not above it.
      u = (!from_hex && v < 0) ? 0 : max;
    }
    if (size == 1) {
      const uint8_t b = uint8_t(u);
      std::memcpy(target, &b, 1);
    } else {
      const uint16_t w = uint16_t(u);
      std::memcpy(target, &w, 2);
    }
  } else {
    // Four-byte targets get the low 32 bits without a range test, so 0xFFFFFFFF keeps its bit
    // pattern.
    const int32_t d = int32_t(v);
    std::memcpy(target, &d, 4);
  }
  return 1;
}

// Replaces the first $(NAME) and no further ones: with TEMP set to C:\T, $(TEMP)\LOG gives
// C:\T\LOG. Without a complete reference the argument itself comes back, otherwise the static
// buffer, so the result has to be copied before the next call.
const char* cfg_expand_env(const char* value) {
  const char* ref = std::strstr(value, "$(");
  if (!ref || std::strlen(ref) < 4) return value;
  // Starts one past the first name character, so a reference needs at least one character between
  // the brackets.
  const char* close = std::strchr(ref + 3, ')');
  if (!close) return value;

  char name[30];
  size_t name_len = size_t(close - (ref + 2));
  // Names are cut to 29 characters and looked up in upper case; an unset variable expands to
  // nothing.
  if (name_len > sizeof(name) - 1) name_len = sizeof(name) - 1;
  for (size_t i = 0; i < name_len; ++i) name[i] = upper(ref[2 + i]);
  name[name_len] = '\0';
  const char* env = std::getenv(name);
  if (!env) env = "";

  // before + variable + after, each cut so the whole never exceeds the buffer.
  size_t room = sizeof(expand_buf) - 1;
  auto append = [&](char* dst, const char* src, size_t n) {
    if (n > room) n = room;
    std::memcpy(dst, src, n);
    room -= n;
    return dst + n;
  };
  char* p = append(expand_buf, value, size_t(ref - value));
  p = append(p, env, std::strlen(env));
  p = append(p, close + 1, std::strlen(close + 1));
  *p = '\0';
  return expand_buf;
}

// Brings a pair from outside a file into the form the lexer produces: trimmed, at most 80
// characters, keyword in upper case. The value does not pass lex_byte, so its handling of quotes
// and comment signs does not apply.
void cfg_inject_pair(const config_table_entry* table, const char* keyword, const char* value) {
  if (!keyword) {
    if (debug_level > 0) diag("NULL keyword\n");
    return;
  }
  char key[value_max + 1];
  const size_t key_len = str_copy_trimmed(key, keyword, value_max);
  key[key_len] = '\0';
  for (char* p = key; *p; ++p) *p = upper(*p);
  if (!value) {
    if (debug_level > 0) diag("keyword `%s' with NULL value\n", key);
    return;
  }
  char val[value_max + 1];
  const size_t val_len = str_copy_trimmed(val, value, value_max);
  val[val_len] = '\0';
  const file_position saved = save_position();
  // The pair belongs to no file, so messages get the CONFIG prefix, not the position of a read
  // that may be in progress.
  clear_position();
  cfg_apply_pair(table, key, val);
  restore_position(saved);
}

// Returns the reader it replaces, so a caller can put it back.
config_reader set_config_reader(config_reader reader) {
  const config_reader old = cfg_reader_hook;
  cfg_reader_hook = reader;
  return old;
}

// Handles an include value and returns the bytes read, or 0 if the file was skipped. A leading '?'
// makes the file optional, which silences the message when it is missing; a lone '?' is taken as a
// file name.
int cfg_set_include(const char* value, int len) {
  (void)len;
  bool optional = false;
  if (value[0] == '?' && value[1]) {
    optional = true;
    ++value;
  }
  char name[256];
  str_copy_bounded(name, value, sizeof(name));
  // On pass 1 includes are passed over, so their contents are applied only while a hook is set.
  if (!cfg_hook) {
    if (debug_level > 1) diag("Skipping include file `%s'\n", name);
    return 0;
  }
  if (!emu::dos_exists(name)) {
    if (!optional) {
      con_puts(lang_translate("\nUnable to open \""));
      con_puts(name);
      con_putsnl("\"");
    }
    return 0;
  }
  // A file that includes itself, directly or round about, would recurse
  // until the stack runs out.
  if (include_depth >= cfg_max_include_depth) {
    if (debug_level >= 0)
      diag("Include files nested deeper than %d; `%s' skipped\n", cfg_max_include_depth, name);
    return 0;
  }
  const file_position saved = save_position();
  // Raised only around the read, so files included one after another do not add up; the limit is
  // on nesting.
  ++include_depth;
  const int rc = cfg_read_file(name);
  --include_depth;
  restore_position(saved);
  return rc;
}

// The default hook: unknown keywords are dropped, and show up only from debug level 2, with secret
// values masked.
int cfg_unhandled_key(const char* keyword, const char* value) {
  if (debug_level > 1) diag("unhandled key/value: \"%s = %s\"\n", keyword, shown(keyword, value));
  return 0;
}

// Puts back the initial values given at the definitions above. The secret marks go too, so
// keywords must be marked again before the next read.
void pcconfig_reset() {
  print_hook = std::printf;
  debug_level = 0;
  cfg_main_table = cfg_table = nullptr;
  cfg_resolve_hook = nullptr;
  cfg_hook = cfg_unhandled_key;
  cfg_file_name = "KIWANO.CFG";
  cfg_reader_hook = nullptr;
  no_config_file = 0;
  clear_position();
  include_depth = 0;
  value_is_secret = false;
  for (const char*& k : secret_keys) k = nullptr;
  expand_buf[0] = '\0';
}

}  // namespace kiwa
