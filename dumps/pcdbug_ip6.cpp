// The packet debugger's IPv6 text: the fixed header with the kinds of its
// addresses, then ICMPv6, UDP or TCP by the fixed header's next header.
#define KIWA_MODULE_NAME "pcdbug"
#include <cstdio>
#include <cstring>

#include "core/bounded.h"
#include "core/netaddr.h"
#include "core/strings.h"
#include "diag/pcdbug.h"
#include "dumps/pcdbug_dump.h"
#include "dumps/pcdbug_proto.h"
#include "net/chksum.h"

namespace kiwa {

namespace {

// The fixed header's layout.
constexpr size_t IP6_HDR = 40, IP6_PLEN_AT = 4, IP6_NEXT_AT = 6, IP6_HOPS_AT = 7, IP6_SRC_AT = 8,
                 IP6_DST_AT = 24;
constexpr uint8_t NH_TCP = 6, NH_UDP = 17, NH_ICMP6 = 58;
constexpr size_t IP6_OTHER_MAX = 1420;   // hex dump of another next header's payload
// A router advertisement is read up to byte 15, the end of its retransmit time. A neighbour
// solicitation has 8 bytes and then a 16-byte target, so its options start at 24.
constexpr size_t ICMP6_HDR = 8, ICMP6_RA_MIN = 16, ICMP6_NS_MIN = 24, UDP_HDR = 8;
// Leaves out the terminating zero, for which the buffers add one byte.
constexpr size_t OPTION_TEXT_MAX = 50;

bool proto_on(int flag) { return dbug_cfg.proto[flag] != 0; }

const char* next_header_name(uint8_t nh) {
  switch (nh) {
    case 0: return "HBH";
    case 6: return "TCP";
    case 17: return "UDP";
    case 41: return "IPV6";
    case 43: return "ROUTE";
    case 44: return "FRAG";
    case 50: return "ESP";
    case 51: return "AUTH";
    case 58: return "ICMP6";
    case 59: return "NONE";
    case 60: return "DEST";
    default: return "??";
  }
}

// Both tables are indexed by type, 1 to 4 and 128 to 140, so the order of their entries is fixed:
// type 135 reads infos[7]. Other types are written to buf, which must outlive the returned
// pointer.
const char* icmp6_type_name(uint8_t type, char buf[24]) {
  static const char* const errors[] = {"Dest unreach", "Pkt too big", "Time exceeded", "Param problem"};
  static const char* const infos[] = {
      "Echo request",          "Echo reply",      "Member query",        "Member report",
      "Member reduction",      "Router solicitation", "Router advert",   "Neighbor solicitation",
      "Neighbor advert",       "Redirect",        "Router renum",        "Who are you request",
      "Who are you reply"};
  if (type >= 1 && type <= 4) return errors[type - 1];
  if (type >= 128 && type <= 140) return infos[type - 128];
  std::snprintf(buf, 24, "Unknown type %d", type);
  return buf;
}

// Reads 16 bytes at a. The order of the tests matters: the all-zero address and the loopback both
// begin with twelve zero bytes and would otherwise be taken for ip4-compat. Each non-empty text
// ends in a space because the caller's format puts none after it.
const char* address_kind(const uint8_t* a) {
  static const uint8_t zero[16] = {};
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a, zero, 16) == 0) return "(anycast) ";
  if (a[0] == 0xFF) return "(multicast) ";
  if (std::memcmp(a, mapped, 12) == 0) return "(ip4-mapped) ";
  if (std::memcmp(a, zero, 15) == 0 && a[15] == 1) return "(loopback) ";
  if (std::memcmp(a, zero, 12) == 0) return "(ip4-compat) ";
  return "";
}

struct ip6_texts {
  char src[64], dst[64];
};
ip6_texts texts_of(bounded_reader ip) {
  ip6_texts t;
  // Each text is copied into the struct before ip6_to_text is called again, so the two results
  // don't depend on that function's storage.
  str_copy_bounded(t.src, ip.has(IP6_SRC_AT, 16) ? ip6_to_text(ip.data() + IP6_SRC_AT) : "(null)", sizeof t.src);
  str_copy_bounded(t.dst, ip.has(IP6_DST_AT, 16) ? ip6_to_text(ip.data() + IP6_DST_AT) : "(null)", sizeof t.dst);
  return t;
}

bool sum_ok(bounded_reader ip, uint8_t nh, bounded_reader data) {
  // The data includes its own checksum field, so an intact message adds up to 0xFFFF together with
  // the pseudo header. The addresses come from ip, which must hold the full fixed header.
  return _ip6_pseudo_checksum(ip.data(), nh, data.data(), unsigned(data.size())) == 0xFFFF;
}

// The options of a neighbour solicitation: each advances by its length in
// units of eight bytes, and a length of 0 ends the walk.
void option_text(bounded_reader opts, char text[OPTION_TEXT_MAX + 1]) {
  size_t n = 0;
  text[0] = '\0';
  for (size_t at = 0; opts.has(at, 2);) {
    uint8_t type = opts.u8(at), len = opts.u8(at + 1);
    char one[48];
    if (type == 1 && opts.has(at + 2, 6)) {
      uint8_t mac[8] = {};
      std::memcpy(mac, opts.data() + at + 2, 6);
      std::snprintf(one, sizeof one, "src MAC %s, ", mac_to_text(mac));
    } else if (type == 0) {
      std::snprintf(one, sizeof one, "EOL, ");
    } else {
      std::snprintf(one, sizeof one, "opt %d?, ", type);
    }
    size_t l = std::strlen(one);
    // The text is all or nothing: five entries of "opt 200?, " fill exactly 50 characters, and a
    // sixth empties the text, so that no Opt line is printed.
    if (n + l > OPTION_TEXT_MAX) {
      text[0] = '\0';
      return;
    }
    std::memcpy(text + n, one, l + 1);
    n += l;
    if (len == 0) break;
    // A length of 1 means 8 bytes, the size of a source MAC option: 2 bytes of type and length
    // plus 6 of address.
    at += size_t(len) * 8;
  }
  // Drops the ", " after the last entry.
  if (n >= 2) text[n - 2] = '\0';
}

void icmp6_lines(bounded_reader ip, bounded_reader m) {
  if (!m.has(ICMP6_HDR)) {
    dbug_printf("ICMP6: Short packet\n");
    return;
  }
  uint8_t type = m.u8(0);
  // opts starts empty and only a complete neighbour solicitation fills it, which is what the test
  // before the Opt line relies on.
  char name[24], text[160], opts[OPTION_TEXT_MAX + 1] = "";
  const char* tn = icmp6_type_name(type, name);
  if (type == 134) {
    if (m.has(ICMP6_RA_MIN))
      std::snprintf(text, sizeof text, "%s, hop-lim %d, managed %d, lifetime %u\n       reach-time %lu, retrans-time %lu",
                    tn, m.u8(4), m.u8(5) >> 7, m.be16(6), (unsigned long)m.be32(8), (unsigned long)m.be32(12));
    else
      std::snprintf(text, sizeof text, "%s, short packet", tn);
  } else if (type == 135) {
    if (m.has(ICMP6_NS_MIN)) {
      std::snprintf(text, sizeof text, "Neighbor solicitation, target %s", ip6_to_text(m.data() + 8));
      option_text(m.sub(ICMP6_NS_MIN), opts);
    } else {
      std::snprintf(text, sizeof text, "%s, short packet", tn);
    }
  } else {
    std::snprintf(text, sizeof text, "%s", tn);
  }
  dbug_printf("ICMP6: %s, code %d\n       chksum %04X (%s)\n", text, m.u8(1), m.mem16(2),
              sum_ok(ip, NH_ICMP6, m) ? "ok" : "ERROR");
  if (opts[0]) dbug_printf("       Opt: %s\n", opts);
}

void udp6_lines(const void* sock, bounded_reader ip, bounded_reader u) {
  if (!u.has(UDP_HDR)) {
    dbug_printf("UDP:   short header, %u bytes\n", unsigned(u.size()));
    dbug_hexdump_view(u, u.size());
    return;
  }
  ip6_texts t = texts_of(ip);
  uint16_t ulen = u.be16(4);
  dbug_socket_line("UDP", sock, t.src, u.be16(0), t.dst, u.be16(2));
  // Unlike the IPv4 printer this one has no n/a: IPv6 normally requires a UDP checksum, so a field
  // of 0 is tested like any other value.
  dbug_printf("       len %d, chksum %04X (%s)\n", ulen, u.be16(6), sum_ok(ip, NH_UDP, u) ? "ok" : "ERROR");
  size_t claimed = ulen > UDP_HDR ? ulen - UDP_HDR : 0;
  // Cut to the length UDP claims, so payload bytes beyond it are not dumped. A claim below 8
  // counts as no data.
  bounded_reader data = u.sub(UDP_HDR, claimed);
  if (data.size() >= 12 && dbug_dns_port(u.be16(0), u.be16(2)))
    dbug_dump_dns(data, 0);
  else
    dbug_hexdump_view(data, claimed);
}

}  // namespace

void dbug_dump_ip6(bounded_reader ip) {
  if (!proto_on(DBUG_P_IP)) return;
  if (!ip.has(IP6_HDR)) {
    dbug_printf("IP6:   short header, %u bytes\n", unsigned(ip.size()));
    dbug_hexdump_view(ip, ip.size());
    return;
  }
  ip6_texts t = texts_of(ip);
  dbug_printf("IP6:   %s %s-> %s %s\n", t.src, address_kind(ip.data() + IP6_SRC_AT), t.dst,
              address_kind(ip.data() + IP6_DST_AT));
  uint8_t nh = ip.u8(IP6_NEXT_AT);
  uint16_t plen = ip.be16(IP6_PLEN_AT);
  // Byte 0 is split into version and priority, and the next three bytes are printed one by one: 60
  // 0A BC DE gives ver 6, pri 0, flow 10,188,222.
  dbug_printf("       ver %d, pri %d, flow %d,%d,%d, len %u, next-hdr %s (%u), hop-lim %d\n", ip.u8(0) >> 4,
              ip.u8(0) & 0x0F, ip.u8(1), ip.u8(2), ip.u8(3), plen, next_header_name(nh), nh,
              ip.u8(IP6_HOPS_AT));
  // The has() test above keeps the subtraction from wrapping. With 60 bytes present and a payload
  // length of 100, the marker is given 20 and 100.
  if (ip.size() - IP6_HDR < plen) dbug_short_marker(ip.size() - IP6_HDR, plen);
}

// Extension headers are not walked: a packet whose fixed header names one, such as 44 for a
// fragment, gets the plain hex dump even if TCP or UDP follows. The same dump serves a known
// protocol whose own switch is off, provided IP text is on.
void dbug_dump_ip6_payload(const void* sock, bounded_reader ip) {
  if (!ip.has(IP6_HDR)) return;
  uint8_t nh = ip.u8(IP6_NEXT_AT);
  bounded_reader payload = ip.sub(IP6_HDR, ip.be16(IP6_PLEN_AT));
  if (nh == NH_ICMP6 && proto_on(DBUG_P_ICMP))
    icmp6_lines(ip, payload);
  else if (nh == NH_UDP && proto_on(DBUG_P_UDP))
    udp6_lines(sock, ip, payload);
  else if (nh == NH_TCP && proto_on(DBUG_P_TCP))
    dbug_dump_tcp(sock, ip);
  else if (proto_on(DBUG_P_IP))
    dbug_hexdump_view(payload, payload.size() < IP6_OTHER_MAX ? payload.size() : IP6_OTHER_MAX);
}

}  // namespace kiwa
