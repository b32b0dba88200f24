#include "diag/bsddbug.h"

#include <climits>

namespace kiwa {

namespace {
int indent_level = 0;
}  // namespace

int bsddbug_printf(const char*, ...) { return 0; }

int bsddbug_indent_inc() {
  if (indent_level < INT_MAX) ++indent_level;
  return indent_level;
}

int bsddbug_indent_dec() {
  if (indent_level > 0) --indent_level;
  return indent_level;
}

void bsddbug_reset() { indent_level = 0; }

}  // namespace kiwa
