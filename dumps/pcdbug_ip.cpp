// The packet debugger's IPv4 text: the header with its fragment state and
// options, ICMP with the datagram an error quotes, IGMP, UDP and TCP with the
// socket's ends, window and state lines. Every length is the smaller of what
// a header claims and what the frame holds: the dumps run for the very frames
// that failed a check.
#define KIWA_MODULE_NAME "pcdbug"
#include <cstdio>
#include <cstring>

#include <tcp.h>

#include "core/bounded.h"
#include "core/hostid.h"
#include "core/misc.h"
#include "core/netaddr.h"
#include "core/strings.h"
#include "core/timer.h"
#include "diag/pcdbug.h"
#include "dumps/pcdbug_dump.h"
#include "dumps/pcdbug_proto.h"
#include "net/chksum.h"
#include "net/ip4_in.h"
#include "net/pcicmp.h"

namespace kiwa {

// Turns raw IPv4 bytes into debug text, printing straight through dbug_printf and
// dbug_hexdump_view. dbug_frame is the state the routines share: dbug_frame_begin fills in
// direction and timestamp and clears the fragment state, dbug_dump_ip4 then derives that state
// from the header, and the ICMP, UDP and TCP printers read it to decide whether a transport header
// and a checksum can be judged at all. So the order for each frame is begin, header, payload.
// dbug_dump_tcp also takes IPv6 packets, and it writes the last SEQ and ACK back into the socket.
dbug_frame_state dbug_frame;

namespace {

// IP_MIN and TCP_MIN are least sizes, since the length nibble can raise either header to 15 * 4 =
// 60 bytes. The printers test these sizes with has() before they read the fixed fields.
constexpr size_t IP_MIN = 20, TCP_MIN = 20, UDP_HDR = 8, ICMP_HDR = 8, IGMP_HDR = 8;
constexpr size_t OPTIONS_MAX = 10;      // options shown per header, NOPs not counted
// The IP header's length is taken off this limit before use, so a 20-byte header leaves 1460 bytes
// of payload to dump.
constexpr size_t IP_OTHER_MAX = 1480;   // hex dump of another protocol's payload
constexpr uint16_t DNS_PORT = 53;

bool proto_on(int flag) { return dbug_cfg.proto[flag] != 0; }
bool is_fragment() { return dbug_frame.frag & DBUG_FRAG_ANY; }
// True for a middle or last fragment, whose payload starts in the middle of the transport data, so
// nothing at its start may be read as ports or flags.
bool later_fragment() { return is_fragment() && !(dbug_frame.frag & DBUG_FRAG_FIRST); }

const char* sum_text(bool ok) { return ok ? "ok" : "ERROR"; }

// The IPv4 header's claims cut to the bytes present.
struct ip4_view {
  bounded_reader ip;        // the datagram up to its total length
  size_t ihl;               // header length in bytes
  uint16_t total;           // the total length field
  uint8_t proto;
  uint32_t src, dst;        // host order
  char src_text[20], dst_text[20];
};

// Callers test for IP_MIN bytes first. Cutting at the total length drops link padding: a 40-byte
// datagram handed over with 6 bytes of Ethernet padding yields a 40-byte view, which keeps the
// padding out of checksums and dumps. If the total exceeds the bytes present, the view holds just
// those present while total keeps the claim.
ip4_view read_ip4(bounded_reader ip) {
  ip4_view v{};
  v.total = ip.be16(2);
  v.ip = ip.sub(0, v.total);
  v.ihl = size_t(ip.u8(0) & 0x0F) * 4;
  v.proto = ip.u8(9);
  v.src = ip.be32(12);
  v.dst = ip.be32(16);
  ip4_to_text(v.src_text, v.src);
  ip4_to_text(v.dst_text, v.dst);
  return v;
}

// Returns either a literal or buf, so the caller's buffer has to outlive the result. Bits without
// a name are joined in one hex number: 0xB8 gives " ThPut LwDly A0". The longest text is 25
// characters, which fits the 40.
const char* tos_text(uint8_t tos, char buf[40]) {
  if (tos == 0) return " 0";
  size_t n = 0;
  static const struct { uint8_t bit; const char* text; } bits[] = {
      {0x02, " Mcost"}, {0x04, " Rel"}, {0x08, " ThPut"}, {0x10, " LwDly"}};
  buf[0] = '\0';
  for (const auto& b : bits)
    if (tos & b.bit) n += size_t(std::snprintf(buf + n, 40 - n, "%s", b.text));
  uint8_t rest = tos & uint8_t(~0x1E);
  if (rest) std::snprintf(buf + n, 40 - n, " %02X", rest);
  return buf;
}

const char* proto_name(uint8_t p, char buf[8]) {
  switch (p) {
    case IP4_PROTO_ICMP: return "ICMP";
    case IP4_PROTO_IGMP: return "IGMP";
    case IP4_PROTO_TCP: return "TCP";
    case IP4_PROTO_UDP: return "UDP";
    default: std::snprintf(buf, 8, "%u", p); return buf;
  }
}

// "%04X (ok)": the header's checksum field in memory order and whether the
// header, all of it present, sums right.
const char* header_sum_text(bounded_reader ip, size_t ihl, char buf[16]) {
  // The sum runs over the header with its checksum field included, so an intact header adds up to
  // 0xFFFF in ones' complement. A header cut short is reported as ERROR without being summed.
  bool ok = ip.has(ihl) && inet_checksum(ip.data(), unsigned(ihl)) == 0xFFFF;
  std::snprintf(buf, 16, "%04X (%s)", ip.mem16(10), sum_text(ok));
  return buf;
}

// --- The option walker ----------------------------------------------------------------

enum option_kind { OPT_IP4, OPT_TCP };

// The type, length and pointer bytes come before the addresses, hence the 3. An option of 11 bytes
// gives n = 8 and prints the addresses at offsets 3 and 7; a trailing piece of fewer than 4 bytes
// is left out.
void addresses(bounded_reader o, size_t area) {
  size_t n = o.size() > 3 ? o.size() - 3 : 0;
  if (area > 0 && n > area - 1) n = area - 1;
  char a[20];
  for (size_t i = 0; i + 4 <= n; i += 4) dbug_printf(" %s", ip4_to_text(a, o.be32(3 + i)));
}

// Returns whether the type is known, not whether its fields were there: a known option cut short
// still returns true, so walk_options doesn't also call it unknown. A case added here belongs in
// ip4_types of other_kind_option as well.
bool ip4_option(bounded_reader o, uint8_t type, size_t area) {
  char a[20];
  switch (type) {
    case 7: dbug_printf(" RR"); addresses(o, area); return true;
    case 131: dbug_printf(" LSRR"); addresses(o, area); return true;
    case 137: dbug_printf(" SSRR"); addresses(o, area); return true;
    case 68:
      if (o.has(8, 4))
        dbug_printf(" TS <%s/%lus..>", ip4_to_text(a, o.be32(4)), (unsigned long)o.be32(8));
      else
        dbug_printf(" TS");
      return true;
    case 130:
      if (o.has(2, 4)) dbug_printf(" SEC %08lX", (unsigned long)o.be32(2));
      return true;
    case 136:
      if (o.has(2, 2)) dbug_printf(" SATID %04X", o.be16(2));
      return true;
    case 148:
      if (o.has(2, 2)) dbug_printf(" RA %u", o.be16(2));
      return true;
    default: return false;
  }
}

void sack_blocks(bounded_reader o) {
  dbug_printf(" SACK ");
  // Each block is two 32-bit sequence numbers after the type and length bytes. An option of 18
  // bytes has blocks at 2 and 10, and a block that isn't wholly present ends the loop.
  for (size_t at = 2, n = 1; o.has(at, 8); at += 8, ++n)
    dbug_printf("%sblk %u {%lu/%lu}", n > 1 ? ", " : "", unsigned(n), (unsigned long)o.be32(at),
                (unsigned long)o.be32(at + 4));
}

// text is used as the printf format, so it must hold exactly one %lu conversion.
void number_option(bounded_reader o, const char* text) {
  if (o.has(2, 4)) dbug_printf(text, (unsigned long)o.be32(2));
}

// first is true while no counted option has been shown on the line. As with ip4_option, true means
// the type is known even if its value was missing, and a new case needs its number in tcp_types.
bool tcp_option(bounded_reader o, uint8_t type, bool first) {
  switch (type) {
    case 2:
      if (o.has(2, 2)) dbug_printf(" MSS %u", o.be16(2));
      return true;
    case 3:
      // The value is printed as an exponent: a byte of 7 shows as 2^7, a factor of 128.
      if (o.has(2, 1)) dbug_printf(" Wscale 2^%d", o.u8(2));
      return true;
    case 4: dbug_printf(" SACK-OK"); return true;
    case 5: sack_blocks(o); return true;
    case 6: number_option(o, " Echo %lu"); return true;
    case 7: number_option(o, " Echoreply %lu"); return true;
    case 8:
      if (o.has(2, 8)) dbug_printf(" TS <%lu/%lu>", (unsigned long)o.be32(2), (unsigned long)o.be32(6));
      return true;
    case 11: number_option(o, " CC %lu"); return true;
    case 12: number_option(o, " CCnew %lu"); return true;
    case 13: number_option(o, " CCecho %lu"); return true;
    case 14:
      if (o.has(2, 1)) dbug_printf(" ChkReq %d", o.u8(2));
      return true;
    case 15:
      dbug_printf(" ChkDat ");
      for (size_t i = 2; i < o.size(); ++i) dbug_printf("%02X", o.u8(i));
      return true;
    case 19:
      // The digest takes up to 16 bytes at three characters each, so it gets a line of its own
      // unless it comes first. NOPs don't count as shown, so an MD5 option after two NOPs still
      // stays on the first line.
      if (!first) dbug_printf("\n               ");
      dbug_printf(" MD5 ");
      for (size_t i = 2; i < 18 && i < o.size(); ++i) dbug_printf("%02X ", o.u8(i));
      return true;
    default: return false;
  }
}

// Known to the other header kind: shown as nothing here.
bool other_kind_option(option_kind kind, uint8_t type) {
  static const uint8_t ip4_types[] = {7, 68, 130, 131, 136, 137, 148};
  static const uint8_t tcp_types[] = {2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 14, 15, 19};
  const uint8_t* t = kind == OPT_IP4 ? tcp_types : ip4_types;
  size_t n = kind == OPT_IP4 ? sizeof tcp_types : sizeof ip4_types;
  return std::memchr(t, type, n) != nullptr;
}

// Each option advances by its length byte; the walk ends at the end of the
// area, at a length byte below 2 and after ten options, and reads an
// option's fields only inside its own length.
void walk_options(bounded_reader area, option_kind kind) {
  if (kind == OPT_IP4) dbug_printf("       Options:");
  else dbug_printf("      ");
  size_t at = 0, shown = 0;
  while (at < area.size() && shown < OPTIONS_MAX) {
    uint8_t type = area.u8(at);
    if (type == 0) {
      dbug_printf(" EOL\n");
      return;
    }
    if (type == 1) {
      dbug_printf(" NOP");
      ++at;
      continue;
    }
    // A length byte that lies beyond the area counts as 0 and so ends the walk below. Requiring at
    // least 2 also guarantees that each pass moves forward.
    uint8_t len = area.has(at + 1, 1) ? area.u8(at + 1) : 0;
    if (len < 2) {
      dbug_printf(" opt %d len %d?", type, len);
      break;
    }
    bounded_reader o = area.sub(at, len);
    bool known = kind == OPT_IP4 ? ip4_option(o, type, area.size()) : tcp_option(o, type, shown == 0);
    if (!known && !other_kind_option(kind, type)) dbug_printf(" opt %d?", type);
    // The view is shorter than the claimed length when the option runs past the area. Its readable
    // fields have been printed by then, and there is no next option to step to.
    if (o.size() < len) {
      dbug_printf(" <%u of %u bytes>", unsigned(o.size()), len);
      break;
    }
    at += len;
    ++shown;
  }
  dbug_printf("\n");
}

// --- ICMP ------------------------------------------------------------------------------

const char* icmp_type_name(uint8_t type) { return type < 19 ? icmp_type_names[type] : "Unknown"; }

void icmp_text(bounded_reader m, char buf[96]) {
  uint8_t type = m.u8(0), code = m.u8(1);
  char a[20];
  switch (type) {
    case ICMP_UNREACH:
      if (code <= 15) std::snprintf(buf, 96, "%s: %s", icmp_type_name(type), icmp_unreach_names[code]);
      else std::snprintf(buf, 96, "%s: code %d", icmp_type_name(type), code);
      break;
    case ICMP_REDIRECT:
      if (code <= 3) std::snprintf(buf, 96, "%s", icmp_redirect_names[code]);
      else std::snprintf(buf, 96, "Redirect; code %d", code);
      break;
    case ICMP_TIMXCEED:
      if (code <= 1) std::snprintf(buf, 96, "%s: %s", icmp_type_name(type), icmp_exceed_names[code]);
      else std::snprintf(buf, 96, "%s: code %d", icmp_type_name(type), code);
      break;
    case ICMP_PARAMPROB:
      if (code == 0) std::snprintf(buf, 96, "Param prob at %d", m.u8(4));
      else std::snprintf(buf, 96, "Param prob code %d", code);
      break;
    case ICMP_MASKREQ:
    case ICMP_MASKREPLY:
      std::snprintf(buf, 96, "ICMP %s: %s", icmp_type_name(type), ip4_to_text(a, m.be32(8)));
      break;
    default: std::snprintf(buf, 96, "%s (%d), code %d", icmp_type_name(type), type, code); break;
  }
}

constexpr const char* QUOTE = "           ";

// The datagram an ICMP error quotes: its header as the outer one's, the
// ports when they are there, then its bytes.
void quoted_datagram(bounded_reader outer, bounded_reader inner) {
  size_t count = inner.size();
  size_t ihl = size_t(inner.u8(0) & 0x0F) * 4;
  // ihl is a multiple of 4, so "not above 16" is the same test as "below 20".
  if (count < IP_MIN || ihl <= 16) {
    dbug_printf("%s%s\n", QUOTE, count < IP_MIN ? "Too little of original IP-header" : "Bad header");
    dbug_hexdump_view(outer, outer.size());
    return;
  }
  ip4_view v = read_ip4(inner);
  char tos[40], proto[8], sum[16];
  dbug_printf("  Orig IP: %s -> %s\n", v.src_text, v.dst_text);
  uint16_t frag = inner.be16(6);
  // tos_text, proto_name and header_sum_text each write to a buffer of their own, so the
  // unspecified order in which the arguments are evaluated doesn't matter. The offset field counts
  // units of 8 bytes.
  dbug_printf("%sIHL %u, ver %u, tos%s, len %u, ttl %u, prot %s\n%schksum %s, id %04X, ofs %lu\n", QUOTE,
              unsigned(ihl), inner.u8(0) >> 4, tos_text(inner.u8(1), tos), v.total, inner.u8(8),
              proto_name(v.proto, proto), QUOTE, header_sum_text(inner, ihl, sum), inner.be16(4),
              (unsigned long)(frag & 0x1FFF) * 8);
  // Four bytes are enough for both ports, so they are shown even when the rest of the transport
  // header was not quoted.
  if (ihl < count && (v.proto == IP4_PROTO_TCP || v.proto == IP4_PROTO_UDP) && inner.has(ihl, 4))
    dbug_printf("%s%s: port %u -> %u\n", QUOTE, v.proto == IP4_PROTO_TCP ? "TCP" : "UDP", inner.be16(ihl),
                inner.be16(ihl + 2));
  else
    dbug_printf("%sNo transport header present\n", QUOTE);
  dbug_hexdump_view(inner, count);
}

void icmp_lines(const ip4_view& v, bounded_reader m) {
  if (!m.has(ICMP_HDR)) {
    dbug_printf("ICMP:  Short header\n");
    return;
  }
  char text[96], sum[16];
  icmp_text(m, text);
  dbug_printf("ICMP:  %s -> %s\n", v.src_text, v.dst_text);
  // The ICMP checksum covers the whole message, so a single fragment can't be verified; it gets a
  // marker and a hex dump, with neither type text nor checksum.
  if (is_fragment()) {
    dbug_printf("       <%sfragment>\n", (dbug_frame.frag & DBUG_FRAG_LAST) ? "last " : "");
    dbug_hexdump_view(m, m.size());
    return;
  }
  bool ok = inet_checksum(m.data(), unsigned(m.size())) == 0xFFFF;
  std::snprintf(sum, sizeof sum, "%04X (%s)", m.mem16(2), sum_text(ok));
  dbug_printf("       %s, chksum %s\n", text, sum);
  uint8_t type = m.u8(0);
  if (type == ICMP_UNREACH || type == ICMP_TIMXCEED || type == ICMP_PARAMPROB)
    quoted_datagram(v.ip, m.sub(ICMP_HDR));
  else
    dbug_hexdump_view(m, m.size());
}

// --- IGMP ------------------------------------------------------------------------------

void igmp_lines(bounded_reader m) {
  if (!m.has(IGMP_HDR)) {
    dbug_printf("IGMP:  Short header\n");
    return;
  }
  uint8_t b = m.u8(0);
  // Reads the low four bits as a signed number from -8 to 7: 0x11 gives version 1 and type 1, a
  // Query, while 0x1F gives type -1.
  int low = (b & 0x08) ? int(b & 0x0F) - 16 : int(b & 0x0F);
  char type[16], sum[16], group[20];
  if (low == 1) std::snprintf(type, sizeof type, "Query");
  else if (low == 2) std::snprintf(type, sizeof type, "Report");
  else std::snprintf(type, sizeof type, "type %d?", low);
  bool ok = inet_checksum(m.data(), unsigned(m.size())) == 0xFFFF;
  std::snprintf(sum, sizeof sum, "%04X (%s)", m.mem16(2), sum_text(ok));
  dbug_printf("IGMP:  %s, ver %d, chksum %s, addr %s\n", type, b >> 4, sum, ip4_to_text(group, m.be32(4)));
  dbug_hexdump_view(m.sub(IGMP_HDR), m.size() - IGMP_HDR);
}

// --- UDP -----------------------------------------------------------------------------

void udp_lines(const void* sock, const ip4_view& v, bounded_reader u) {
  if (later_fragment()) {
    dbug_hexdump_view(u, u.size());
    return;
  }
  if (!u.has(UDP_HDR)) {
    dbug_printf("UDP:   short header, %u bytes\n", unsigned(u.size()));
    dbug_hexdump_view(u, u.size());
    return;
  }
  uint16_t ulen = u.be16(4), field = u.be16(6);
  bounded_reader dgram = u.sub(0, ulen);
  const char* text = "n/a";
  // A UDP checksum of 0 over IPv4 means the sender computed none, and a fragment holds only part
  // of the data that was summed. Both are shown as n/a rather than as an error.
  if (field != 0 && !is_fragment()) {
    uint16_t data_sum = inet_checksum(dgram.data(), unsigned(dgram.size()));
    // The pseudo header takes the length the datagram claims, while data_sum covers only the bytes
    // present.
    text = sum_text(ip4_pseudo_sum(v.src, v.dst, IP4_PROTO_UDP, ulen, data_sum) == 0xFFFF);
  }
  dbug_socket_line("UDP", sock, v.src_text, u.be16(0), v.dst_text, u.be16(2));
  dbug_printf("       len %d, chksum %04X (%s)\n", ulen, field, text);
  bounded_reader data = dgram.sub(UDP_HDR);
  // Avoids wrapping below zero when the length field is smaller than the header: ulen 5 gives 0,
  // ulen 20 gives 12. The result can exceed data.size() for a frame cut short.
  size_t claimed = ulen > UDP_HDR ? ulen - UDP_HDR : 0;
  // Twelve bytes is the size of the fixed DNS header; anything shorter is dumped as hex.
  if (data.size() >= 12 && dbug_dns_port(u.be16(0), u.be16(2)))
    dbug_dump_dns(data, 0);
  else
    dbug_hexdump_view(data, claimed);
}

// --- TCP -------------------------------------------------------------------------------

struct tcp_header {
  uint16_t sport, dport;
  uint32_t seq, ack;
  size_t thl;
  uint8_t flags;
  uint16_t window, field, urg;
};

// Needs TCP_MIN bytes, which dbug_dump_tcp tests first. The high four bits of byte 12 count 32-bit
// words, so 0x80 gives a header of 32 bytes.
tcp_header read_tcp(bounded_reader t) {
  return {t.be16(0), t.be16(2), t.be32(4),          t.be32(8), size_t(t.u8(12) >> 4) * 4,
          t.u8(13),  t.be16(14), t.be16(16), t.be16(18)};
}

// Names follow the order of the table, not of the bits: 0x12 gives " ACK SYN". All eight take 32
// characters, within the 40.
const char* flag_text(uint8_t flags, char buf[40]) {
  static const struct { uint8_t bit; const char* text; } bits[] = {
      {0x10, " ACK"}, {0x01, " FIN"}, {0x02, " SYN"}, {0x08, " PSH"},
      {0x04, " RST"}, {0x20, " URG"}, {0x40, " ECN"}, {0x80, " CWR"}};
  size_t n = 0;
  buf[0] = '\0';
  for (const auto& b : bits)
    if (flags & b.bit) n += size_t(std::snprintf(buf + n, 40 - n, "%s", b.text));
  return buf;
}

const _tcp_Socket* tcp_socket(const void* sock) {
  const auto* h = static_cast<const sock_header*>(sock);
  // The kind is checked before the downcast, so a UDP socket, like no socket at all, gives null
  // and the caller leaves out window scaling and the state lines.
  return h && h->proto_kind == IP4_PROTO_TCP ? static_cast<const _tcp_Socket*>(h) : nullptr;
}

// The socket's view of the segment: how far SEQ and ACK moved since the
// last segment in the same direction, and where it lies against the
// out-of-order data held.
void state_lines(_tcp_Socket* s, const tcp_header& h) {
  bool out = dbug_frame.outbound;
  // Words 0 and 1 hold the last ACK sent and received, words 2 and 3 the last SEQ sent and
  // received. Both directions are kept apart because each has its own numbering.
  uint32_t& last_ack = s->dbug_words[out ? 0 : 1];
  uint32_t& last_seq = s->dbug_words[out ? 2 : 3];
  // The opening segment of a direction has no predecessor. In these states a stored 0 is taken as
  // "nothing yet" and the difference shown is 0 instead of the whole initial number.
  bool seq_first = out ? s->state == SYNSENT : s->state == LISTEN;
  bool ack_first = out ? s->state == SYNREC : s->state == SYNSENT;
  // The signed 32-bit cast keeps the difference right across the wrap: from 0xFFFFFF00 to
  // 0x00000100 it is 512. It must be taken before the stored values are overwritten below.
  long dseq = (seq_first && last_seq == 0) ? 0 : long(int32_t(h.seq - last_seq));
  long dack = (ack_first && last_ack == 0) ? 0 : long(int32_t(h.ack - last_ack));
  last_seq = h.seq;
  last_ack = h.ack;
  uint32_t x = out ? h.ack : h.seq;
  long ms1 = 0, ms2 = 0;
  // Equal ends mean that no out-of-order data is held, so both distances stay 0.
  if (s->ooo_start != s->ooo_end) {
    ms1 = long(int32_t(x - s->ooo_end));
    ms2 = long(int32_t(x - s->ooo_start));
  }
  bool in_seq = !out && h.seq - s->ooo_end <= s->ooo_start - s->ooo_end;
  dbug_printf("       %-8.8s (dSEQ %10ld, dACK %10ld), MS %ld/%ld%s%s\n"
              "       RCV.NXT %lu, SND.NXT %lu, SND.UNA %ld\n"
              "       KC %d, vjSA %lu, vjSD %lu, CW %d, WW %d, RTO %d, ",
              tcp_state_name(s->state), dseq, dack, ms1, ms2, in_seq ? ", in-SEQ" : "",
              s->unhappy ? ", Unhappy" : "", (unsigned long)s->rcv_nxt, (unsigned long)s->snd_una,
              long(s->unacked), s->karn_count, (unsigned long)s->vj_sa, (unsigned long)s->vj_sd,
              s->cwindow, s->wwindow, int(s->rto));
  // Finishes the line left open above. A zero rtt_time or a negative difference prints as "--".
  long diff = timer_diff(s->rtt_time, dbug_frame.stamp);
  if (s->rtt_time != 0 && diff >= 0)
    dbug_printf("RTT-diff %ld\n", diff);
  else
    dbug_printf("RTT-diff --\n");
}

bool tcp_sum_ok(bounded_reader ip, bounded_reader seg) {
  uint16_t data_sum = inet_checksum(seg.data(), unsigned(seg.size()));
  if ((ip.u8(0) >> 4) == 6) {
    return ip.has(40) && _ip6_pseudo_checksum(ip.data(), IP4_PROTO_TCP, seg.data(), unsigned(seg.size())) == 0xFFFF;
  }
  // TCP has no length field of its own, so the pseudo header takes the segment's size. That is why
  // seg must already be cut to the IP length; a total length of 16 bits also means the cast loses
  // nothing.
  return ip4_pseudo_sum(ip.be32(12), ip.be32(16), IP4_PROTO_TCP, uint16_t(seg.size()), data_sum) == 0xFFFF;
}

}  // namespace

// Has to run before the frame's dumps. Clearing frag makes a frame count as unfragmented until
// dbug_dump_ip4 has read its header.
void dbug_frame_begin(int outbound, ms_timeout stamp) {
  dbug_frame.outbound = outbound;
  dbug_frame.stamp = stamp;
  dbug_frame.frag = 0;
}

bool dbug_dns_port(uint16_t sport, uint16_t dport) {
  return dbug_cfg.dns && (sport == DNS_PORT || dport == DNS_PORT);
}

// src, sport, dst and dport are printed only when there is no socket. With one, the line shows the
// socket's own and peer ends, swapped by direction, so it can differ from the addresses in the
// packet.
void dbug_socket_line(const char* proto, const void* sock, const char* src, uint16_t sport,
                      const char* dst, uint16_t dport) {
  const auto* s = static_cast<const sock_header*>(sock);
  if (!s) {
    dbug_printf("%s:   NO SOCKET: %s (%d) -> %s (%d)\n", proto, src, sport, dst, dport);
    return;
  }
  char own[64], peer[64];
  bool out = dbug_frame.outbound;
  if (s->is_ip6) {
    // Any kind other than TCP is cast to _udp_Socket, so an IPv6 socket passed here must be one of
    // the two.
    const uint8_t* peer6 = s->proto_kind == IP4_PROTO_TCP ? static_cast<const _tcp_Socket*>(s)->peer_ip6
                                                          : static_cast<const _udp_Socket*>(s)->peer_ip6;
    str_copy_bounded(own, ip6_to_text(my_ip6_addr), sizeof own);
    str_copy_bounded(peer, ip6_to_text(peer6), sizeof peer);
  } else {
    ip4_to_text(own, my_ip_addr);
    ip4_to_text(peer, s->peer_ip);
  }
  const char* from = out ? own : peer;
  const char* to = out ? peer : own;
  int from_port = out ? s->own_port : s->peer_port, to_port = out ? s->peer_port : s->own_port;
  if (s->is_ip6)
    dbug_printf("%s:   %s (%d) -> %s (%d)\n", proto, from, from_port, to, to_port);
  else
    dbug_printf("%s:   %s (%d) -> %s (%d), sock %08lX\n", proto, from, from_port, to, to_port,
                (unsigned long)reinterpret_cast<uintptr_t>(s));
}

void dbug_dump_ip4(bounded_reader ip) {
  if (!ip.has(IP_MIN)) {
    if (proto_on(DBUG_P_IP)) {
      dbug_printf("IP4:   short header, %u bytes\n", unsigned(ip.size()));
      dbug_hexdump_view(ip, ip.size());
    }
    return;
  }
  uint16_t frag = ip.be16(6);
  bool more = frag & 0x2000;
  unsigned long ofs = (unsigned long)(frag & 0x1FFF) * 8;
  // The values have to agree with the DBUG_FRAG_ masks: 5 is a first fragment, 1 a middle one, 3
  // the last, 0 a whole datagram. A field of 0x20B9 has more-fragments set and offset 185 * 8 =
  // 1480, so it gives 1. This is set before the IP switch is tested because the payload printers
  // need it even when header text is off.
  dbug_frame.frag = more ? (ofs ? 1 : 5) : (ofs ? 3 : 0);
  if (!proto_on(DBUG_P_IP)) return;
  ip4_view v = read_ip4(ip);
  dbug_printf("IP4:   %s -> %s\n", v.src_text, v.dst_text);
  if (v.ihl < IP_MIN) {
    dbug_printf("       Bad header\n");
    return;
  }
  char tos[40], proto[8], sum[16];
  dbug_printf("       IHL %u, ver %u, tos%s, len %u, ttl %u, prot %s, chksum %s\n       id %04X, ofs %lu",
              unsigned(v.ihl), ip.u8(0) >> 4, tos_text(ip.u8(1), tos), v.total, ip.u8(8),
              proto_name(v.proto, proto), header_sum_text(ip, v.ihl, sum), ip.be16(4), ofs);
  if (frag & 0x8000) dbug_printf(", CE");
  if (frag & 0x4000) dbug_printf(", DF");
  if (is_fragment())
    dbug_printf("%s", (dbug_frame.frag & DBUG_FRAG_FIRST) ? ", MF" : ", MF (following header invalid)");
  if (dbug_frame.frag & DBUG_FRAG_LAST) dbug_printf(" (last frag)");
  dbug_printf("\n");
  if (v.total > ip.size()) dbug_short_marker(ip.size(), v.total);
  // The test for IP_MIN above keeps this subtraction from wrapping. At most 60 - 20 = 40 bytes of
  // options remain, cut further to what the frame holds.
  if (v.ihl > IP_MIN) walk_options(v.ip.sub(IP_MIN, v.ihl - IP_MIN), OPT_IP4);
}

// A protocol whose own switch is off falls through to the last branch, so with IP text on its
// payload still appears as a plain hex dump.
void dbug_dump_ip4_payload(const void* sock, bounded_reader ip) {
  if (!ip.has(IP_MIN)) return;
  ip4_view v = read_ip4(ip);
  if (v.ihl < IP_MIN) return;
  bounded_reader payload = v.ip.sub(v.ihl);
  if (v.proto == IP4_PROTO_ICMP && proto_on(DBUG_P_ICMP)) {
    icmp_lines(v, payload);
  } else if (v.proto == IP4_PROTO_IGMP && proto_on(DBUG_P_IGMP)) {
    igmp_lines(payload);
  } else if (v.proto == IP4_PROTO_UDP && proto_on(DBUG_P_UDP)) {
    udp_lines(sock, v, payload);
  } else if (v.proto == IP4_PROTO_TCP && proto_on(DBUG_P_TCP)) {
    // Gets the whole datagram, not the payload, because the TCP checksum needs the addresses from
    // the IP header.
    dbug_dump_tcp(sock, ip);
  } else if (proto_on(DBUG_P_IP)) {
    size_t room = IP_OTHER_MAX > v.ihl ? IP_OTHER_MAX - v.ihl : 0;
    dbug_hexdump_view(payload, payload.size() < room ? payload.size() : room);
  }
}

void dbug_dump_tcp(const void* sock, bounded_reader ip) {
  bool v6 = ip.has(1) && (ip.u8(0) >> 4) == 6;
  char src[64], dst[64];
  bounded_reader seg;
  if (v6) {
    // The segment is taken right behind the 40-byte fixed header, so the caller must have found
    // TCP as that header's next header.
    seg = ip.sub(40, ip.be16(4));
    str_copy_bounded(src, ip.has(24) ? ip6_to_text(ip.data() + 8) : "(null)", sizeof src);
    str_copy_bounded(dst, ip.has(40) ? ip6_to_text(ip.data() + 24) : "(null)", sizeof dst);
  } else {
    ip4_view v = read_ip4(ip);
    seg = v.ip.sub(v.ihl);
    str_copy_bounded(src, v.src_text, sizeof src);
    str_copy_bounded(dst, v.dst_text, sizeof dst);
    if (later_fragment()) {
      dbug_hexdump_view(seg, seg.size());
      return;
    }
  }
  if (!seg.has(TCP_MIN)) {
    dbug_printf("TCP:   short header, %u bytes\n", unsigned(seg.size()));
    dbug_hexdump_view(seg, seg.size());
    return;
  }
  tcp_header h = read_tcp(seg);
  if (h.thl < TCP_MIN) {
    dbug_printf("       Bad header\n");
    return;
  }
  char flags[40], sum[24];
  bool first_fragment = !v6 && (dbug_frame.frag & DBUG_FRAG_FIRST);
  // A first fragment has the TCP header but not all the data the checksum covers, hence n/a.
  std::snprintf(sum, sizeof sum, "%04X (%s)", h.field,
                first_fragment ? "n/a" : sum_text(tcp_sum_ok(ip, seg)));
  dbug_socket_line("TCP", sock, src, h.sport, dst, h.dport);
  const _tcp_Socket* ts = tcp_socket(sock);
  unsigned long window = h.window;
  // The window in an outgoing segment describes our receive side, in an incoming one the peer's,
  // so the scale follows the direction: 8192 with scale 3 prints 65536. The remainder keeps the
  // shift below 32, within the width of unsigned long.
  if (ts) window <<= (dbug_frame.outbound ? ts->recv_wscale : ts->send_wscale) % 32;
  dbug_printf("       flags%s, win %lu, chksum %s, urg %u\n                  SEQ %10lu,  ACK %10lu\n",
              flag_text(h.flags, flags), window, sum, h.urg, (unsigned long)h.seq, (unsigned long)h.ack);
  // The const is cast away because state_lines stores this segment's SEQ and ACK in the socket.
  // Dumping the same segment twice would show differences of 0 the second time.
  if (ts) state_lines(const_cast<_tcp_Socket*>(ts), h);
  if (h.thl > TCP_MIN) walk_options(seg.sub(TCP_MIN, h.thl - TCP_MIN), OPT_TCP);
  if (seg.size() < h.thl) {
    dbug_short_marker(seg.size(), h.thl);
    return;
  }
  bounded_reader data = seg.sub(h.thl);
  // DNS over TCP puts a two-byte length before the message. It is decoded only if this one segment
  // holds exactly one message: a prefix of 29 needs 31 bytes of data. Anything else is dumped as
  // hex.
  if (data.size() > 12 && dbug_dns_port(h.sport, h.dport) && size_t(data.be16(0)) + 2 == data.size())
    dbug_dump_dns(data.sub(2), data.be16(0));
  else
    dbug_hexdump_view(data, data.size());
}

void pcdbug_ip_reset() { reset_record(dbug_frame); }

}  // namespace kiwa
