// The statistics printout at exit: the PPP driver's header-compression
// figures, the driver's own counts, then every layer's counters.
#define KIWA_MODULE_NAME "pcstat"
#include "dumps/pcstat_print.h"

#include <cinttypes>
#include <cstdio>
#include <strings.h>

#include "core/bounded.h"
#include "core/misc.h"
#include "core/netaddr.h"
#include "core/pcconfig.h"
#include "core/timer.h"
#include "diag/pcstat.h"
#include "link/asmpkt.h"
#include "link/pcpkt.h"
#include "transport/pctcp.h"

namespace kiwa {

namespace {

// Passes the text as an argument, not as the format, so a percent sign in it is printed as it
// stands.
void out(const char* text) { (*print_hook)("%s", text); }

// A counter row, printed only when the counter is not 0.
template <class Rec>
struct row32 {
  const char* label;
  // A pointer to member, not to a counter: the table names fields of a struct type, and print_rows
  // applies them to whichever record it is given.
  uint32_t Rec::*field;
};
// The 64-bit twin of row32. The IPv6 counters use it, as their fields are uint64_t and a row32
// member pointer would not compile for them.
template <class Rec>
struct row64 {
  const char* label;
  uint64_t Rec::*field;
};

// A zero counter prints nothing, so a missing row in the output means 0. The cast makes the
// argument match %lu whatever type uint32_t is.
void print_value(const char* label, uint32_t v) {
  if (v) (*print_hook)("      %-13s %10lu\n", label, static_cast<unsigned long>(v));
}
// Overload resolution on the field's type picks this one or the 32-bit version, so the row
// printers need not know a counter's width.
void print_value(const char* label, uint64_t v) {
  if (v) (*print_hook)("      %-13s %10" PRIu64 "\n", label, v);
}

// Rows print in table order. Row and Rec are deduced separately, but a table used with the wrong
// record fails to compile because the member pointer does not fit.
template <class Row, size_t N, class Rec>
void print_rows(const Row (&rows)[N], const Rec& rec) {
  for (const Row& r : rows) print_value(r.label, rec.*(r.field));
}

// --- The PPP drivers' compression record ------------------------------------------

constexpr unsigned VJ_SLOT_SRC = 15, VJ_SLOT_DST = 19, VJ_SLOT_SPORT = 23, VJ_SLOT_DPORT = 25;

// One direction's chain of connection-state slots, at most `highest` lines.
int print_vj_slots(const char* way, uint16_t first, unsigned highest) {
  uint8_t slot[PKT_VJSLOT_SIZE];
  int lines = 0;
  // Follows the link stored at byte 1 of each slot and stops when a slot cannot be read. The line
  // limit is also what ends the walk if the chain loops back on itself.
  for (uint16_t at = first; unsigned(lines) < highest && pkt_get_vjslot(slot, at);
       at = get_mem16(slot + 1)) {
    char src[20], dst[20];
    ip4_to_text(src, get_be32(slot + VJ_SLOT_SRC));
    ip4_to_text(dst, get_be32(slot + VJ_SLOT_DST));
    (*print_hook)("      %s-id %2d: IP %15s -> %15s, TCP port %u -> %d\n", way, slot[0], src, dst,
                  unsigned(get_be16(slot + VJ_SLOT_SPORT)), int(get_be16(slot + VJ_SLOT_DPORT)));
    ++lines;
  }
  return lines;
}

// Prints nothing unless the driver name, compared without case, is one of two PPP drivers.
// strcasecmp gives 0 for a match, so the return is taken when neither name fits.
void print_compression() {
  bool ppp220 = !strcasecmp(_pkt_drvr_name, "PPPD220F");
  if (!ppp220 && strcasecmp(_pkt_drvr_name, "LADSoftPPP$")) return;
  out("VJ compression:\n");
  uint8_t rec[PKT_VJSTATS_SIZE];
  // Must succeed before the offsets below are used, since rec has no initial values of its own.
  if (!pkt_get_vjstats(rec)) {
    out("      not available\n\n");
    return;
  }
  // Reads a 32-bit counter at a byte offset of the raw record. Copying through get_mem32 avoids a
  // misaligned access, as offsets such as 10 and 14 are not multiples of 4.
  auto u32 = [&](unsigned at) { return static_cast<unsigned long>(get_mem32(rec + at)); };
  (*print_hook)("      Tx TCP packets: %lu, non-TCP: %lu\n", u32(14), u32(10));
  (*print_hook)("      Rx error packets: %lu, tossed: %lu\n", u32(42), u32(46));
  (*print_hook)("      Rx runt packets: %lu, bad checksum: %lu\n", u32(50), u32(54));
  (*print_hook)("      connection state searches: %lu, misses: %lu\n", u32(26), u32(30));
  (*print_hook)("      oldest xmit in ring: %-9u\n", unsigned(rec[6]));
  (*print_hook)("      compression state flags: 0x%X\n", unsigned(rec[9]));
  (*print_hook)("      highest slot:         Tx %-5u Rx %u\n", unsigned(rec[4]), unsigned(rec[5]));
  (*print_hook)("      most recent id:       Tx %-5u Rx %u\n", unsigned(rec[7]), unsigned(rec[8]));
  (*print_hook)("      uncompressed packets: Tx %-5lu Rx %lu\n", u32(18), u32(34));
  (*print_hook)("      compressed packets:   Tx %-5lu Rx %lu\n", u32(22), u32(38));
  // The slot chains are read for one of the two drivers alone. The record's first two words give
  // where the Tx and Rx chains start, and bytes 4 and 5 limit their lines. A single "not
  // available" appears when both come out empty.
  if (ppp220) {
    out("  Connection states:\n");
    int lines = print_vj_slots("Tx", get_mem16(rec + 0), rec[4]);
    lines += print_vj_slots("Rx", get_mem16(rec + 2), rec[5]);
    if (lines == 0) out("      not available\n");
  }
  out(" \n");
}

// --- The driver and the link ---------------------------------------------------------

void print_driver_rx_tx(const pkt_drv_stats& s, const char* since) {
  (*print_hook)("      Rx: %9lu pkt, %10lu bytes, %6lu errors, %6lu lost  (%s)\n",
                static_cast<unsigned long>(s.in_packets), static_cast<unsigned long>(s.in_bytes),
                static_cast<unsigned long>(s.in_errors), static_cast<unsigned long>(s.lost), since);
  (*print_hook)("      Tx: %9lu pkt, %10lu bytes, %6lu errors\n",
                static_cast<unsigned long>(s.out_packets), static_cast<unsigned long>(s.out_bytes),
                static_cast<unsigned long>(s.out_errors));
}

void print_driver() {
  out("Driver statistics:\n");
  // One call fills both sets: the counts of this session and those since boot. If it fails,
  // neither is printed.
  pkt_drv_stats session{}, boot{};
  if (!pkt_get_stats(&session, &boot)) {
    out("      Not available\n");
    return;
  }
  print_driver_rx_tx(session, "this session");
  print_driver_rx_tx(boot, "since boot");
}

// Widens a counter to the type %lu expects. A bare uint32_t in a variable argument list would be
// wrong where unsigned long is wider.
unsigned long ul(uint32_t v) { return v; }

// Unlike the row tables, these lines show zero counters too. The first two calls leave their line
// open, and the call after each begins with the newline that ends it, so removing or reordering
// one breaks the layout. A nonzero count of Tx errors is flagged with stars.
void print_mac() {
  const mac_stats& m = mac_counters;
  (*print_hook)("MAC   input stats:\n      dropped %lu, waiting %d, looped %lu, non-IP recv %lu sent %lu\n"
                "      unknown types, %lu, LLC frames %lu, IP-recursions %lu",
                ul(pkt_dropped()), pkt_buffers_used(), ul(m.looped), ul(m.non_ip_recv),
                ul(m.non_ip_sent), ul(m.unknown_types), ul(m.llc_frames), ul(m.ip_recursions));
  (*print_hook)(" \n      wrong handle %lu, bad-sync %lu, too large %lu, too small %lu",
                ul(m.wrong_handle), ul(m.bad_sync), ul(m.too_large), ul(m.too_small));
  (*print_hook)(" \nMAC   output stats:\n      Tx errors     %10lu %s\n      Tx retries    %10lu\n"
                "      Tx timeout    %10lu\n",
                ul(m.tx_errors), m.tx_errors ? "****" : "", ul(m.tx_retries), ul(m.tx_timeout));
}

// head must be six characters wide, like "ARP   ", to line up with the six spaces that indent the
// three lines below it.
void print_arp_block(const char* head, uint32_t req_recv, uint32_t req_sent, uint32_t rep_recv,
                     uint32_t rep_sent) {
  (*print_hook)("%sRequests:     %10lu recv\n      Requests:     %10lu sent\n"
                "      Replies:      %10lu recv\n      Replies:      %10lu sent\n",
                head, ul(req_recv), ul(req_sent), ul(rep_recv), ul(rep_sent));
}

const row32<pppoe_stats> pppoe_rows[] = {
    {"Tx Discovery:", &pppoe_stats::num_disc_sent}, {"Rx Discovery:", &pppoe_stats::num_disc_recv},
    {"Tx Session:", &pppoe_stats::num_sess_sent},   {"Rx Session:", &pppoe_stats::num_sess_recv},
};

void print_link_protocols() {
  const mac_stats& m = mac_counters;
  print_arp_block("ARP   ", m.arp_requests_recv, m.arp_requests_sent, m.arp_replies_recv,
                  m.arp_replies_sent);
  // The RARP block appears when at least one of its four counters is nonzero, while ARP is printed
  // even if all are 0.
  if (m.rarp_requests_recv || m.rarp_requests_sent || m.rarp_replies_recv || m.rarp_replies_sent)
    print_arp_block("RARP  ", m.rarp_requests_recv, m.rarp_requests_sent, m.rarp_replies_recv,
                    m.rarp_replies_sent);
  // The heading is printed unconditionally and the rows are not, so it can stand alone when no
  // PPPoE traffic was seen.
  out("PPPoE stats:\n");
  print_rows(pppoe_rows, pppoe_counters);
}

// --- The network and transport layers ------------------------------------------------

const row32<ip4_stats> ip4_in_rows[] = {
    {"total:", &ip4_stats::total},         {"badsum:", &ip4_stats::badsum},
    {"badver:", &ip4_stats::badvers},      {"short:", &ip4_stats::tooshort},
    {"frags:", &ip4_stats::frags},         {"fragdrop:", &ip4_stats::fragdrop},
    {"fragtimeout:", &ip4_stats::fragtimeout}, {"reassemble:", &ip4_stats::reassembled},
    {"noproto:", &ip4_stats::noproto},     {"delivered:", &ip4_stats::delivered},
    {"badoptions:", &ip4_stats::badoptions}, {"dropped:", &ip4_stats::idropped},
};
// Reads the same ip4_stats record as the input table; the two directions differ in the fields they
// name, so "total:" here is total_sent.
const row32<ip4_stats> ip4_out_rows[] = {
    {"total:", &ip4_stats::total_sent}, {"noroute:", &ip4_stats::noroute},
    {"frags:", &ip4_stats::ofragments}, {"dropped:", &ip4_stats::odropped},
};
const row64<ip6_stats> ip6_in_rows[] = {
    {"total:", &ip6_stats::total},       {"badver:", &ip6_stats::badvers},
    {"short:", &ip6_stats::tooshort},    {"frags:", &ip6_stats::frags},
    {"fragdrop:", &ip6_stats::fragdrop}, {"fragtime:", &ip6_stats::fragtimeout},
    {"reassemble:", &ip6_stats::reassembled}, {"delivered:", &ip6_stats::delivered},
    {"badoptions:", &ip6_stats::badoptions},
};
const row64<ip6_stats> ip6_out_rows[] = {
    {"total:", &ip6_stats::total_sent}, {"noroute:", &ip6_stats::noroute},
    {"frags:", &ip6_stats::ofragments}, {"dropped:", &ip6_stats::odropped},
};

// Indexed by ICMP type, so the order is fixed: type 8 must find "echorequest:" in the ninth place.
// The 19 names cover types 0 to 18; a larger ICMP_MAXTYPE would leave null labels at the end
// unless names are added.
const char* const icmp_type_names[ICMP_MAXTYPE + 1] = {
    "echoreply:", "1?:",         "2?:",         "unreach:",    "srcquench:",
    "redirect:",  "6?:",         "7?:",         "echorequest:", "router adv:",
    "router sol:", "timex:",     "parm prob:",  "tstamp req:", "tstamp rep:",
    "info req:",  "info rep:",   "mask req:",   "mask rep:",
};

// Computes the total from the per-type counts, so it cannot disagree with them. The sum is 32-bit
// and wraps past 4294967295, and a sum of 0 prints no row.
void print_icmp_types(const uint32_t (&hist)[ICMP_MAXTYPE + 1]) {
  uint32_t total = 0;
  for (uint32_t n : hist) total += n;
  print_value("total:", total);
}

void print_icmp() {
  const icmp_stats& c = icmp_counters;
  out("ICMP  input stats:\n");
  print_icmp_types(c.inhist);
  print_value("badsum:", c.checksum);
  print_value("badcode:", c.badcode);
  print_value("short:", c.tooshort);
  // The bound is inclusive because both arrays have ICMP_MAXTYPE + 1 entries. Types never seen are
  // skipped by print_value.
  for (unsigned t = 0; t <= ICMP_MAXTYPE; ++t) print_value(icmp_type_names[t], c.inhist[t]);
  out("ICMP  output stats:\n");
  print_icmp_types(c.outhist);
  for (unsigned t = 0; t <= ICMP_MAXTYPE; ++t) print_value(icmp_type_names[t], c.outhist[t]);
}

// One entry for each value of the ICMPv6 type byte. It sums in 64 bits, matching the counters and
// selecting the 64-bit print_value.
uint64_t sum256(const uint64_t (&hist)[256]) {
  uint64_t total = 0;
  for (uint64_t n : hist) total += n;
  return total;
}

// Shows totals without a row for each type, unlike print_icmp. The checks that reject input are
// listed under input, the error messages under output.
void print_icmp6() {
  const icmp6_stats& c = icmp6_counters;
  out("ICMP6 input stats:\n");
  print_value("total:", sum256(c.inhist));
  print_value("badsum:", c.checksum);
  print_value("short:", c.tooshort);
  print_value("badcode:", c.badcode);
  out("ICMP6 output stats:\n");
  print_value("total:", sum256(c.outhist));
  print_value("too big:", c.too_big);
  print_value("exceed xmit:", c.exceed_xmit);
  print_value("exceed reasm:", c.exceed_reasm);
}

// The two labels that start with spaces are indented as parts of the "reports:" row above them, so
// the three must stay together in this order.
const row32<igmp_stats> igmp_in_rows[] = {
    {"total:", &igmp_stats::total},     {"badsum:", &igmp_stats::badsum},
    {"short:", &igmp_stats::tooshort},  {"queries:", &igmp_stats::queries},
    {"queries (bad):", &igmp_stats::badqueries}, {"reports:", &igmp_stats::reports},
    {"  bad:", &igmp_stats::badreports}, {"  group:", &igmp_stats::ourreports},
};
const row32<udp_stats> udp_in_rows[] = {
    {"total:", &udp_stats::total},        {"drops:", &udp_stats::drops},
    {"badsum:", &udp_stats::badsum},      {"no service:", &udp_stats::noport},
    {"broadcast:", &udp_stats::broadcast}, {"queue full:", &udp_stats::fullsock},
};
// Takes its fields from the same tcp_stats record as tcp_out_rows. Each row is skipped at 0, so a
// short run shows just a few of them.
const row32<tcp_stats> tcp_in_rows[] = {
    {"total:", &tcp_stats::rcvtotal},      {"drops:", &tcp_stats::drops},
    {"badsum:", &tcp_stats::rcvbadsum},    {"badhofs:", &tcp_stats::rcvbadoff},
    {"conn-okay:", &tcp_stats::connects},  {"conn-accept:", &tcp_stats::accepts},
    {"conn-drops:", &tcp_stats::conndrops}, {"inS pkts:", &tcp_stats::rcvpack},
    {"inS bytes:", &tcp_stats::rcvbyte},   {"OoO pkts:", &tcp_stats::rcvoopack},
    {"OoO bytes:", &tcp_stats::rcvoobyte}, {"ACK pkts:", &tcp_stats::rcvackpack},
    {"ACK bytes:", &tcp_stats::rcvackbyte}, {"ACK nosent:", &tcp_stats::acknosent},
    {"dup ACK:", &tcp_stats::rcvdupack},   {"dup bytes:", &tcp_stats::rcvdupbyte},
    {"pers-drop:", &tcp_stats::persistdrop},
};
// Labels fill a column of 13 characters, which "conn-attempt:" and "keepalive to:" use up exactly;
// a longer one would push its number out of line.
const row32<tcp_stats> tcp_out_rows[] = {
    {"total:", &tcp_stats::sndtotal},          {"data pkts:", &tcp_stats::sndpack},
    {"data bytes:", &tcp_stats::sndbyte},      {"conn-attempt:", &tcp_stats::connattempt},
    {"SYN/FIN/RST:", &tcp_stats::sndctrl},     {"close/drops:", &tcp_stats::closed},
    {"OOB pkts:", &tcp_stats::sndurg},         {"ACK pkts:", &tcp_stats::sndacks},
    {"ACK dly:", &tcp_stats::delack},          {"ACK win upd:", &tcp_stats::sndwinup},
    {"retrans to:", &tcp_stats::rexmttimeo},   {"keepalive pr:", &tcp_stats::keepprobe},
    {"keepalive to:", &tcp_stats::keeptimeo},  {"RTTcache add:", &tcp_stats::cachedrtt},
    {"RTTcache get:", &tcp_stats::cachehit},
};

// Prints one protocol's input block and then its output block from a single record. Both headings
// appear even when every counter is 0. The row types and table lengths are deduced, so 32-bit and
// 64-bit tables of different sizes go through the same code.
template <class Rec, size_t N, size_t M, class InRow, class OutRow>
void print_layer(const char* name, const Rec& rec, const InRow (&in)[N], const OutRow (&o)[M]) {
  (*print_hook)("%s input stats:\n", name);
  print_rows(in, rec);
  (*print_hook)("%s output stats:\n", name);
  print_rows(o, rec);
}

// A table of one row, so that IGMP can go through print_layer like the other protocols.
const row32<igmp_stats> igmp_out_rows[] = {{"reports:", &igmp_stats::sent_reports}};
const row32<udp_stats> udp_out_rows[] = {{"total:", &udp_stats::total_sent}};

using block_fn = void (*)();

// This and the four wrappers below bind a record to its tables in a function without arguments,
// the form block_fn needs for the block lists. The names are padded to five characters so the
// headings align.
void print_ip4() { print_layer("IP4  ", ip4_counters, ip4_in_rows, ip4_out_rows); }
void print_ip6() { print_layer("IP6  ", ip6_counters, ip6_in_rows, ip6_out_rows); }
void print_igmp() { print_layer("IGMP ", igmp_counters, igmp_in_rows, igmp_out_rows); }
void print_udp() { print_layer("UDP  ", udp_counters, udp_in_rows, udp_out_rows); }
void print_tcp() { print_layer("TCP  ", tcp_counters, tcp_in_rows, tcp_out_rows); }

// The blocks in their order; serial links have no ARP, RARP or PPPoE.
const block_fn link_blocks[] = {print_compression, print_driver, print_mac};
// The array order is the print order. These blocks run on serial links as well, since they sit
// above the link layer.
const block_fn upper_blocks[] = {print_ip4, print_ip6, print_icmp, print_icmp6, print_igmp,
                                 print_udp, print_tcp};

}  // namespace

// stats_flag is held at 0 while the blocks run and gets its old value back at the end. An early
// return added in between would leave it at 0.
void stats_print_all() {
  int saved = stats_flag;
  stats_flag = 0;
  for (block_fn b : link_blocks) b();
  // Stands between the two lists so that ARP and PPPoE follow the MAC figures and precede IP in
  // the output.
  if (!_pkt_is_serial) print_link_protocols();
  for (block_fn b : upper_blocks) b();
  stats_flag = saved;
}

// Returns 1 after filling the outputs, or 0 for a null or non-TCP socket with the outputs left
// untouched. A null output pointer skips that value, so a caller can ask for just the ones it
// needs.
int stats_tcp_socket(const _tcp_Socket* s, int* days, uint16_t* inactive, uint16_t* cwindow,
                     uint32_t* srtt, uint32_t* rttdev) {
  if (!s || s->proto_kind != PROTO_KIND_TCP) return 0;
  // The difference of two day numbers, so it counts day changes since the stack started and not
  // full 24-hour periods.
  if (days) *days = day_number() - stack_start_day;
  // Comes from the global setting, not from the socket, and is cut to 16 bits.
  if (inactive) *inactive = uint16_t(cfg_inactive);
  if (cwindow) *cwindow = s->cwindow;
  // The smoothed round-trip time is kept multiplied by 8 and its deviation by 4, as in Van
  // Jacobson's algorithm, so the shifts bring back plain units: a stored 800 gives 100, and a
  // deviation of 80 gives 20. Fractions are dropped.
  if (srtt) *srtt = s->vj_sa >> 3;
  if (rttdev) *rttdev = s->vj_sd >> 2;
  return 1;
}

}  // namespace kiwa
