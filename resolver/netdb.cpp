/*
 * Reads text tables line by line from a FILE that stays open between calls, and cuts each line
 * into fields inside the caller's own buffer, so the fields live only as long as that buffer. A
 * load runs from netdb_load_begin, which keeps a copy of the name and opens the file, to
 * netdb_load_end, which rewinds the same handle for the enumeration that follows. Closing keeps
 * the name so that netdb_set can open the file again; netdb_forget drops both.
 */
#include "resolver/netdb.h"

#include <cstring>

#include "core/fortify.h"
#include "core/language.h"
#include "core/strings.h"

namespace kiwa {

int h_errno;

int* h_errno_addr() { return &h_errno; }

const char* hstrerror(int code) {
  static const char* const texts[] = {
      "Error 0", "Unknown host", "Host name lookup failure", "Unknown server error",
      "No address associated with name",
  };
  if (code < 0) return "Resolver internal error";
  if (code >= int(sizeof texts / sizeof texts[0])) return "Unknown resolver error";
  return texts[code];
}

void herror(const char* prefix) {
  if (prefix && *prefix) std::fprintf(stderr, "%s :", prefix);
  std::fprintf(stderr, "%s\n", hstrerror(h_errno));
}

bool netdb_is_port_number(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

uint16_t netdb_port_value(const char* s) {
  uint16_t v = 0;
  // Cutting to 16 bits at each step ends the same as one cut at the end: "65537" reaches 6553,
  // then 65530 + 7 leaves 1.
  for (; *s; ++s) v = uint16_t(v * 10 + (*s - '0'));
  return v;
}

bool netdb_read_line(FILE* f, netdb_line line) {
  size_t n = 0;
  int c = getc(f);
  // Only an end of file before the first character counts as the end; a last line without a line
  // end is still handed out.
  if (c == EOF) return false;
  for (; c != EOF && c != '\n'; c = getc(f))
    if (n < size_t(NETDB_LINE_MAX)) line[n++] = char(c);
  // The files are read as they lie on disk: a DOS line end leaves its CR.
  if (n > 0 && line[n - 1] == '\r') --n;
  line[n] = '\0';
  return true;
}

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

char* netdb_line_text(char* line) {
  while (is_blank(*line)) ++line;
  if (*line == '\0' || netdb_is_comment(line)) return nullptr;
  return line;
}

char* netdb_next_field(char** p) {
  char* s = *p;
  while (is_blank(*s)) ++s;
  if (*s == '\0') {
    *p = s;
    return nullptr;
  }
  char* e = s;
  while (*e && !is_blank(*e)) ++e;
  // Step over the new zero only when a blank ended the field; at the line's end the pointer stays
  // on the terminator, so the next call returns null.
  if (*e) *e++ = '\0';
  *p = e;
  return s;
}

char* netdb_copy(const char* text, size_t max) {
  size_t n = std::strlen(text);
  if (n > max) n = max;
  char* copy = static_cast<char*>(KIWA_MALLOC(n + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

int netdb_stack_ready() { return stack_ready_hook && stack_ready_hook() ? 1 : 0; }

void netdb_set(netdb_file& f, int stayopen) {
  f.close_after = stayopen == 0;
  if (!netdb_stack_ready() || !f.name) return;
  if (f.file)
    rewind(f.file);
  else
    f.file = stack_fopen(f.name, "rt");
}

int netdb_close(netdb_file& f) {
  if (!f.file) return 0;
  int rc = std::fclose(f.file);
  f.file = nullptr;
  return rc;
}

void netdb_free(char*& text) {
  if (text) KIWA_FREE(text);
  text = nullptr;
}

void netdb_forget(netdb_file& f) {
  netdb_free(f.name);
  netdb_close(f);
  f.close_after = 1;
}

bool netdb_load_begin(netdb_file& f, const char* name) {
  if (!name || !*name) return false;
  if (f.name) {
    netdb_free(f.name);
    netdb_close(f);
  }
  f.name = KIWA_STRDUP(name);
  if (!f.name) return false;
  // A non-zero stayopen clears close_after; with it set, netdb_next would run the kind's end call
  // after the first line of the load.
  netdb_set(f, 1);
  return f.file != nullptr;
}

void netdb_load_end(netdb_file& f, exit_fn end, const char* end_name, int order) {
  if (f.file) rewind(f.file);
  rundown_add(end, end_name, order, KIWA_SOURCE, __LINE__);
}

void netdb_too_big(const netdb_file& f) {
  con_puts(f.name);
  con_putsnl(lang_translate(" too big!"));
}

void netdb_reload(const netdb_file& f, int (*load)(const char* name, int len)) {
  if (!f.name) return;
  // The copy is needed because netdb_load_begin frees f.name before it duplicates the name it was
  // given.
  char* copy = KIWA_STRDUP(f.name);
  if (!copy) return;
  load(copy, int(std::strlen(copy)));
  KIWA_FREE(copy);
}

void netdb_reset() { h_errno = 0; }

}  // namespace kiwa
