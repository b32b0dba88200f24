/*
 * Turns addresses into text and text into addresses. The lenient IPv4 readers build on
 * dotted_to_ip4 and parse_dotless_ip4 and report failure as 0, or as all ones in the network-order
 * forms; text_to_ip4_strict and parse_ip6 refuse malformed text and then leave the target
 * untouched. The network-order functions convert with net_to_host and host_to_net around the
 * host-order work. The sized writers finish the text in a local buffer before copy_out delivers
 * it, so a short buffer gets an error, not half an address. The static rings and their indices are
 * shared, so a returned text lasts until its slot comes round again.
 */
#include "core/netaddr.h"

#include <cstdio>
#include <cstring>

#include "core/bounded.h"
#include "core/errtext.h"

namespace kiwa {

namespace {

char ip4_pair[2][20];
unsigned ip4_pair_next;
char ip4_net_ring[4][20];
unsigned ip4_net_ring_next;
// Eight groups of four digits and seven colons make 39 characters, so a slot has room for any
// result and ip6_to_text does not run into ENOSPC.
char ip6_ring[4][50];
unsigned ip6_ring_next;
// One slot, no ring: the next successful text_to_ip6 overwrites the address an earlier call
// returned.
uint8_t ip6_static[16];

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A network-order word holds the address bytes in memory order, whatever the
// processor's byte order.
uint32_t net_to_host(uint32_t net) { return get_be32(&net); }

uint32_t host_to_net(uint32_t host) {
  uint32_t net;
  put_be32(&net, host);
  return net;
}

// The low byte of what atoi() gives: blanks, a sign, then digits. Counting
// modulo 2^32 keeps overlong numbers defined; their low byte is all we use.
uint8_t atoi_low_byte(const char* s) {
  while (is_space(*s)) ++s;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = (*s++ == '-');
  uint32_t v = 0;
  while (is_digit(*s)) v = v * 10u + uint32_t(*s++ - '0');
  // Subtracting from zero in unsigned arithmetic gives the low byte of the negative number: "-1"
  // yields 255, and "300" without a sign yields 44.
  return uint8_t(neg ? 0u - v : v);
}

void format_ip4(char* buf, size_t size, uint32_t ip) {
  std::snprintf(buf, size, "%u.%u.%u.%u", unsigned(ip >> 24), unsigned((ip >> 16) & 0xFF),
                unsigned((ip >> 8) & 0xFF), unsigned(ip & 0xFF));
}

// Copies a finished text out, or fails with ENOSPC when it and its NUL do not fit.
char* copy_out(const char* text, char* buf, size_t size) {
  const size_t len = std::strlen(text);
  if (!buf || len + 1 > size) {
    set_stack_errno(E_NOSPC);
    return nullptr;
  }
  std::memcpy(buf, text, len + 1);
  return buf;
}

char* ip6_to_text_sized(const uint8_t* a, char* buf, size_t size) {
  unsigned words[8];
  for (int i = 0; i < 8; ++i) words[i] = get_be16(a + 2 * i);

  // The first of the longest runs of two or more zero words becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs: 2001:DB8:0:0:1:0:0:1 becomes
    // 2001:DB8::1:0:0:1.
    if (j - i >= 2 && j - i > best_len) { best = i; best_len = j - i; }
    i = j;
  }

  char work[46];
  char* w = work;
  char* const end = work + sizeof(work);
  for (int i = 0; i < 8; ++i) {
    if (best >= 0 && i >= best && i < best + best_len) {
      // One colon is enough here, because the next group writes its own in front; a run that
      // reaches the last word gets its second colon after the loop.
      if (i == best) *w++ = ':';
      continue;
    }
    if (i != 0) *w++ = ':';
    // IPv4-compatible and IPv4-mapped addresses keep their dotted tail.
    if (i == 6 && best == 0 && (best_len == 6 || (best_len == 5 && words[5] == 0xFFFF))) {
      w += std::snprintf(w, size_t(end - w), "%u.%u.%u.%u", a[12], a[13], a[14], a[15]);
      break;
    }
    w += std::snprintf(w, size_t(end - w), "%X", words[i]);
  }
  if (best >= 0 && best + best_len == 8) *w++ = ':';
  *w = '\0';
  return copy_out(work, buf, size);
}

// Hexadecimal groups of at most four digits separated by ':', one "::" for a
// run of zero groups and an optional dotted IPv4 tail; anything else is
// refused, so a malformed text never yields an address.
bool parse_ip6(const char* text, uint8_t* out) {
  uint8_t buf[16] = {};
  size_t pos = 0;
  int gap = -1;
  const char* p = text;
  // A leading colon is valid only as half of "::". Skipping the first lets the loop meet the
  // second with no digits pending and record the gap at 0.
  if (*p == ':') {
    if (p[1] != ':') return false;
    ++p;
  }
  const char* group_start = p;
  unsigned val = 0;
  int digits = 0;
  for (; *p; ++p) {
    const int h = hex_value(*p);
    if (h >= 0) {
      if (++digits > 4) return false;
      val = val << 4 | unsigned(h);
      continue;
    }
    if (*p == ':') {
      if (digits == 0) {
        if (gap >= 0) return false;
        gap = int(pos);
      } else {
        // A single colon at the end, as in "1:2:", is refused here; "1::" passes because another
        // colon follows.
        if (pos + 2 > sizeof(buf) || p[1] == '\0') return false;
        buf[pos++] = uint8_t(val >> 8);
        buf[pos++] = uint8_t(val);
        val = 0;
        digits = 0;
      }
      // Remembered because the first number of a dotted tail has already been read as hex digits
      // by the time its '.' shows up; the IPv4 parser then starts over from this point.
      group_start = p + 1;
      continue;
    }
    if (*p == '.') {
      if (pos + 4 > sizeof(buf) || !text_to_ip4_strict(group_start, buf + pos)) return false;
      pos += 4;
      digits = 0;
      break;
    }
    return false;
  }
  if (digits > 0) {
    if (pos + 2 > sizeof(buf)) return false;
    buf[pos++] = uint8_t(val >> 8);
    buf[pos++] = uint8_t(val);
  }
  if (gap >= 0) {
    if (pos == sizeof(buf)) return false;  // "::" must stand for at least one group
    // Moves the groups read after the gap to the end and clears what lies between. For "::1", gap
    // is 0 and pos is 2, so the two bytes move to offset 14 and the first 14 are zeroed. The
    // ranges can overlap, hence memmove.
    const size_t tail = pos - size_t(gap);
    std::memmove(buf + sizeof(buf) - tail, buf + gap, tail);
    std::memset(buf + gap, 0, sizeof(buf) - pos);
    pos = sizeof(buf);
  }
  if (pos != sizeof(buf)) return false;
  std::memcpy(out, buf, sizeof(buf));
  return true;
}

}  // namespace

char* ip4_to_text(char* buf, uint32_t ip) {
  if (!buf) {
    buf = ip4_pair[ip4_pair_next];
    ip4_pair_next ^= 1;
    format_ip4(buf, sizeof(ip4_pair[0]), ip);
  } else {
    format_ip4(buf, 16, ip);
  }
  return buf;
}

// Tests the characters, not the form: an empty text and a plain number such as "3232235777" pass
// too, so callers still have to parse.
int is_dotted_text(const char* text) {
  for (; *text; ++text)
    if (!is_digit(*text) && *text != '.' && *text != ' ' && *text != '[' && *text != ']')
      return 0;
  return 1;
}

uint32_t dotted_to_ip4(const char* text) {
  if (*text == '[') ++text;
  uint32_t ip = atoi_low_byte(text);
  for (int i = 0; i < 3; ++i) {
    text = std::strchr(text, '.');
    if (!text) return 0;
    ++text;
    ip = ip << 8 | atoi_low_byte(text);
  }
  return ip;
}

// Reads an address written as one decimal number: "3232235777" is 192.168.1.1. Numbers whose first
// or last address byte would be zero are refused, so a small integer is not taken for an address.
int parse_dotless_ip4(const char* text, uint32_t* out) {
  uint64_t v = 0;
  int digits = 0;
  for (; *text; ++text) {
    if (is_digit(*text)) {
      if (++digits > 10) return 0;
      v = v * 10 + uint64_t(*text - '0');
    } else if (*text != ' ' && *text != '\t' && *text != '[' && *text != ']') {
      return 0;
    }
  }
  // Ten digits reach past 32 bits; such a number is no address, not a wrapped one.
  if (v > 0xFFFFFFFFu || v <= 0xFFFFFF || (v & 0xFF) == 0) return 0;
  if (out) *out = uint32_t(v);
  return 1;
}

uint32_t dotless_to_ip4(const char* text) {
  uint32_t ip = 0;
  return parse_dotless_ip4(text, &ip) ? ip : 0;
}

uint32_t text_to_ip4(const char* text) {
  uint32_t ip = is_dotted_text(text) ? dotted_to_ip4(text) : 0;
  // A number without dots passes is_dotted_text but gives 0 from dotted_to_ip4, so the dotless
  // form is tried whenever the first result is 0.
  if (ip == 0 && !parse_dotless_ip4(text, &ip)) ip = 0;
  return ip;
}

const char* mac_from_text(const char* text, uint8_t mac[6]) {
  unsigned b[6];
  int used = -1;
  // The %n is stored only once the sixth byte has matched, and sscanf does not count it in its
  // result. Reading into b first leaves mac unchanged when the text does not match.
  if (std::sscanf(text, "%02x:%02x:%02x:%02x:%02x:%02x%n", &b[0], &b[1], &b[2], &b[3], &b[4],
                  &b[5], &used) != 6 ||
      used < 0)
    return nullptr;
  for (int i = 0; i < 6; ++i) mac[i] = uint8_t(b[i]);
  const char* rest = text + used;
  while (*rest == ' ' || *rest == '\t') ++rest;
  if (*rest == ',') ++rest;
  while (*rest == ' ' || *rest == '\t') ++rest;
  return rest;
}

const char* ip4_net_to_text(uint32_t ip) {
  char* buf = ip4_net_ring[ip4_net_ring_next];
  ip4_net_ring_next = (ip4_net_ring_next + 1) % 4;
  format_ip4(buf, sizeof(ip4_net_ring[0]), net_to_host(ip));
  return buf;
}

char* ip4_net_to_text_buf(uint32_t ip, char* buf, int len) {
  if (!buf || len < 16) return nullptr;
  format_ip4(buf, size_t(len), net_to_host(ip));
  return buf;
}

uint32_t text_to_ip4_net(const char* text) {
  const uint32_t ip = text_to_ip4(text);
  return ip == 0 ? 0xFFFFFFFFu : host_to_net(ip);
}

int text_to_ip4_net_checked(const char* text, uint32_t* out) {
  const uint32_t ip = text_to_ip4_net(text);
  if (ip == 0xFFFFFFFFu && std::strcmp(text, "255.255.255.255") != 0) return 0;
  *out = ip;
  return 1;
}

// Takes one to four parts, each decimal, octal after a leading 0 or hexadecimal after 0x, and
// packs them to the right: "192.168.1" gives 0xC0A801, the form ip4_net_part returns. A digit
// outside the base ends the part, so "08" is refused.
uint32_t net_number_from_text(const char* text) {
  uint32_t result = 0;
  int parts = 0;
  const char* p = text;
  for (;;) {
    if (++parts > 4) return 0xFFFFFFFFu;
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
      base = 16;
      p += 2;
    } else if (p[0] == '0') {
      base = 8;
    }
    uint32_t v = 0;
    int digits = 0;
    for (;; ++p) {
      const int h = hex_value(*p);
      if (h < 0 || unsigned(h) >= base) break;
      v = v * base + unsigned(h);
      ++digits;
    }
    // A part without digits ("", "10.", "0x") is no number at all.
    if (digits == 0) return 0xFFFFFFFFu;
    result = result << 8 | (v & 0xFF);
    if (*p == '.') {
      ++p;
      continue;
    }
    if (*p == '\0' || is_space(*p)) return result;
    return 0xFFFFFFFFu;
  }
}

uint32_t ip4_net_part(uint32_t ip) {
  const uint32_t a = net_to_host(ip);
  if ((a & 0x80000000u) == 0) return a >> 24;
  if ((a & 0xC0000000u) == 0x80000000u) return a >> 16;
  return a >> 8;
}

uint32_t ip4_host_part(uint32_t ip) {
  const uint32_t a = net_to_host(ip);
  if ((a & 0x80000000u) == 0) return a & 0xFFFFFF;
  if ((a & 0xC0000000u) == 0x80000000u) return a & 0xFFFF;
  return a & 0xFF;
}

uint32_t ip4_make_addr(uint32_t net, uint32_t host) {
  uint32_t a;
  if (net <= 0x7F)
    a = net << 24 | (host & 0xFFFFFF);
  else if (net <= 0xFFFF)
    a = net << 16 | (host & 0xFFFF);
  else if (net <= 0xFFFFFF)
    a = net << 8 | (host & 0xFF);
  else
    a = net | host;
  return host_to_net(a);
}

char* ip4_to_text_sized(const void* addr, char* buf, size_t size) {
  const uint8_t* b = static_cast<const uint8_t*>(addr);
  char work[16];
  std::snprintf(work, sizeof(work), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return copy_out(work, buf, size);
}

int text_to_ip4_strict(const char* text, void* addr) {
  uint8_t b[4];
  int count = 0;
  unsigned val = 0;
  bool in_number = false;
  for (const char* p = text;; ++p) {
    if (is_digit(*p)) {
      if (!in_number) {
        if (count == 4) return 0;
        in_number = true;
        val = 0;
      }
      val = val * 10 + unsigned(*p - '0');
      if (val > 255) return 0;
      continue;
    }
    if (*p != '.' && *p != '\0') return 0;
    if (!in_number) return 0;  // a '.' must follow a digit, and the text may not end on one
    // The index stays below 4, because a fifth number is refused at its first digit. Testing val
    // after each digit also keeps it from overflowing on long input.
    b[count++] = uint8_t(val);
    in_number = false;
    if (*p == '\0') break;
  }
  if (count != 4) return 0;
  std::memcpy(addr, b, 4);
  return 1;
}

char* addr_to_text(int family, const void* addr, char* buf, size_t size) {
  if (family == addr_family_ip4) return ip4_to_text_sized(addr, buf, size);
  if (family == addr_family_ip6)
    return ip6_to_text_sized(static_cast<const uint8_t*>(addr), buf, size);
  set_stack_errno(E_AFNOSUPPORT);
  return nullptr;
}

int text_to_addr(int family, const char* text, void* addr) {
  if (family == addr_family_ip4) return text_to_ip4_strict(text, addr);
  if (family == addr_family_ip6) return parse_ip6(text, static_cast<uint8_t*>(addr)) ? 1 : 0;
  set_stack_errno(E_AFNOSUPPORT);
  return -1;
}

const char* ip6_to_text(const void* addr) {
  char* buf = ip6_ring[ip6_ring_next];
  ip6_ring_next = (ip6_ring_next + 1) % 4;
  return addr_to_text(addr_family_ip6, addr, buf, sizeof(ip6_ring[0]));
}

const uint8_t* text_to_ip6(const char* text) {
  return text_to_addr(addr_family_ip6, text, ip6_static) == 1 ? ip6_static : nullptr;
}

void netaddr_reset() {
  ip4_pair_next = ip4_net_ring_next = ip6_ring_next = 0;
}

}  // namespace kiwa
