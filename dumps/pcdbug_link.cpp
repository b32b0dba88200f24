// The packet debugger's link layer text: the link lines of every class, the
// choice of dump by frame type, ARP and RARP, PPPoE discovery tags and
// sessions with LCP and IPCP, and the hex dump every layer ends with.
#define KIWA_MODULE_NAME "pcdbug"
#include <cstdio>
#include <cstring>

#include "core/bounded.h"
#include "core/misc.h"
#include "core/netaddr.h"
#include "diag/pcdbug.h"
#include "dumps/pcdbug_dump.h"
#include "dumps/pcdbug_proto.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"

namespace kiwa {

namespace {

// One row of a number-to-name table. The names are string literals, so a pointer handed out by
// name_of stays valid for the whole run and needs no copy.
struct value_name {
  uint32_t value;
  const char* name;
};
// Searches linearly and returns the first match, or nullptr for a number the table lacks. Callers
// must supply their own fallback text, since a null name must not reach a %s. N is deduced from
// the array, so a table can grow without a count to update.
template <size_t N>
const char* name_of(const value_name (&table)[N], uint32_t value) {
  for (const value_name& v : table)
    if (v.value == value) return v.name;
  return nullptr;
}

// Shared by LCP and IPCP through ppp_head. A code missing here is shown by number in the caller's
// format: code 12 of an LCP packet becomes "LCP-#12".
const value_name ppp_codes[] = {
    {1, "ConfReq"}, {2, "ConfAck"},  {3, "ConfNak"},  {4, "ConfRej"},
    {5, "TermReq"}, {6, "TermAck"},  {7, "CodeRej"},  {8, "ProtRej"},
    {9, "EchoReq"}, {10, "EchoRep"}, {11, "Discard"},
};
const value_name lcp_options[] = {
    {0, "reserved"}, {1, "MRU"},   {2, "AsyncMap"}, {3, "AUTH"},      {4, "QUAL"},
    {5, "MAGIC"},    {7, "PCOMP"}, {8, "ACFcomp"},  {13, "CallBack"},
};
const value_name lcp_auth_protocols[] = {{0xC023, "PAP"}, {0xC223, "CHAP"}};
const value_name chap_algorithms[] = {{5, "MD5"}, {128, "MS"}};
const value_name lcp_quality_protocols[] = {{0xC025, "LQR"}};
// Looked up for a session's protocol word and for the protocol quoted in an LCP ProtRej. A name
// here does not mean there is a decoder: pppoe_session has cases for IP, LCP, IPCP and CCP, and
// the rest go to the hex dump.
const value_name ppp_protocols[] = {
    {0x21, "IP"},     {0x57, "IP6"},    {0x2B, "IPX"},  {0x2D, "VJC"},   {0x2F, "VJNC"},
    {0x8021, "IPCP"}, {0x802B, "IPXCP"}, {0xC021, "LCP"}, {0xC025, "LQR"}, {0x80FD, "CCP"},
    {0xC023, "PAP"},  {0xC223, "CHAP"}, {0xC029, "CBCP"}, {0xFD, "COMP"},
};
const value_name ipcp_options[] = {
    {0, "reserved"}, {1, "Addrs"},   {2, "Compr"}, {3, "Addr"},
    {129, "DNS1"},   {130, "Wins1"}, {131, "DNS2"}, {132, "Win2"},
};
// Keyed by the one-byte protocol id and used for the link line alone. What gets decoded is decided
// separately in frame_type, so a new id that needs a dump must be added there too.
const value_name arcnet_protocols[] = {
    {0x00, "DataPoint Boot"},  {0x01, "DataPoint Mount"}, {0x08, "PowerLAN Beacon"},
    {0xF3, "PowerLAN Beacon2"}, {0x80, "Diagnose"},       {0xC4, "IPv6"},
    {0xCD, "BACNET"},          {0xD4, "IPv4 (RFC-1201)"}, {0xD5, "ARP (RFC-1201)"},
    {0xD6, "RARP (RFC-1201)"}, {0xDD, "AppleTalk"},       {0xE8, "Raw Ether"},
    {0xEC, "Novell Encap"},    {0xF0, "IPv4 (RFC-1051)"}, {0xF1, "ARP (RFC-1051)"},
    {0xF7, "Banyan"},          {0xFA, "IPX"},             {0xFB, "LanSoft"},
};
const value_name frame_types[] = {
    {ETYPE_IP4, "IP"},
    {ETYPE_ARP, "ARP"},
    {ETYPE_RARP, "RARP"},
    {ETYPE_PPPOE_DISC, "PPPoE DISCOVERY"},
    {ETYPE_PPPOE_SESS, "PPPoE SESSION"},
    {ETYPE_IP6, "IP6"},
};

constexpr uint16_t PPP_IP4 = 0x0021, PPP_IPCP = 0x8021, PPP_LCP = 0xC021, PPP_CCP = 0x80FD;
// An Ethernet type word below 0x0600 is an IEEE 802.3 length, not a type: the largest, 1500, is
// 0x05DC. 0xFFFF lies above that limit and so needs its own test.
constexpr uint16_t TYPE_IPX = 0xFFFF, TYPE_LLC_BELOW = 0x0600;
constexpr unsigned PPPOE_HDR = 6, PPPOE_MAX_LEN = 1492, IP_UNKNOWN_MAX = 1500;
// Bounds the recursion in lcp_lines. Depths 0 to 3 descend into the quoted packet and depth 4 hex
// dumps it, so one frame prints at most five nested LCP head lines.
constexpr int PPP_REJECT_DEPTH = 4;   // code rejects quoted inside code rejects

bool hexdump_on() { return dbug_cfg.hexdump != 0; }
bool proto_on(int flag) { return dbug_cfg.proto[flag] != 0; }

// A hardware address of the view: six bytes copied out, so the text routine
// never reads past the frame whatever width it shows.
const char* mac_at(bounded_reader r, size_t off) {
  // The buffer starts as zeros, so an address that is not wholly inside the view is shown as all
  // zeros and not as stray stack bytes.
  uint8_t a[8] = {};
  if (r.has(off, 6)) std::memcpy(a, r.data() + off, 6);
  return mac_to_text(a);
}

// The low bit of the first byte marks a group address. Broadcast has that bit set too, so it must
// be tested first or it would be labelled multicast.
const char* mac_kind(bounded_reader r, size_t off) {
  if (!r.has(off, 6)) return "";
  if (std::memcmp(r.data() + off, _eth_broadcast_mac, 6) == 0) return "(broadcast)";
  return (r.data()[off] & 1) ? "(multicast)" : "";
}

// The text goes into the caller's buffer, so a line with several addresses needs a separate buffer
// for each; sharing one would make them all show the same address.
const char* ip4_at(bounded_reader r, size_t off, char buf[20]) {
  return ip4_to_text(buf, r.be32(off));
}

// A header that is not all there: what arrived, as it is.
void short_header(const char* label, bounded_reader r) {
  dbug_printf("%sshort header, %u bytes\n", label, unsigned(r.size()));
  dbug_hexdump_view(r, r.size());
}

// --- The link lines ---------------------------------------------------------------

// Where the class's link header ends and where its type word lies.
struct link_geometry {
  unsigned header, type_at;
};
// The offsets here and the fixed ones in the *_lines functions describe the same headers and must
// change together. For Ethernet, two 6-byte addresses put the type at 12 and the payload at 14.
// ARCNET differs in that its type_at points at a single protocol byte inside the header, not at a
// word at its end.
link_geometry geometry_of_class() {
  switch (_pktdevclass) {
    case PDCLASS_TOKEN:
    case PDCLASS_TOKEN_ALT: return {22, 20};
    case PDCLASS_FDDI: return {21, 19};
    case PDCLASS_ARCNET: return {6, 2};
    default: return {14, 12};
  }
}

const char* type_name(uint16_t type) {
  const char* n = name_of(frame_types, type);
  return n ? n : "unknown";
}

// Relies on link_lines having checked for the 14 header bytes. The 0xFFFF test and the length test
// come before the plain type, so neither of those values is printed as an unknown type.
void ether_lines(bounded_reader f) {
  dbug_printf("ETH:   destin %s %s\n       source %s %s\n", mac_at(f, 0), mac_kind(f, 0),
              mac_at(f, 6), mac_kind(f, 6));
  uint16_t type = f.be16(12);
  if (type == TYPE_IPX)
    dbug_printf("       Novell IPX\n");
  else if (type < TYPE_LLC_BELOW)
    dbug_printf("       IEEE 802.3 encap (LLC: DSAP %02X, SSAP %02X, len %u)\n", f.u8(14), f.u8(15),
                type);
  else
    dbug_printf("       type %s (%04X)\n", type_name(type), type);
}

// Access control and frame control come first, which shifts the addresses to 2 and 8. The LLC
// bytes start at 14, and the type word sits at 20, the same offset geometry_of_class gives.
void token_lines(bounded_reader f) {
  uint16_t type = f.be16(20);
  dbug_printf("TR:    destin %s, AC %02X, FC %02X\n       source %s, DSAP %02X, SSAP %02X, Ctrl %02X\n"
              "       type %s (%04X)\n",
              mac_at(f, 2), f.u8(0), f.u8(1), mac_at(f, 8), f.u8(14), f.u8(15), f.u8(16),
              type_name(type), type);
}

void fddi_lines(bounded_reader f) {
  uint16_t type = f.be16(19);
  dbug_printf("FDDI:  destin %s, FC %02X\n       source %s, DSAP %02X, SSAP %02X, Ctrl %02X\n"
              "       type %s (%04X)\n",
              mac_at(f, 1), f.u8(0), mac_at(f, 7), f.u8(13), f.u8(14), f.u8(15), type_name(type), type);
}

// ARCNET addresses are one byte each: source at 0, destination at 1. A flags byte of 0xFF marks an
// exception packet.
void arcnet_lines(bounded_reader f) {
  uint8_t flags = f.u8(3), id = f.u8(2);
  const char* name = name_of(arcnet_protocols, id);
  char unknown[16];
  // An id without a name is shown in decimal, so 0x10 prints as "?16". The buffer is declared
  // outside this block because name still points into it when the line is printed.
  if (!name) {
    std::snprintf(unknown, sizeof unknown, "?%u", unsigned(id));
    name = unknown;
  }
  dbug_printf("ARCNET:destin %02X, flags %02X, sequence %04X\n       source %02X  %s\n       type %s\n",
              f.u8(1), flags, f.mem16(4), f.u8(0), flags == 0xFF ? "Exc-packet" : "", name);
}

void link_lines(bounded_reader f) {
  link_geometry g = geometry_of_class();
  // This one check covers the fixed header offsets the class printers read, so it has to stay
  // ahead of the switch.
  if (!f.has(g.header)) {
    short_header("LINK:  ", f);
    return;
  }
  switch (_pktdevclass) {
    case PDCLASS_TOKEN:
    case PDCLASS_TOKEN_ALT: token_lines(f); break;
    case PDCLASS_FDDI: fddi_lines(f); break;
    case PDCLASS_ARCNET: arcnet_lines(f); break;
    default: ether_lines(f); break;
  }
}

// --- ARP and RARP --------------------------------------------------------------------

void arp_lines(bounded_reader p, bool rarp) {
  const char* label = rarp ? "RARP:  " : "ARP:   ";
  // 28 bytes is an ARP body for 6-byte hardware and 4-byte IP addresses: 8 fixed bytes, then 6 + 4
  // for the sender and 6 + 4 for the target. That puts the addresses at 8, 14, 18 and 24.
  if (!p.has(28)) {
    short_header(label, p);
    return;
  }
  // Operations 1 and 2 are the ARP request and reply, 3 and 4 the RARP pair. One test serves both
  // because the label already tells the protocols apart.
  uint16_t op = p.be16(6);
  const char* op_name = (op == 1 || op == 3) ? "Request" : (op == 2 || op == 4) ? "Reply" : "? op";
  char spa[20], tpa[20];
  dbug_printf("%s%s (%d), hw %04X, type %04X\n       %s (%s) -> %s (%s)\n", label, op_name, op,
              p.mem16(0), p.be16(2), mac_at(p, 8), ip4_at(p, 14, spa), mac_at(p, 18),
              ip4_at(p, 24, tpa));
}

// --- PPP: LCP and IPCP -----------------------------------------------------------------

const char* code_name(uint8_t code, const char* fallback, char buf[24]) {
  const char* n = name_of(ppp_codes, code);
  if (n) return n;
  std::snprintf(buf, 24, fallback, code);
  return buf;
}

// The fallback is used as a printf format and must take exactly one unsigned-sized integer:
// "AUTH-%x" with 0xC123 gives "AUTH-c123". The result may point into buf, so buf must outlive its
// use.
const char* named_or(const char* name, const char* fallback, uint32_t value, char buf[24]) {
  if (name) return name;
  std::snprintf(buf, 24, fallback, unsigned(value));
  return buf;
}

// The option's fields beyond its two head bytes, printed only where the
// packet holds them: a length byte that lies leaves the rest unread.
void lcp_option(bounded_reader pkt, size_t at, uint8_t type, uint8_t len) {
  char b1[24], b2[24];
  dbug_printf("<%s ", named_or(name_of(lcp_options, type), "option-#%d", type, b1));
  // A zero length byte means the option has no usable fields, so just its name is shown;
  // walk_ppp_options then ends the walk.
  if (len != 0) {
    switch (type) {
      case 1:
        if (pkt.has(at + 2, 2)) dbug_printf("%u", pkt.be16(at + 2));
        break;
      case 2:
      case 5:
        if (pkt.has(at + 2, 4)) dbug_printf("0x%08lX", (unsigned long)pkt.be32(at + 2));
        if (pkt.has(at + 6, 2)) dbug_printf("%04X", pkt.be16(at + 6));
        break;
      case 3:
        if (pkt.has(at + 2, 2))
          dbug_printf("%s", named_or(name_of(lcp_auth_protocols, pkt.be16(at + 2)), "AUTH-%x",
                                     pkt.be16(at + 2), b1));
        // The algorithm byte exists only in an option longer than 4. A PAP option is exactly 4
        // long, so the byte at offset 4 already belongs to the next option and must not be shown
        // as an algorithm.
        if (len > 4 && pkt.has(at + 4, 1))
          dbug_printf(" %s", named_or(name_of(chap_algorithms, pkt.u8(at + 4)), "%x", pkt.u8(at + 4), b2));
        break;
      case 4:
        if (pkt.has(at + 2, 2))
          dbug_printf("%s", named_or(name_of(lcp_quality_protocols, pkt.be16(at + 2)), "QUAL-%x",
                                     pkt.be16(at + 2), b1));
        break;
      default: break;
    }
  }
  dbug_printf(">");
}

// Works like lcp_option but for IPCP's own option numbers: type 3 is an authentication protocol
// there and an IP address here, so the two cannot share a table or a switch.
void ipcp_option(bounded_reader pkt, size_t at, uint8_t type) {
  char b1[24], a1[20], a2[20];
  dbug_printf("<%s ", named_or(name_of(ipcp_options, type), "option-#%d", type, b1));
  switch (type) {
    case 1:
      if (pkt.has(at + 2, 8)) dbug_printf("addrs %s %s", ip4_at(pkt, at + 2, a1), ip4_at(pkt, at + 6, a2));
      break;
    case 2:
      // Printed in decimal: Van Jacobson compression, protocol 0x002D, appears as "compress 45".
      if (pkt.has(at + 2, 2)) dbug_printf("compress %u", pkt.be16(at + 2));
      break;
    case 3:
      if (pkt.has(at + 2, 4)) dbug_printf("addr %s", ip4_at(pkt, at + 2, a1));
      break;
    case 129:
    case 131:
      if (pkt.has(at + 2, 4)) dbug_printf("MS-DNS %s", ip4_at(pkt, at + 2, a1));
      break;
    case 130:
    case 132:
      if (pkt.has(at + 2, 4)) dbug_printf("MS-WINS %s", ip4_at(pkt, at + 2, a1));
      break;
    default: break;
  }
  dbug_printf(">");
}

// The packet as its length field says, cut to what arrived.
bounded_reader ppp_packet(bounded_reader p) { return p.has(4) ? p.sub(0, p.be16(2)) : p; }

// Options from byte 4: each advances by its length byte, and a length below
// two (a peer's zero) ends the walk instead of spinning on one option.
template <class Fn>
void walk_ppp_options(bounded_reader pkt, Fn each) {
  // The first four bytes are code, id and the length word. An option of length 4 at offset 4 puts
  // the next one at 8.
  size_t at = 4;
  while (pkt.has(at, 3)) {
    uint8_t type = pkt.u8(at), len = pkt.u8(at + 1);
    // The option is shown before its length is judged, so one with a bad length still appears once
    // in the output.
    each(at, type, len);
    if (len < 2) break;
    at += len;
  }
}

// The head line of an LCP or IPCP packet; false when its four head bytes
// are not all there. *pkt is the packet its length field gives.
bool ppp_head(bounded_reader p, const char* label, const char* fallback, bounded_reader* pkt) {
  if (!p.has(4)) {
    short_header(label, p);
    return false;
  }
  *pkt = ppp_packet(p);
  char b[24];
  // The line is left open on purpose: the options or values follow on it, and lcp_lines or
  // ipcp_lines writes the newline.
  dbug_printf("%s%s id=0x%02x ", label, code_name(pkt->u8(0), fallback, b), pkt->u8(1));
  return true;
}

// The code decides what follows the head: 1 to 4 carry options, 7 quotes a whole rejected packet,
// 8 starts with the rejected protocol, and 9 to 11 start with a magic number. Other codes get the
// head line alone.
void lcp_lines(bounded_reader p, int depth) {
  bounded_reader pkt;
  if (!ppp_head(p, "LCP:   ", "LCP-#%d", &pkt)) return;
  char b[24];
  uint8_t code = pkt.u8(0);
  if (code >= 1 && code <= 4) {
    walk_ppp_options(pkt, [&](size_t at, uint8_t type, uint8_t len) { lcp_option(pkt, at, type, len); });
  } else if (code == 7) {
    // Ends the head line first, because the quoted packet prints a head line of its own. The
    // return below then skips the common newline, which would leave a blank line.
    dbug_printf("\n");
    if (depth < PPP_REJECT_DEPTH)
      lcp_lines(pkt.sub(4), depth + 1);
    else
      dbug_hexdump_view(pkt.sub(4), pkt.size() - 4);
    return;
  } else if (code == 8) {
    if (pkt.has(4, 2))
      dbug_printf("prot=%s", named_or(name_of(ppp_protocols, pkt.be16(4)), "PROT-%#x", pkt.be16(4), b));
  } else if (code >= 9 && code <= 11) {
    if (pkt.has(4, 4)) dbug_printf("magic=0x%08lX", (unsigned long)pkt.be32(4));
  }
  dbug_printf("\n");
}

void ipcp_lines(bounded_reader p) {
  bounded_reader pkt;
  if (!ppp_head(p, "IPCP:  ", "IPCP-#%d", &pkt)) return;
  uint8_t code = pkt.u8(0);
  if (code >= 1 && code <= 4)
    walk_ppp_options(pkt, [&](size_t at, uint8_t type, uint8_t) { ipcp_option(pkt, at, type); });
  dbug_printf("\n");
}

// --- PPPoE ---------------------------------------------------------------------------

// A tag's text: names cut to 88 characters, cookies as dashed hex as far as
// the 96-byte text area goes.
void pppoe_tag_text(uint16_t type, bounded_reader v, char text[96]) {
  // The cut bounds how much of a peer's text is read; the tag is not null-terminated, so the
  // precision in %.*s is what stops the read. snprintf then limits prefix and text together to 95
  // characters.
  int n = int(v.size() > 88 ? 88 : v.size());
  // A view may have no data pointer, and an empty literal stands in so that %s never gets a null.
  const char* s = v.data() ? reinterpret_cast<const char*>(v.data()) : "";
  char a1[20], a2[20], a3[20];
  switch (type) {
    case 0x0000: std::snprintf(text, 96, "end"); break;
    case 0x0101: std::snprintf(text, 96, "service-name `%.*s'", n, s); break;
    case 0x0102: std::snprintf(text, 96, "AC-name `%.*s'", n, s); break;
    case 0x0111: std::snprintf(text, 96, "host URL `%.*s'", n, s); break;
    case 0x0112: std::snprintf(text, 96, "msg-of-the-minute `%.*s'", n, s); break;
    case 0x0103:
    case 0x0104: {
      size_t len = size_t(std::snprintf(text, 96, "%s", type == 0x0103 ? "host-uniq " : "AC-cookie "));
      // Each byte takes three characters and the terminator one, hence the 4. Both prefixes are 10
      // long, so 28 bytes fit: 10 + 28 * 3 = 94, and the next would need 98. Without the bound,
      // snprintf would return more than it stored and len would run past the buffer.
      for (size_t i = 0; i < v.size() && len + 4 <= 96; ++i)
        len += size_t(std::snprintf(text + len, 96 - len, "%02X-", v.u8(i)));
      // Drops the dash after the last byte. For an empty value the last character is the prefix's
      // space, which stays.
      if (text[len - 1] == '-') text[len - 1] = '\0';
      break;
    }
    case 0x0105:   // RFC 2516's Vendor-Specific tag: its vendor number
      if (v.has(4)) std::snprintf(text, 96, "vendor spec ID %08lX", (unsigned long)v.mem32(0));
      else std::snprintf(text, 96, "vendor spec ID ?");
      break;
    case 0x0106:
      if (v.has(2)) std::snprintf(text, 96, "relay session %d", v.mem16(0));
      else std::snprintf(text, 96, "relay session ?");
      break;
    case 0x0121:
      if (v.has(16))
        std::snprintf(text, 96, "route add: %s %s %s / %lu", ip4_at(v, 0, a1), ip4_at(v, 4, a2),
                      ip4_at(v, 8, a3), (unsigned long)v.be32(12));
      else std::snprintf(text, 96, "route add: ?");
      break;
    case 0x0201: std::snprintf(text, 96, "service error"); break;
    case 0x0202: std::snprintf(text, 96, "AC-system err"); break;
    case 0x0203: std::snprintf(text, 96, "generic error"); break;
    default: std::snprintf(text, 96, "unknown %04X", type); break;
  }
}

// The tags up to the PPPoE length; one whose length runs past the tags
// shows what is there and ends the walk.
void pppoe_tags(bounded_reader tags) {
  char text[96];
  size_t at = 0;
  // Four bytes are a tag's type and length. A tag of length 0 still advances by 4, so the walk
  // cannot stall.
  while (tags.has(at, 4)) {
    uint16_t type = tags.be16(at), len = tags.be16(at + 2);
    bounded_reader v = tags.sub(at + 4, len);
    pppoe_tag_text(type, v, text);
    dbug_printf("        tag: %s\n", text);
    if (v.size() < len) {
      dbug_short_marker(v.size(), len);
      return;
    }
    at += 4 + size_t(len);
  }
  // One to three bytes left over cannot hold another tag head, so they are reported against the 4
  // one needs.
  if (at < tags.size()) dbug_short_marker(tags.size() - at, 4);
}

// claimed is the length from the PPPoE header, which may exceed the body that arrived. It is
// passed along so the hex dump can report how much is missing.
void pppoe_session(const void* sock, bounded_reader body, unsigned claimed) {
  if (!body.has(2)) {
    dbug_short_marker(body.size(), 2);
    return;
  }
  uint16_t proto = body.be16(0);
  char b[24];
  dbug_printf("        Protocol %04X (%s)\n", proto, named_or(name_of(ppp_protocols, proto), "%u??", proto, b));
  bounded_reader data = body.sub(2);
  switch (proto) {
    case PPP_IP4:
      dbug_dump_ip4(data);
      dbug_dump_ip4_payload(sock, data);
      break;
    case PPP_LCP: dbug_dump_ppp(data); break;
    case PPP_IPCP: ipcp_lines(data); break;
    case PPP_CCP: break;
    // claimed includes the two protocol bytes that data no longer has, so they come off the count;
    // otherwise a complete packet would be marked as two bytes short.
    default: dbug_hexdump_view(data, claimed > 2 ? claimed - 2 : 0); break;
  }
}

void pppoe_lines(const void* sock, bounded_reader p, bool session) {
  if (!p.has(PPPOE_HDR)) {
    short_header("PPPOE:  ", p);
    return;
  }
  uint8_t vt = p.u8(0), code = p.u8(1);
  uint16_t len = p.be16(4);
  // Version and type must both be 1, which makes the byte 0x11. A failed check ends the dump here,
  // because the length could not be relied on to delimit the body.
  if (vt != 0x11 || len > PPPOE_MAX_LEN) {
    dbug_printf("PPPOE:  bogus header: ver %u, type %u, len %u\n", vt & 0x0F, vt >> 4, len);
    return;
  }
  dbug_printf("PPPOE:  %s, len %u, code %s (%04X), session %d\n", session ? "Session" : "Discovery", len,
              pppoe_code_name(code), code, p.be16(2));
  // Cutting to the length field keeps the padding of a short Ethernet frame from being read as
  // further tags.
  bounded_reader body = p.sub(PPPOE_HDR, len);
  if (body.size() < len) dbug_short_marker(body.size(), len);
  if (session)
    pppoe_session(sock, body, len);
  else
    pppoe_tags(body);
}

// --- The dispatch ---------------------------------------------------------------------

void ip_packet(const void* sock, bounded_reader ip) {
  // The version comes from the packet's own first nibble, not from the frame type, since serial
  // frames arrive here without one. An empty packet counts as version 0.
  uint8_t ver = ip.has(1) ? ip.u8(0) >> 4 : 0;
  if (ver == 4) {
    dbug_dump_ip4(ip);
    dbug_dump_ip4_payload(sock, ip);
  } else if (ver == 6) {
    dbug_dump_ip6(ip);
    dbug_dump_ip6_payload(sock, ip);
  } else {
    dbug_printf("IP?:   ver %d\n", ver);
    // With no known version, the IPv4 total length field is tried as the size and capped at 1500.
    // A claim of 0xFFFF with 60 bytes present dumps 60 and, with the hex dump on, adds a "60 of
    // 1500" marker.
    unsigned claimed = ip.has(4) ? ip.be16(2) : unsigned(ip.size());
    dbug_hexdump_view(ip, claimed < IP_UNKNOWN_MAX ? claimed : IP_UNKNOWN_MAX);
  }
}

// The frame type: the type word, or what an ARCNET protocol id stands for.
uint16_t frame_type(bounded_reader f, link_geometry g) {
  if (_pktdevclass != PDCLASS_ARCNET) return f.be16(g.type_at);
  uint8_t id = f.u8(g.type_at);
  if (id == 0xF0 || id == 0xD4) return ETYPE_IP4;
  if (id == 0xF1 || id == 0xD5) return ETYPE_ARP;
  // Other ARCNET ids become 0, which matches no case in dispatch and so ends in the hex dump.
  return 0;
}

void dispatch(const void* sock, bounded_reader f) {
  link_geometry g = geometry_of_class();
  if (!f.has(g.header)) {
    // With the link lines on, link_lines has already reported the short header, so it is not
    // printed twice.
    if (!proto_on(DBUG_P_ETH)) short_header("LINK:  ", f);
    return;
  }
  uint16_t type = frame_type(f, g);
  bounded_reader p = f.sub(g.header);
  // ARCNET must skip these tests: frame_type gives 0 for its unhandled ids, and 0 would pass for
  // an 802.3 length.
  if (_pktdevclass != PDCLASS_ARCNET) {
    if (type == TYPE_IPX) {
      dbug_printf("IPX:   unsupported\n");
      return;
    }
    if (type < TYPE_LLC_BELOW) {
      dbug_printf("LLC:   unsupported\n");
      if (proto_on(DBUG_P_LLC)) dbug_hexdump_view(f.sub(22), type);
      return;
    }
  }
  switch (type) {
    case ETYPE_ARP: arp_lines(p, false); return;
    case ETYPE_RARP: arp_lines(p, true); return;
    case ETYPE_PPPOE_DISC: pppoe_lines(sock, p, false); return;
    case ETYPE_PPPOE_SESS: pppoe_lines(sock, p, true); return;
    case ETYPE_IP4: ip_packet(sock, p); return;
    case ETYPE_IP6:
      // The type word alone is not enough; without version 6 in the first nibble the payload falls
      // through to the hex dump.
      if (p.has(1) && p.u8(0) >> 4 == 6) {
        dbug_dump_ip6(p);
        dbug_dump_ip6_payload(sock, p);
        return;
      }
      break;
    default: break;
  }
  // When the link lines are on they have already shown the type, so just the bytes follow.
  if (!proto_on(DBUG_P_ETH)) dbug_printf("Unknown type %04X\n", type);
  dbug_hexdump_view(p, p.size());
}

}  // namespace

void dbug_dump_frame(const void* sock, bounded_reader frame) {
  // A serial frame has no link header, so it goes straight to the IP dump; the geometry would
  // otherwise cut off its first bytes.
  if (_pkt_is_serial) {
    ip_packet(sock, frame);
    return;
  }
  if (proto_on(DBUG_P_ETH)) link_lines(frame);
  dispatch(sock, frame);
}

void dbug_dump_ppp(bounded_reader lcp) { lcp_lines(lcp, 0); }

void dbug_short_marker(size_t present, size_t claimed) {
  dbug_printf("       <%u of %u bytes present>\n", unsigned(present), unsigned(claimed));
}

// count is what a header claimed, bytes what arrived, and the smaller is dumped. The marker
// depends on the hex dump being enabled, since without it there is no dump to qualify.
int dbug_hexdump_view(bounded_reader bytes, size_t count) {
  size_t n = count < bytes.size() ? count : bytes.size();
  int written = dbug_hexdump(bytes.data(), unsigned(n));
  if (n < count && hexdump_on()) dbug_short_marker(n, count);
  return written;
}

int dbug_hexdump(const void* data, unsigned count) {
  if (!hexdump_on()) return 1;
  const auto* p = static_cast<const uint8_t*>(data);
  int written = 0;
  for (unsigned line = 0; line < count; line += 16) {
    char text[96];
    size_t len;
    if (line == 0) {
      // Keeps the first offset in the column of the later lines, which start with 7 spaces: "60:"
      // plus 4 and "1500:" plus 2 both make 7.
      const char* pad = count < 100 ? "    " : count < 1000 ? "   " : count < 10000 ? "  " : " ";
      len = size_t(std::snprintf(text, sizeof text, "%u:%s%04X: ", count, pad, line));
    } else {
      len = size_t(std::snprintf(text, sizeof text, "       %04X: ", line));
    }
    unsigned here = count - line < 16 ? count - line : 16;
    for (unsigned i = 0; i < 16; ++i) {
      if (i < here)
        len += size_t(std::snprintf(text + len, sizeof text - len, "%02X%c", p[line + i], i == 7 ? '-' : ' '));
      else
        len += size_t(std::snprintf(text + len, sizeof text - len, "   "));
    }
    for (unsigned i = 0; i < here; ++i) {
      uint8_t c = p[line + i];
      // Control bytes become dots so they cannot break the line. These writes are unchecked but
      // fit: 13 for the offset, 48 for the hex, 16 characters, newline and terminator come to 79
      // of 96.
      text[len++] = c < 0x20 ? '.' : char(c);
    }
    text[len++] = '\n';
    text[len] = '\0';
    int r = dbug_write(text);
    // A failed write ends the dump, and the failed line is not counted in the result.
    if (r < 0) break;
    written += int(len);
  }
  return written;
}

}  // namespace kiwa
