// Names as they come from the wire (canonical and PTR names), back from the
// ASCII-compatible form in each code page of the table: the result fits the
// room given and ends with its zero, its length is the one reported, and a
// failed conversion leaves the name as it was.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common.h"
#include "resolver/idna.h"

using namespace kiwa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiwa_fuzz::fresh_stack();
  if (size < 2) return 0;
  // The first byte picks the code page (past the last row: none), the
  // second the room, the rest is the name up to its first zero.
  if (data[0] < CODEPAGE_ROWS && !iconv_init(codepage_table[data[0]].number)) abort();
  const size_t room = size_t(data[1]) + 1;
  std::vector<char> name(data + 2, data + size);
  name.push_back('\0');
  const size_t len = std::strlen(name.data());
  if (len + 1 > room) name.resize(len + 1);
  else name.resize(room, '#');
  const std::vector<char> before = name;
  size_t n = room;
  if (!IDNA_convert_from_ACE(name.data(), &n)) {
    if (name != before) abort();
    return 0;
  }
  if (n + 1 > room || name[n] != '\0' || std::strlen(name.data()) != n) abort();
  return 0;
}

// ACE names of several code pages, labels that stay in ACE form, and
// Punycode that does not decode.
extern "C" size_t kiwa_fuzz_seed(unsigned index, const uint8_t** data) {
  static const std::vector<std::vector<uint8_t>> seeds = [] {
    struct { uint8_t page; const char* name; } rows[] = {
        {3, "xn--bcher-kva.kiwa.test"}, {0, "xn--bc-uia"}, {5, "xn--ielo-pta.eo"},
        {20, "xn--wgv71a.jp"}, {37, "xn--tn6c.il"}, {0, "xn--wgv71a.xn--bc-uia"},
        {60, "xn--bc-uia"}, {3, "xn--99999999999999.kiwa"}, {3, "a.b.c.d.e.f.g.h.xn--bc-uia"},
        {3, "xn--.xn--a-.xn---"},
    };
    std::vector<std::vector<uint8_t>> out;
    for (const auto& r : rows) {
      std::vector<uint8_t> s{r.page, 200};
      for (const char* p = r.name; *p; ++p) s.push_back(uint8_t(*p));
      out.push_back(s);
    }
    return out;
  }();
  if (index >= seeds.size()) return 0;
  *data = seeds[index].data();
  return seeds[index].size();
}
