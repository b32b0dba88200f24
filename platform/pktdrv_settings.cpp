/*
 * Turns the KIWA_PKTDRV environment variables into a settings record and opens the wire they name.
 * The backend text is checked first, and a bad one ends the reading. Identity values then go
 * through a table of setters, while faults, loss and corruption have parsers of their own; when
 * one of these returns false, a line is printed for that variable and reading goes on. Opening is
 * a separate step, which takes the parsed choice and the link class of the card.
 */
#include "platform/pktdrv_settings.h"

#include <cstdlib>
#include <cstring>

#include "platform/backend_slirp.h"
#include "platform/backend_tuntap.h"
#include "platform/backend_wire.h"
#include "platform/machine.h"
#include "platform/pktdrv.h"
#include "platform/pktdrv_link.h"

namespace emu {
namespace {

bool starts_with(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// A whole number in [lo, hi]: decimal, or hexadecimal after "0x" (or always
// hexadecimal when hex is set, as interrupt vectors are written).
bool parse_number(const char* text, bool hex, unsigned long lo, unsigned long hi,
                  unsigned long* out) {
  // The base is fixed here and not left to strtoul, so a leading zero does not mean octal: "010"
  // is ten. With hex set, "60" and "0x60" both give 96.
  int base = 10;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
  } else if (hex) {
    base = 16;
  }
  // strtoul would skip a leading space and accept a sign, turning "-1" into a huge number, so both
  // are refused beforehand. An empty text, or "0x" with nothing after it, ends here too.
  if (!*text || *text == '-' || *text == '+' || *text == ' ') return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, base);
  // Anything left after the digits refuses the text. A number too large for strtoul comes back as
  // ULONG_MAX, which lies above every upper bound used here.
  if (*end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Takes one or two hexadecimal digits per byte, so "2:4b:49:57:41:1" gives 02 4B 49 57 41 01. The
// bytes collect in a local array, and mac changes only when the whole text is good.
bool parse_mac(const char* text, uint8_t* mac) {
  uint8_t out[7] = {};
  int n = 0;
  const char* p = text;
  while (*p) {
    if (n == 7) return false;
    int v = 0, digits = 0;
    while (digits < 2 && ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') ||
                          (*p >= 'A' && *p <= 'F'))) {
      int c = *p >= 'a' ? *p - 'a' + 10 : *p >= 'A' ? *p - 'A' + 10 : *p - '0';
      v = v * 16 + c;
      ++digits;
      ++p;
    }
    if (digits == 0) return false;
    out[n++] = uint8_t(v);
    if (*p == ':' || *p == '-') {
      ++p;
      // A separator must have another byte after it, so "02:" is refused.
      if (!*p) return false;
    } else if (*p) {
      return false;
    }
  }
  // ARCNET station numbers have one byte, AX.25 call signs seven.
  if (n != 1 && n != 6 && n != 7) return false;
  // All seven bytes are copied, so those a shorter address does not give become zero; mac must
  // have room for seven.
  std::memcpy(mac, out, sizeof out);
  return true;
}

// The result is false in every case, so a caller can report and record the failure in one
// statement.
bool bad_setting(const char* name, const char* value, const char* expected) {
  host_failure("%s=%s cannot be used: %s", name, value, expected);
  return false;
}

// One item of KIWA_PKTDRV_FAULTS: "word" or "word=value".
bool apply_fault(const char* item, size_t len, pktdrv_faults* f) {
  char buf[64];
  if (len == 0 || len >= sizeof buf) return false;
  // item points into the whole list and is not terminated at len, so a copy is made that can be
  // cut at the '='. The copy holds up to 63 characters.
  std::memcpy(buf, item, len);
  buf[len] = 0;
  char* eq = std::strchr(buf, '=');
  const char* value = nullptr;
  if (eq) {
    *eq = 0;
    value = eq + 1;
  }
  unsigned long v = 0;
  // Without "=value" the default is taken; otherwise the value must parse and lie in range. A bare
  // "refuse_access" thus gives pd_type_inuse, 10.
  auto number = [&](unsigned long lo, unsigned long hi, unsigned long dflt) {
    if (!value) {
      v = dflt;
      return true;
    }
    return parse_number(value, false, lo, hi, &v);
  };
  if (std::strcmp(buf, "refuse_access") == 0) {
    // Zero is out of range because in the record it means that the fault is off.
    if (!number(1, 255, pd_type_inuse)) return false;
    f->refuse_access = uint8_t(v);
  } else if (std::strcmp(buf, "fail_get_address") == 0) {
    if (!number(1, 255, pd_bad_command)) return false;
    f->fail_get_address = uint8_t(v);
  } else if (std::strcmp(buf, "refuse_sends") == 0) {
    if (!number(0, 1000000, 1)) return false;
    f->refuse_sends = unsigned(v);
  } else if (std::strcmp(buf, "multicast_capacity") == 0) {
    // This word has no default: a bare "multicast_capacity" is refused before the 0 passed here
    // could be used.
    if (!value || !number(0, 32, 0)) return false;
    f->multicast_capacity = unsigned(v);
  } else if (value) {
    // The words tested below are plain switches, so "async_stuck=1" is refused, not read as on.
    // This test must stay after the words that take a value.
    return false;
  } else if (std::strcmp(buf, "async_stuck") == 0) {
    f->async_stuck = true;
  } else if (std::strcmp(buf, "async_unsupported") == 0) {
    f->async_unsupported = true;
  } else if (std::strcmp(buf, "no_multicast") == 0) {
    f->no_multicast = true;
  } else if (std::strcmp(buf, "no_driver_info") == 0) {
    f->no_driver_info = true;
  } else {
    return false;
  }
  return true;
}

// Items are applied as they are read, so those ahead of a bad one are already in *f when this
// returns false.
bool parse_faults(const char* text, pktdrv_faults* f) {
  const char* p = text;
  while (*p) {
    const char* end = std::strchr(p, ',');
    size_t len = end ? size_t(end - p) : std::strlen(p);
    if (!apply_fault(p, len, f)) return false;
    p += len;
    // A trailing comma is accepted, since the loop then finds the end of the text. Two commas in a
    // row leave an empty item, which apply_fault refuses.
    if (*p == ',') ++p;
  }
  return true;
}

// One variable and the setter for it. A setter that returns false leaves the identity as it was,
// and expected becomes the end of the message.
struct identity_key {
  const char* env;
  bool (*apply)(const char* value, pktdrv_identity* id);
  const char* expected;
};

bool set_name(const char* v, pktdrv_identity* id) {
  if (std::strlen(v) > 31) return false;
  id->name = v;
  return true;
}
// A numeric identity field within [lo, hi].
template <typename T, T pktdrv_identity::*field, unsigned long lo, unsigned long hi>
bool set_number(const char* v, pktdrv_identity* id) {
  unsigned long n;
  if (!parse_number(v, false, lo, hi, &n)) return false;
  id->*field = T(n);
  return true;
}
bool set_mac(const char* v, pktdrv_identity* id) { return parse_mac(v, id->mac); }
bool set_vector(const char* v, pktdrv_identity* id) {
  unsigned long n;
  // DOS and BIOS services of the machine sit at 0x21 and 0x2F.
  if (!parse_number(v, true, 0x20, 0xFF, &n) || n == 0x21 || n == 0x2F) return false;
  id->vector = uint8_t(n);
  return true;
}

const identity_key identity_keys[] = {
    {"KIWA_PKTDRV_NAME", set_name, "a name of at most 31 characters"},
    {"KIWA_PKTDRV_LEVEL", set_number<uint8_t, &pktdrv_identity::level, 1, 255>,
     "a functionality level 1..255"},
    {"KIWA_PKTDRV_CLASS", set_number<uint8_t, &pktdrv_identity::link_class, 1, 255>,
     "a link class number 1..255"},
    {"KIWA_PKTDRV_VERSION", set_number<uint16_t, &pktdrv_identity::version, 0, 0xFFFF>,
     "a version number 0..65535"},
    {"KIWA_PKTDRV_MTU", set_number<uint16_t, &pktdrv_identity::mtu, 1, 0xFFFF>,
     "a packet size 1..65535"},
    {"KIWA_PKTDRV_MAC", set_mac,
     "an address of 6 bytes such as 02:4b:49:57:41:01 (1 for ARCNET, 7 for AX.25)"},
    {"KIWA_PKTDRV_VECTOR", set_vector, "an interrupt vector 20..FF (hexadecimal), not 21 or 2F"},
};

}  // namespace

// The choice is built in a local and copied out only on success, so *out is untouched after a
// failure.
bool backend_parse(const char* text, backend_choice* out) {
  backend_choice c;
  if (std::strcmp(text, "slirp") == 0) {
    c.kind = backend_kind::slirp;
  } else if (std::strcmp(text, "wire") == 0 || std::strcmp(text, "wire:echo") == 0) {
    c.kind = backend_kind::wire;
    c.echo_broadcasts = std::strcmp(text, "wire:echo") == 0;
  } else if (std::strcmp(text, "none") == 0) {
    c.kind = backend_kind::none;
  } else if (starts_with(text, "tap:") || starts_with(text, "tun:")) {
    // The second letter tells "tap:" from "tun:", and both prefixes are four characters long, so
    // the device name starts at text + 4.
    c.kind = text[1] == 'a' ? backend_kind::tap : backend_kind::tun;
    c.device = text + 4;
    // A TUN device carries bare IP packets: to the stack it is a serial line.
    c.default_class = c.kind == backend_kind::tun ? link_slip : link_ethernet;
    if (c.device.empty()) {
      host_failure("KIWA_PKTDRV=%s names no device: write %s:NAME", text,
                   c.kind == backend_kind::tap ? "tap" : "tun");
      return false;
    }
  } else {
    host_failure("KIWA_PKTDRV=%s is not a backend: use slirp, tap:NAME, tun:NAME, wire or none",
                 text);
    return false;
  }
  *out = c;
  return true;
}

// Only the wire backend is told the link class. "none" leaves the switch and gives the same empty
// record as a failed opening.
backend backend_open(const backend_choice& choice, uint8_t link_class) {
  switch (choice.kind) {
    case backend_kind::slirp: return backend_slirp_open();
    case backend_kind::tap: return backend_tuntap_open(tuntap_mode::tap, choice.device.c_str());
    case backend_kind::tun: return backend_tuntap_open(tuntap_mode::tun, choice.device.c_str());
    case backend_kind::wire: {
      wire_options w;
      w.link_class = link_class;
      w.echo_broadcasts = choice.echo_broadcasts;
      return backend_wire_open(w);
    }
    case backend_kind::none: break;
  }
  return {};
}

bool pktdrv_settings_from_env(pktdrv_settings* out) {
  pktdrv_settings s;
  if (const char* b = std::getenv("KIWA_PKTDRV")) s.backend = b;
  backend_choice choice;
  // backend_parse has already printed its message. The choice serves only as a check here: the
  // settings keep the text, and on failure the other fields hold their defaults.
  if (!backend_parse(s.backend.c_str(), &choice)) {
    *out = s;
    return false;
  }
  bool ok = true;
  for (const auto& k : identity_keys) {
    const char* v = std::getenv(k.env);
    // ok only ever goes from true to false, so a good variable read later cannot hide a bad one.
    if (v && !k.apply(v, &s.identity)) ok = bad_setting(k.env, v, k.expected);
  }
  if (const char* v = std::getenv("KIWA_PKTDRV_FAULTS"); v && !parse_faults(v, &s.faults))
    ok = bad_setting("KIWA_PKTDRV_FAULTS", v,
                     "a list of refuse_access[=code], fail_get_address[=code], "
                     "refuse_sends[=k], async_stuck, async_unsupported, no_multicast, "
                     "multicast_capacity=n, no_driver_info");
  // Loss and corruption fill the same record; the boolean argument tells the two calls apart.
  if (const char* v = std::getenv("KIWA_PKTDRV_LOSS"); v && !lossy_parse(v, false, &s.lossy))
    ok = bad_setting("KIWA_PKTDRV_LOSS", v, "a percentage, or tx=N,rx=N,seed=S");
  if (const char* v = std::getenv("KIWA_PKTDRV_CORRUPT"); v && !lossy_parse(v, true, &s.lossy))
    ok = bad_setting("KIWA_PKTDRV_CORRUPT", v, "a percentage, or tx=N,rx=N,seed=S");
  if (const char* v = std::getenv("KIWA_PKTDRV_CAPTURE")) s.capture = v;
  *out = s;
  return ok;
}

}  // namespace emu
