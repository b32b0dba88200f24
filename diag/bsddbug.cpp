#include "diag/bsddbug.h"

#include <cerrno>
#include <climits>
#include <cstdarg>

namespace kiwa {

FILE* bsddbug_stream = nullptr;

namespace {
int indent_level = 0;
}  // namespace

bool bsddbug_active() { return bsddbug_stream != nullptr; }

int bsddbug_printf(const char* fmt, ...) {
  if (!bsddbug_stream || !fmt) return 0;
  // A trace in the middle of a failing call must not change its error.
  int saved = errno;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(bsddbug_stream, fmt, ap);
  va_end(ap);
  std::fflush(bsddbug_stream);
  errno = saved;
  return 0;
}

int bsddbug_puts(const char* text) {
  if (!bsddbug_stream || !text) return 0;
  return std::fputs(text, bsddbug_stream);
}

int bsddbug_indent_inc() {
  if (indent_level < INT_MAX) ++indent_level;
  return indent_level;
}

int bsddbug_indent_dec() {
  if (indent_level > 0) --indent_level;
  return indent_level;
}

void bsddbug_reset() {
  bsddbug_stream = nullptr;
  indent_level = 0;
}

}  // namespace kiwa
