#include "resolver/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstddef>

namespace kiwa {

namespace {

constexpr const char* UNICODE_SIDE = "UCS-4LE";
const iconv_t NO_ICONV = reinterpret_cast<iconv_t>(-1);

iconv_t to_ucs(const cp_state& st) { return static_cast<iconv_t>(st.to_ucs); }
iconv_t from_ucs(const cp_state& st) { return static_cast<iconv_t>(st.from_ucs); }

uint32_t get_le32(const char* p) {
  const auto* b = reinterpret_cast<const uint8_t*>(p);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// The code points a call of iconv left in buf, up to *op.
int take_code_points(const char* buf, const char* end, uint32_t* out) {
  int count = 0;
  for (const char* p = buf; p + 4 <= end; p += 4) out[count++] = get_le32(p);
  return count;
}

// Some pages write a character they lack as a look-alike (CP1046 writes the
// isolated Arabic forms as their base letters): shown, such bytes would name
// another host, so only bytes that read back as the very character count.
bool reads_back_as(cp_state& st, const uint8_t* bytes, int n, uint32_t wc) {
  iconv(to_ucs(st), nullptr, nullptr, nullptr, nullptr);
  char buf[16];
  char* ip = const_cast<char*>(reinterpret_cast<const char*>(bytes));
  size_t left = size_t(n);
  char* op = buf;
  size_t room = sizeof buf;
  bool ok = iconv(to_ucs(st), &ip, &left, &op, &room) != size_t(-1) &&
            iconv(to_ucs(st), nullptr, nullptr, &op, &room) != size_t(-1);
  iconv(to_ucs(st), nullptr, nullptr, nullptr, nullptr);
  return ok && op - buf == 4 && get_le32(buf) == wc;
}

}  // namespace

bool cp_iconv_open(cp_state& st, const char* page_name) {
  iconv_t to = iconv_open(UNICODE_SIDE, page_name);
  if (to == NO_ICONV) return false;
  iconv_t from = iconv_open(page_name, UNICODE_SIDE);
  if (from == NO_ICONV) {
    iconv_close(to);
    return false;
  }
  st.to_ucs = to;
  st.from_ucs = from;
  st.open = 1;
  return true;
}

void cp_iconv_close(cp_state& st) {
  if (st.open) {
    iconv_close(to_ucs(st));
    iconv_close(from_ucs(st));
  }
  st = cp_state{};
}

void cp_iconv_restart(cp_state& st) {
  if (!st.open) return;
  iconv(to_ucs(st), nullptr, nullptr, nullptr, nullptr);
  iconv(from_ucs(st), nullptr, nullptr, nullptr, nullptr);
}

int cp_iconv_to_unicode(cp_state& st, uint32_t* out, int* count, const uint8_t* s, int n) {
  *count = 0;
  if (!st.open) return CP_ILLEGAL_SEQUENCE;
  // Two code points of room: a letter held back and the one that ends it.
  char buf[8];
  char* op = buf;
  size_t room = sizeof buf;
  if (n == 0) {
    if (iconv(to_ucs(st), nullptr, nullptr, &op, &room) == size_t(-1)) {
      cp_iconv_restart(st);
      return CP_OUTPUT_TOO_SMALL;
    }
    *count = take_code_points(buf, op, out);
    return 0;
  }
  // A character of a multi-byte page is fed one more byte at a time until
  // it converts: the C library reports a character cut short as EINVAL.
  for (int k = 1; k <= n && k <= 4; ++k) {
    char* ip = const_cast<char*>(reinterpret_cast<const char*>(s));
    size_t left = size_t(k);
    op = buf;
    room = sizeof buf;
    if (iconv(to_ucs(st), &ip, &left, &op, &room) != size_t(-1)) {
      *count = take_code_points(buf, op, out);
      return k - int(left);
    }
    if (errno == EINVAL) continue;
    cp_iconv_restart(st);
    return errno == E2BIG ? CP_OUTPUT_TOO_SMALL : CP_ILLEGAL_SEQUENCE;
  }
  cp_iconv_restart(st);
  return n < 4 ? CP_INPUT_TOO_SHORT : CP_ILLEGAL_SEQUENCE;
}

int cp_iconv_from_unicode(cp_state& st, uint8_t* out, uint32_t wc, int room) {
  if (!st.open) return CP_ILLEGAL_UNICODE;
  char in[4] = {char(wc), char(wc >> 8), char(wc >> 16), char(wc >> 24)};
  char* ip = in;
  size_t left = sizeof in;
  char* op = reinterpret_cast<char*>(out);
  size_t space = room > 0 ? size_t(room) : 0;
  size_t r = iconv(from_ucs(st), &ip, &left, &op, &space);
  if (r == size_t(-1)) {
    int e = errno;
    cp_iconv_restart(st);
    return e == E2BIG ? CP_OUTPUT_TOO_SMALL : CP_ILLEGAL_UNICODE;
  }
  // A character the page only approximates would not come back as it went.
  if (r != 0) return CP_ILLEGAL_UNICODE;
  int written = int(op - reinterpret_cast<char*>(out));
  if (!reads_back_as(st, out, written, wc)) return CP_ILLEGAL_UNICODE;
  return written;
}

// IBM code page 853, bytes 0x80 to 0xFF.
const uint16_t cp853_upper[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x0109, 0x00E7,   // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x0108,   // 0x88
    0x00C9, 0x010B, 0x010A, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,   // 0x90
    0x0130, 0x00D6, 0x00DC, 0x011D, 0x00A3, 0x011C, 0x00D7, 0x0135,   // 0x98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x011E, 0x011F,   // 0xA0
    0x0124, 0x0125, 0x0000, 0x00BD, 0x0134, 0x015F, 0x00AB, 0x00BB,   // 0xA8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,   // 0xB0
    0x015E, 0x2563, 0x2551, 0x2557, 0x255D, 0x017B, 0x017C, 0x2510,   // 0xB8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x015C, 0x015D,   // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,   // 0xC8
    0x0000, 0x0000, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,   // 0xD0
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x0000, 0x00CC, 0x2580,   // 0xD8
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x0120, 0x0121, 0x00B5, 0x0126,   // 0xE0
    0x0127, 0x00DA, 0x00DB, 0x00D9, 0x016C, 0x016D, 0x0000, 0x00B4,   // 0xE8
    0x00AD, 0x0000, 0x2113, 0x0149, 0x02D8, 0x00A7, 0x00F7, 0x00B8,   // 0xF0
    0x00B0, 0x00A8, 0x02D9, 0x0000, 0x00B3, 0x00B2, 0x25A0, 0x00A0,   // 0xF8
};

int cp853_to_unicode(cp_state&, uint32_t* out, int* count, const uint8_t* s, int n) {
  *count = 0;
  if (n == 0) return 0;
  uint32_t wc = s[0] < 0x80 ? s[0] : cp853_upper[s[0] - 0x80];
  if (s[0] >= 0x80 && wc == 0) return CP_ILLEGAL_SEQUENCE;
  out[0] = wc;
  *count = 1;
  return 1;
}

int cp853_from_unicode(cp_state&, uint8_t* out, uint32_t wc, int room) {
  int byte = -1;
  if (wc < 0x80) {
    byte = int(wc);
  } else {
    for (int i = 0; i < 128 && byte < 0; ++i)
      if (cp853_upper[i] == wc) byte = 0x80 + i;
  }
  if (byte < 0) return CP_ILLEGAL_UNICODE;
  if (room < 1) return CP_OUTPUT_TOO_SMALL;
  out[0] = uint8_t(byte);
  return 1;
}

}  // namespace kiwa
