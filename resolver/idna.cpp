#include "resolver/idna.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/misc.h"
#include "core/pcconfig.h"
#include "platform/dos.h"
#include "platform/dpmi.h"
#include "platform/memory.h"
#include "resolver/punycode.h"

namespace kiwa {

namespace {

constexpr codepage_desc glibc_page(const char* name, uint16_t number) {
  return {name, number, cp_iconv_to_unicode, cp_iconv_from_unicode, name};
}

}  // namespace

const codepage_desc codepage_table[CODEPAGE_ROWS + 1] = {
    glibc_page("CP437", 437),
    glibc_page("CP737", 737),
    glibc_page("CP775", 775),
    glibc_page("CP850", 850),
    glibc_page("CP852", 852),
    {"CP853", 853, cp853_to_unicode, cp853_from_unicode, nullptr},
    glibc_page("CP855", 855),
    glibc_page("CP856", 856),
    glibc_page("CP857", 857),
    glibc_page("CP858", 858),
    glibc_page("CP860", 860),
    glibc_page("CP861", 861),
    glibc_page("CP862", 862),
    glibc_page("CP863", 863),
    glibc_page("CP864", 864),
    glibc_page("CP865", 865),
    glibc_page("CP866", 866),
    glibc_page("CP869", 869),
    glibc_page("CP874", 874),
    glibc_page("CP922", 922),
    glibc_page("CP932", 932),
    // Microsoft's and IBM's Japanese pages share their characters: one pair.
    {"CP943", 943, cp_iconv_to_unicode, cp_iconv_from_unicode, "CP932"},
    glibc_page("CP949", 949),
    glibc_page("CP950", 950),
    glibc_page("CP1046", 1046),
    glibc_page("CP1124", 1124),
    glibc_page("CP1125", 1125),
    glibc_page("CP1129", 1129),
    glibc_page("CP1133", 1133),
    glibc_page("CP1161", 1161),
    glibc_page("CP1162", 1162),
    glibc_page("CP1163", 1163),
    glibc_page("CP1250", 1250),
    glibc_page("CP1251", 1251),
    glibc_page("CP1252", 1252),
    glibc_page("CP1253", 1253),
    glibc_page("CP1254", 1254),
    glibc_page("CP1255", 1255),
    glibc_page("CP1256", 1256),
    glibc_page("CP1257", 1257),
    glibc_page("CP1258", 1258),
    {nullptr, 0, nullptr, nullptr, nullptr},
};

uint8_t country_info_copy[35];

namespace {

constexpr char ACE_PREFIX[] = "xn--";
constexpr size_t ACE_PREFIX_LEN = 4;
constexpr size_t PUNYCODE_ROOM = 160;
constexpr size_t DECODED_ROOM = 320;
constexpr int CP_BYTES_MAX = 4;
constexpr size_t COUNTRY_RECORD = 34;
// The longest name text of DNS (255 bytes on the wire) with room to spare.
constexpr size_t NAME_WORK = 1025;

// The current converter and the pair of descriptors it converts with, the
// one state all conversions share; the label slots of split_labels.
struct idna_state {
  const codepage_desc* current;
  cp_state conv;
  char label_text[SPLIT_LABELS_MAX][LABEL_TEXT_MAX + 1];
  char* labels[SPLIT_LABELS_MAX + 1];
};
idna_state idna;

[[gnu::format(printf, 2, 3)]] void trace(unsigned line, const char* fmt, ...) {
  char text[600];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  (*print_hook)("%s(%u): %s", KIWA_SOURCE, line, text);
  fflush(stdout);
}
#define IDNA_TRACE(above, ...)                            \
  do {                                                    \
    if (debug_level > (above)) trace(__LINE__, __VA_ARGS__); \
  } while (0)

const codepage_desc* find_page(uint16_t number) {
  for (const codepage_desc* row = codepage_table; row->name; ++row)
    if (row->number == number) return row;
  return nullptr;
}

bool has_ace_prefix(const char* label, size_t len) {
  return len >= ACE_PREFIX_LEN && std::memcmp(label, ACE_PREFIX, ACE_PREFIX_LEN) == 0;
}

bool has_high_byte(const char* label, size_t len) {
  for (size_t i = 0; i < len; ++i)
    if (uint8_t(label[i]) >= 0x80) return true;
  return false;
}

// Each label of a name in turn, however many there are; a trailing '.'
// adds no empty label. False as soon as fn refuses one.
template <class F> bool each_label(const char* name, F fn) {
  if (!*name) return true;
  for (const char* p = name;;) {
    const char* dot = std::strchr(p, '.');
    size_t len = dot ? size_t(dot - p) : std::strlen(p);
    if (!fn(p, len)) return false;
    if (!dot || !dot[1]) return true;
    p = dot + 1;
  }
}

// The converted name as it grows: labels joined by '.', always with room
// for the terminating zero.
struct name_text {
  char text[NAME_WORK];
  size_t room;
  size_t len;
  int labels;

  bool fits(size_t n) const { return len + (labels ? 1 : 0) + n + 1 <= room; }
  void begin_label() {
    if (labels++) text[len++] = '.';
  }
  void add(const char* s, size_t n) {
    std::memcpy(text + len, s, n);
    len += n;
  }
};

bool put_label(name_text& out, const char* label, size_t len) {
  if (!out.fits(len)) {
    IDNA_TRACE(0, "input length exceeded\n");
    return false;
  }
  out.begin_label();
  out.add(label, len);
  return true;
}

// The characters of a label as code points through the current converter,
// each taking as many bytes as the page gives it; what a combining page held
// back comes out at the label's end. False for a refused character, a label
// of more code points than room, or no converter at all.
bool label_to_code_points(const char* label, size_t len, uint32_t* cps, size_t room, size_t* ncp) {
  const codepage_desc* page = idna.current;
  *ncp = 0;
  if (!page) {
    IDNA_TRACE(0, "iconv_to_unicode failed; %d, %s\n", CP_ILLEGAL_SEQUENCE,
               iconv_strerror(CP_ILLEGAL_SEQUENCE));
    return false;
  }
  cp_iconv_restart(idna.conv);
  const auto* bytes = reinterpret_cast<const uint8_t*>(label);
  for (size_t i = 0; i <= len;) {
    uint32_t got[2];
    int count = 0;
    int n = int(len - i < size_t(CP_BYTES_MAX) ? len - i : size_t(CP_BYTES_MAX));
    int used = page->to_unicode(idna.conv, got, &count, bytes + i, n);
    if (used < 0 || (n > 0 && used == 0)) {
      IDNA_TRACE(0, "iconv_to_unicode failed; %d, %s\n", used, iconv_strerror(used));
      return false;
    }
    for (int c = 0; c < count; ++c) {
      if (*ncp == room) {
        IDNA_TRACE(0, "input length exceeded\n");
        return false;
      }
      if (got[c] > 0xFFFF)
        IDNA_TRACE(2, "%c -> u+%08lX\n", label[i < len ? i : len - 1], (unsigned long)got[c]);
      else
        IDNA_TRACE(2, "%c -> u+%04lX\n", label[i < len ? i : len - 1], (unsigned long)got[c]);
      cps[(*ncp)++] = got[c];
    }
    if (n == 0) break;
    i += size_t(used);
  }
  return true;
}

// One label that needs the ASCII-compatible form: "xn--" and its Punycode.
// Every character must come out as a letter, digit or other printable ASCII
// character: a control character would reach the query name.
bool label_to_ace(name_text& out, const char* label, size_t len) {
  uint32_t cps[LABEL_TEXT_MAX];
  size_t ncp = 0;
  if (!label_to_code_points(label, len, cps, LABEL_TEXT_MAX, &ncp)) return false;
  char puny[PUNYCODE_ROOM + 1];
  size_t plen = PUNYCODE_ROOM;
  // No case flags: the letters keep the case they were typed in.
  int status = punycode_encode(ncp, cps, nullptr, &plen, puny);
  if (status != PUNYCODE_SUCCESS) plen = 0;
  puny[plen] = '\0';
  IDNA_TRACE(1, "punycode_encode: status %d, out_len %lu, out_buf `%s'\n", status,
             (unsigned long)plen, puny);
  if (status != PUNYCODE_SUCCESS) return false;
  for (size_t i = 0; i < plen; ++i) {
    auto c = uint8_t(puny[i]);
    if (c > 127 || c < 32 || c == 127) {
      IDNA_TRACE(0, "illegal Punycode result: %c (%d)\n", puny[i], int(c));
      return false;
    }
  }
  if (!out.fits(ACE_PREFIX_LEN + plen)) {
    IDNA_TRACE(0, "input length exceeded\n");
    return false;
  }
  out.begin_label();
  out.add(ACE_PREFIX, ACE_PREFIX_LEN);
  out.add(puny, plen);
  return true;
}

// The decoded label in the code page, when every code point has a character
// there and the whole fits in a label's 79 bytes; else false, and the label
// is shown in its ASCII-compatible form.
bool code_points_to_label(const uint32_t* cps, const unsigned char* flags, size_t n, char* shown,
                          size_t* slen) {
  const codepage_desc* page = idna.current;
  *slen = 0;
  if (!page) {
    IDNA_TRACE(0, "iconv_to_ascii failed; %d, %s\n", CP_ILLEGAL_UNICODE,
               iconv_strerror(CP_ILLEGAL_UNICODE));
    return false;
  }
  cp_iconv_restart(idna.conv);
  for (size_t i = 0; i < n; ++i) {
    uint8_t bytes[CP_BYTES_MAX];
    int w = page->from_unicode(idna.conv, bytes, cps[i], CP_BYTES_MAX);
    if (w <= 0) {
      IDNA_TRACE(0, "iconv_to_ascii failed; %d, %s\n", w, iconv_strerror(w));
      return false;
    }
    if (*slen + size_t(w) > LABEL_TEXT_MAX) return false;
    // A zero would cut the name there, a dot split the label in two.
    for (int b = 0; b < w; ++b)
      if (bytes[b] == 0 || bytes[b] == '.') return false;
    IDNA_TRACE(2, "%c+%04lX -> %.*s\n", flags[i] ? 'U' : 'u', (unsigned long)cps[i], w,
               reinterpret_cast<const char*>(bytes));
    std::memcpy(shown + *slen, bytes, size_t(w));
    *slen += size_t(w);
  }
  shown[*slen] = '\0';
  return true;
}

// One label back from the ASCII-compatible form. Punycode that does not
// decode fails the conversion; a label that cannot be shown whole in the
// code page stays as it came.
bool label_from_ace(name_text& out, const char* label, size_t len) {
  if (!has_ace_prefix(label, len) || len == ACE_PREFIX_LEN) return put_label(out, label, len);
  uint32_t cps[DECODED_ROOM];
  unsigned char flags[DECODED_ROOM];
  size_t n = DECODED_ROOM;
  int status = punycode_decode(len - ACE_PREFIX_LEN, label + ACE_PREFIX_LEN, &n, cps, flags);
  if (status != PUNYCODE_SUCCESS) {
    IDNA_TRACE(1, "punycode_decode: status %d, out_len %lu, out_buf `%s'\n", status, 0ul, "");
    return false;
  }
  char shown[LABEL_TEXT_MAX + 1];
  size_t slen = 0;
  bool whole = code_points_to_label(cps, flags, n, shown, &slen);
  if (!whole) slen = 0;
  shown[slen] = '\0';
  IDNA_TRACE(1, "punycode_decode: status %d, out_len %lu, out_buf `%s'\n", status,
             (unsigned long)n, shown);
  return whole ? put_label(out, shown, slen) : put_label(out, label, len);
}

// The converted name replaces the caller's text only when every label
// converted and the whole fits.
int take_result(const name_text& out, char* buf, size_t* size, const char* what) {
  std::memcpy(buf, out.text, out.len);
  buf[out.len] = '\0';
  *size = out.len;
  IDNA_TRACE(1, "%s: `%s', %lu bytes\n", what, buf, (unsigned long)out.len);
  return 1;
}

}  // namespace

const codepage_desc* iconv_current() { return idna.current; }

int iconv_init(uint16_t code_page) {
  if (code_page == 0) code_page = get_active_codepage();
  IDNA_TRACE(1, "iconv_init: codepage %u\n", unsigned(code_page));
  const codepage_desc* page = find_page(code_page);
  if (!page) return 0;
  if (page == idna.current) return 1;
  cp_state pair{};
  if (page->iconv_name && !cp_iconv_open(pair, page->iconv_name)) {
    IDNA_TRACE(0, "iconv_init: no converter for codepage %u\n", unsigned(code_page));
    return 0;
  }
  cp_iconv_close(idna.conv);
  idna.conv = pair;
  idna.current = page;
  return 1;
}

uint16_t get_active_codepage() {
  if (true_dos_version <= 0x0302) return 0;
  emu::dpmi_regs r{};
  r.x.ax = 0x6601;
  emu::dpmi_int(0x21, &r);
  if (r.x.flags & emu::flag_carry) return 0;
  return r.x.bx;
}

int get_country_info() {
  if (true_dos_version <= 0x02FF) return 0;
  if (emu::transfer_buffer_size() <= COUNTRY_RECORD) return 0;
  uint16_t seg = emu::transfer_buffer_segment();
  emu::dpmi_regs r{};
  r.x.ax = 0x3800;
  r.x.ds = seg;
  r.x.dx = 0;
  emu::dpmi_int(0x21, &r);
  if (r.x.flags & emu::flag_carry) return 0;
  emu::dosmemget(emu::linear(seg, 0), COUNTRY_RECORD, country_info_copy);
  return r.x.bx;
}

char** split_labels(const char* name) {
  int n = 0;
  each_label(name, [&](const char* label, size_t len) {
    if (n == SPLIT_LABELS_MAX) return false;
    if (len > size_t(LABEL_TEXT_MAX)) len = LABEL_TEXT_MAX;
    std::memcpy(idna.label_text[n], label, len);
    idna.label_text[n][len] = '\0';
    idna.labels[n] = idna.label_text[n];
    ++n;
    return true;
  });
  idna.labels[n] = nullptr;
  IDNA_TRACE(2, "split_labels: `%s', %d labels\n", name, n);
  return idna.labels;
}

int IDNA_convert_to_ACE(char* buf, size_t* size) {
  static_assert(LABEL_TEXT_MAX < int(NAME_WORK));
  name_text out;
  out.room = *size < NAME_WORK ? *size : NAME_WORK;
  out.len = 0;
  out.labels = 0;
  bool ok = each_label(buf, [&](const char* label, size_t len) {
    if (has_ace_prefix(label, len) || !has_high_byte(label, len)) return put_label(out, label, len);
    return label_to_ace(out, label, len);
  });
  if (!ok) return 0;
  return take_result(out, buf, size, "IDNA_convert_to_ACE");
}

int IDNA_convert_from_ACE(char* buf, size_t* size) {
  name_text out;
  out.room = *size < NAME_WORK ? *size : NAME_WORK;
  out.len = 0;
  out.labels = 0;
  bool ok = each_label(buf, [&](const char* label, size_t len) { return label_from_ace(out, label, len); });
  if (!ok) return 0;
  return take_result(out, buf, size, "IDNA_convert_from_ACE");
}

const char* iconv_strerror(int code) {
  switch (code) {
    case -1: return "Illegal Unicode";
    case -2: return "Illegal sequence";
    case -3: return "Output buffer too small";
    case -4: return "Input sequence too short";
    case -5: return "Input sequence 1 byte too short";
    case -6: return "Input sequence 2 bytes too short";
    case -7: return "Input sequence 3 bytes too short";
    default: return "Unknown";
  }
}

void idna_reset() {
  cp_iconv_close(idna.conv);
  reset_record(idna);
  reset_record(country_info_copy);
}

}  // namespace kiwa
