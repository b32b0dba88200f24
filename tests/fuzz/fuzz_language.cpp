// The language-file reader on arbitrary file bytes. The first byte picks the
// language; a malformed file comes back as a value instead of ending the
// program. What loads must be a sorted table of bounded texts, and a
// translation that gets through must be printable with the English text's
// arguments.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common.h"
#include "core/crc.h"
#include "core/language.h"

namespace {

using namespace kiwa;

const char* const codes[] = {"de", "no", "sv", "en", "DE", "xx"};

// English texts of the seeds, with arguments that fit their conversions.
void print_translations() {
  char out[1200];
  std::snprintf(out, sizeof out, lang_translate("Failed to open %s: %s\n"), "file", "reason");
  std::snprintf(out, sizeof out, lang_translate("Kiwa-32 COM%d trace started"), 1);
  std::snprintf(out, sizeof out, lang_translate("  CPU-speed %lu MHz, overhead %Lu clocks\n"),
                1000ul, 42ull);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiwa_fuzz::fresh_stack();
  if (size < 1 || !crc_table_init()) return 0;
  const char* code = codes[data[0] % (sizeof codes / sizeof codes[0])];
  FILE* f = size > 1 ? fmemopen(const_cast<uint8_t*>(data + 1), size - 1, "rb") : std::tmpfile();
  if (!f) return 0;
  lang_load_error error{};
  const lang_load_status status = lang_load_stream(code, f, &error);
  std::fclose(f);
  if (status == LANG_MALFORMED && (!error.message || std::strlen(error.detail) > 3)) __builtin_trap();
  if (status != LANG_LOADED && lang_count != 0) __builtin_trap();
  for (int i = 0; i < lang_count; ++i) {
    if (!lang_table[i].text || std::strlen(lang_table[i].text) > 499) __builtin_trap();
    if (i > 0 && lang_table[i - 1].key > lang_table[i].key) __builtin_trap();
  }
  if (lang_line == 0 || lang_line > size + 1) __builtin_trap();
  print_translations();
  return 0;
}

extern "C" size_t kiwa_fuzz_seed(unsigned index, const uint8_t** data) {
  static const char* const texts[] = {
      "\0\"Failed to open %s: %s\\n\"\nde: \"Konnte %s nicht oeffnen: %s\\n\"\n"
      "no: \"Kan ikke aapne %s: %s\\n\"\nsv: \"Kan inte oeppna %s: %s\\n\"\n",
      "\1# comment\r\n\"Kiwa-32 COM%d trace started\"\r\nno:\r\n  \"COM%d sporing startet\"\r\n",
      "\0\"  CPU-speed %lu MHz, overhead %Lu clocks\\n\"\nde: \"  CPU %lu MHz, \" \\\\\n"
      "  \"Aufwand %Lu Takte\\n\"\n",
      "\0\"esc\"\nde: \"\\a\\b\\t\\n\\f\\r\\e\\\"\\\\\\x4F\\012\\08\\123\\0123\\1234\"\n",
      "\2; sv\n\"A\"\nsv: \"B\"\n\"C\"\nsv: \"D\"\n\"A\"\nsv: \"E\"\n",
  };
  static const size_t lengths[] = {
      std::strlen(texts[0] + 1) + 1, std::strlen(texts[1]), std::strlen(texts[2] + 1) + 1,
      std::strlen(texts[3] + 1) + 1, std::strlen(texts[4]),
  };
  if (index >= sizeof texts / sizeof texts[0]) return 0;
  *data = reinterpret_cast<const uint8_t*>(texts[index]);
  return lengths[index];
}
