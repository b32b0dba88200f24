// The configuration lexer and the table conversions on arbitrary file bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/netaddr.h"
#include "core/pcconfig.h"
#include "core/strings.h"
#include "common.h"

namespace {

using namespace kiwa;

int32_t i32;
uint8_t u8;
uint16_t u16;
uint32_t ip;
char text[80];
int handler(const char* value, int len) {
  // The handler sees the whole value and its length.
  if (int(std::strlen(value)) != len) __builtin_trap();
  return 0;
}
const config_table_entry rows[] = {
    {"ATOI", ARG_ATOI, &i32},     {"ATOB", ARG_ATOB, &u8},       {"ATOW", ARG_ATOW, &u16},
    {"ATOIP", ARG_ATOIP, &ip},    {"ATOX_B", ARG_ATOX_B, &u8},   {"ATOX_W", ARG_ATOX_W, &u16},
    {"HEX32", ARG_HEX32, &i32},   {"STRCPY", ARG_STRCPY, text},  {"RESOLVE", ARG_RESOLVE, &ip},
    {"FUNC", ARG_FUNC, cfg_handler(handler)}, {nullptr, 0, nullptr},
};
int check_pair(const char* keyword, const char* value) {
  // Pairs leave the lexer within their buffers and with a keyword; a value
  // is empty only when its environment reference expanded to nothing.
  if (!*keyword || std::strlen(keyword) > 80 || std::strlen(value) > 335) __builtin_trap();
  return 1;
}
// The lexer and the conversions are under test, not the resolver: a name that
// is no address would otherwise start a real-time DNS wait on a silent wire.
uint32_t address_only(const char* text) { return text_to_ip4(text); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiwa_fuzz::fresh_stack();
  debug_level = 4;
  cfg_hook = check_pair;
  cfg_resolve_hook = address_only;
  FILE* f = size ? fmemopen(const_cast<uint8_t*>(data), size, "rb") : nullptr;
  if (!f) return 0;
  const int bytes = cfg_parse_stream(f, rows);
  std::fclose(f);
  if (bytes < 0 || size_t(bytes) > size) __builtin_trap();
  return 0;
}

// Lines of every shape the lexer knows, for the mutations to start from.
extern "C" size_t kiwa_fuzz_seed(unsigned index, const uint8_t** data) {
  static const char* const texts[] = {
      "ATOI = -12345\nATOB = 255\nATOW = 65535\nATOIP = 10.0.0.1\n",
      "ATOX_B = 0x7f\nATOX_W = xFFFF\nHEX32 = 0xDEADBEEF\n",
      "STRCPY = \"a quoted value # not a comment\" ; a comment\n",
      "FUNC = $(PATH)$(HOME)$(PATH)$(PATH)$(PATH)$(PATH)$(PATH)\n",
      "STRCPY = \"two \"\"quotes\"\" inside\"\r\nFUNC = \"open quote\n",
      "RESOLVE = 10.1.2.3\n# comment only\n; another\n=no keyword\nKEY=\nFUNC\n",
      "   func   =   spaces around   \t\nSTRCPY=" "0123456789012345678901234567890123456789"
      "0123456789012345678901234567890123456789012345\n",
  };
  if (index >= sizeof texts / sizeof texts[0]) return 0;
  *data = reinterpret_cast<const uint8_t*>(texts[index]);
  return std::strlen(texts[index]);
}
