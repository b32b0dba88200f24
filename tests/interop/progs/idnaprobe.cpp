// The stack's international names and Punycode for comparison with other
// implementations. Each mode reads lines on standard input and answers each
// with one line:
//   idnaprobe repertoire PAGE   (no input) every character of the code page:
//                               "HEXBYTES HEXCODEPOINT..." per character, and
//                               " -" when the page cannot write it back
//   idnaprobe to-ace PAGE       HEXBYTES of a name -> its ACE form, or FAIL
//   idnaprobe from-ace PAGE     an ACE name -> HEXBYTES of it, or FAIL
//   idnaprobe encode            HEXCODEPOINT[:U]... -> Punycode, or STATUS n
//   idnaprobe decode            Punycode -> HEXCODEPOINT[:U]..., or STATUS n
// (":U" marks an upper-case flag.) Exit 2 on misuse.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "resolver/idna.h"
#include "resolver/punycode.h"

using namespace kiwa;

namespace {

int usage() {
  std::fprintf(stderr, "usage: idnaprobe repertoire|to-ace|from-ace PAGE | encode | decode\n");
  return 2;
}

const codepage_desc* page_row(const char* arg) {
  unsigned long n = std::strtoul(arg, nullptr, 10);
  for (const codepage_desc* row = codepage_table; row->name; ++row)
    if (row->number == n) return row;
  return nullptr;
}

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

std::string unhex(const std::string& h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) s += char(std::strtoul(h.substr(i, 2).c_str(), nullptr, 16));
  return s;
}

bool read_line(std::string* line) {
  char buf[4096];
  if (!std::fgets(buf, sizeof buf, stdin)) return false;
  *line = buf;
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  return true;
}

// One character fed to the page's converter on its own, and what it gives
// at its end: the code points, or nothing when the bytes are no character.
std::vector<uint32_t> one_character(const codepage_desc* row, cp_state& st, const uint8_t* s, int n) {
  std::vector<uint32_t> cps;
  uint32_t got[2];
  int count = 0;
  cp_iconv_restart(st);
  if (row->to_unicode(st, got, &count, s, n) != n) return cps;
  cps.assign(got, got + count);
  if (row->to_unicode(st, got, &count, s, 0) < 0) return {};
  cps.insert(cps.end(), got, got + count);
  return cps;
}

// Whether the page writes the character back as some bytes of its own.
bool writes_back(const codepage_desc* row, cp_state& st, const std::vector<uint32_t>& cps) {
  for (uint32_t cp : cps) {
    uint8_t out[4];
    if (row->from_unicode(st, out, cp, 4) <= 0) return false;
  }
  return true;
}

void print_character(const codepage_desc* row, cp_state& st, const uint8_t* s, int n,
                     const std::vector<uint32_t>& cps) {
  std::printf("%s", hex(s, size_t(n)).c_str());
  for (uint32_t cp : cps) std::printf(" %x", cp);
  std::printf("%s\n", writes_back(row, st, cps) ? "" : " -");
}

// Single bytes 0x80 to 0xFF, and for a byte that only starts a character,
// that byte with each second byte.
int repertoire(const codepage_desc* row) {
  cp_state st{};
  if (row->iconv_name && !cp_iconv_open(st, row->iconv_name)) return 1;
  for (int lead = 0x80; lead < 0x100; ++lead) {
    uint8_t s[2] = {uint8_t(lead), 0};
    uint32_t got[2];
    int count = 0;
    cp_iconv_restart(st);
    if (row->to_unicode(st, got, &count, s, 1) == CP_INPUT_TOO_SHORT) {
      for (int trail = 0x40; trail < 0x100; ++trail) {
        s[1] = uint8_t(trail);
        std::vector<uint32_t> cps = one_character(row, st, s, 2);
        if (!cps.empty()) print_character(row, st, s, 2, cps);
      }
      continue;
    }
    std::vector<uint32_t> cps = one_character(row, st, s, 1);
    if (!cps.empty()) print_character(row, st, s, 1, cps);
  }
  cp_iconv_close(st);
  return 0;
}

int convert(int (*fn)(char*, size_t*), bool input_hex, bool output_hex) {
  std::string line;
  while (read_line(&line)) {
    std::string name = input_hex ? unhex(line) : line;
    std::vector<char> buf(name.begin(), name.end());
    buf.resize(1024, '\0');
    size_t size = 240;
    if (!fn(buf.data(), &size)) {
      std::printf("FAIL\n");
      continue;
    }
    const auto* b = reinterpret_cast<const uint8_t*>(buf.data());
    std::printf("%s\n", output_hex ? hex(b, size).c_str() : buf.data());
  }
  return 0;
}

int encode() {
  std::string line;
  while (read_line(&line)) {
    std::vector<uint32_t> cps;
    std::vector<unsigned char> flags;
    for (const char* p = line.c_str(); *p;) {
      char* end = nullptr;
      cps.push_back(uint32_t(std::strtoul(p, &end, 16)));
      flags.push_back(*end == ':');
      p = end;
      while (*p && *p != ' ') ++p;
      while (*p == ' ') ++p;
    }
    char out[1024];
    size_t len = sizeof out;
    // Without flags the letters keep the case they have.
    bool flagged = line.find(':') != std::string::npos;
    int st = punycode_encode(cps.size(), cps.data(), flagged ? flags.data() : nullptr, &len, out);
    if (st != PUNYCODE_SUCCESS)
      std::printf("STATUS %d\n", st);
    else
      std::printf("%.*s\n", int(len), out);
  }
  return 0;
}

int decode() {
  std::string line;
  while (read_line(&line)) {
    uint32_t cps[1024];
    unsigned char flags[1024];
    size_t n = 1024;
    int st = punycode_decode(line.size(), line.data(), &n, cps, flags);
    if (st != PUNYCODE_SUCCESS) {
      std::printf("STATUS %d\n", st);
      continue;
    }
    for (size_t i = 0; i < n; ++i) std::printf("%s%x%s", i ? " " : "", cps[i], flags[i] ? ":U" : "");
    std::printf("\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && !std::strcmp(argv[1], "encode")) return encode();
  if (argc == 2 && !std::strcmp(argv[1], "decode")) return decode();
  if (argc != 3) return usage();
  const codepage_desc* row = page_row(argv[2]);
  if (!row) return usage();
  if (!std::strcmp(argv[1], "repertoire")) return repertoire(row);
  if (!iconv_init(row->number)) return 1;
  if (!std::strcmp(argv[1], "to-ace")) return convert(IDNA_convert_to_ACE, true, false);
  if (!std::strcmp(argv[1], "from-ace")) return convert(IDNA_convert_from_ACE, false, true);
  return usage();
}
