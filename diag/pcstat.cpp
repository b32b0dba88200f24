// The statistics records, zero at start and for the whole run, and the
// per-frame counts the link layer's send and receive paths make from the
// frame's split list.
#include "diag/pcstat.h"

#include <cstring>

#include "core/bounded.h"
#include "core/misc.h"
#include "diag/pcdbug.h"
#include "diag/split.h"

namespace kiwa {

// Turns the split list of the latest frame into per-layer totals. Each counting routine takes the
// list the splitter filled for its direction, walks it from the outermost layer inwards until a
// row has null data, and adds to these global records by row type. The frame must be split before
// the call, and a second call on the same list counts the frame twice. The reset routines at the
// end zero the same records.
mac_stats   mac_counters;
ip4_stats   ip4_counters;
ip6_stats   ip6_counters;
icmp_stats  icmp_counters;
icmp6_stats icmp6_counters;
igmp_stats  igmp_counters;
udp_stats   udp_counters;
tcp_stats   tcp_counters;
pppoe_stats pppoe_counters;

int stats_flag = 0;

namespace {

// A row's bytes: fields are read only where the frame really had them, so a
// row cut short counts what it holds and nothing it lacks.
bounded_reader row_bytes(const split_entry& row) { return bounded_reader(row.data, unsigned(row.length)); }

// A row that ends inside the address is no match: at offset 6 the row must hold at least 12 bytes.
bool row_has_addr(const split_entry& row, size_t off, const uint8_t* addr) {
  bounded_reader r = row_bytes(row);
  return r.has(off, 6) && std::memcmp(r.data() + off, addr, 6) == 0;
}

// The 16-bit field at off, or none (0) when the row ends before it.
uint16_t row_be16(const split_entry& row, size_t off) { return row_bytes(row).be16(off); }
// The -1 for a missing byte keeps it apart from a real 0, which is a valid ICMP type (echo reply).
int row_u8(const split_entry& row, size_t off) {
  bounded_reader r = row_bytes(row);
  return r.has(off, 1) ? r.u8(off) : -1;
}

// A reply's opcode is one above its request's: req_op 1 counts opcodes 1 and 2, req_op 3 counts 3
// and 4. An opcode cut off reads as 0 and matches neither.
void count_arp_op(uint16_t op, uint32_t& request, uint32_t& reply, uint16_t req_op) {
  if (op == req_op) ++request;
  if (op == req_op + 1) ++reply;
}

// hist needs ICMP_MAXTYPE + 1 slots. Type 18 goes into the last one; 19 and above are left out, as
// they would index past the array.
void count_icmp(uint32_t* hist, const split_entry& row) {
  int type = row_u8(row, 0);
  if (type >= 0 && unsigned(type) <= ICMP_MAXTYPE) ++hist[type];
}

bool is_ip6_extension(int type) {
  return (type >= SPLIT_IP6_HOP && type <= SPLIT_IP6_AUTH) ||
         (type >= SPLIT_IP6_DEST && type <= SPLIT_IP6_UNSUPP);
}

}  // namespace

// The cases that return do so on a transport row, which the splitter places behind an IP row, so
// they can skip the non-IP test after the loop.
void stats_count_recv(const uint8_t own_mac[6]) {
  const split_entry* list = _split_in_list();
  bool ip = false;
  for (int i = 0; i < MAX_SPLITS && list[i].data; ++i) {
    const split_entry& row = list[i];
    switch (row.type) {
      case SPLIT_ETHER:
        if (row_has_addr(row, 6, own_mac)) ++mac_counters.looped;
        break;
      case SPLIT_TOKEN:
        // The source address sits two bytes further in than on Ethernet, behind the access and
        // frame control bytes.
        if (row_has_addr(row, 8, own_mac)) ++mac_counters.looped;
        break;
      case SPLIT_ARP:
        count_arp_op(row_be16(row, 6), mac_counters.arp_requests_recv,
                     mac_counters.arp_replies_recv, 1);
        break;
      case SPLIT_RARP:
        count_arp_op(row_be16(row, 6), mac_counters.rarp_requests_recv,
                     mac_counters.rarp_replies_recv, 3);
        break;
      case SPLIT_PPPOE_DISC: ++pppoe_counters.num_disc_recv; break;
      case SPLIT_PPPOE_SESS: ++pppoe_counters.num_sess_recv; break;
      case SPLIT_LLC: ++mac_counters.llc_frames; break;
      case SPLIT_IP4:
        ++ip4_counters.total;
        ip = true;
        break;
      case SPLIT_IP4_FRAG: ip = true; break;
      case SPLIT_IP6:
        ++ip6_counters.total;
        ip = true;
        break;
      case SPLIT_ICMP: count_icmp(icmp_counters.inhist, row); return;
      case SPLIT_IGMP: ++igmp_counters.total; return;
      case SPLIT_UDP: ++udp_counters.total; return;
      case SPLIT_TCP: ++tcp_counters.rcvtotal; return;
      // ICMPv6 input counts only its own errors (checksum, length).
      case SPLIT_FDDI:
      case SPLIT_ARCNET:
      case SPLIT_IP4_OPT:
      case SPLIT_LCP:
      case SPLIT_IPCP:
      case SPLIT_ICMP6:
        break;
      default:
        // Extension headers are known rows without a counter here; this test keeps them out of
        // unknown_types.
        if (is_ip6_extension(row.type)) break;
        dbug_printf("Unknown split-type %d\n", row.type);
        ++mac_counters.unknown_types;
        break;
    }
  }
  // ARP, RARP and LLC frames count here as well as under their own counters, and so does a frame
  // whose list is empty.
  if (!ip) ++mac_counters.non_ip_recv;
}

namespace {

// A sent TCP header: every segment, then what its flags make it.
void count_tcp_sent(const split_entry& row) {
  // A header cut before its flags byte still counts in sndtotal, with no flag set.
  int f = row_u8(row, 13);
  unsigned flags = f < 0 ? 0 : unsigned(f) & 0x3F;
  ++tcp_counters.sndtotal;
  // SYN, FIN or RST takes precedence over ACK: SYN+ACK (0x12) adds to sndctrl and not to sndacks,
  // while FIN+ACK (0x11) adds to sndctrl and, below, to closed.
  if (flags & 0x07)
    ++tcp_counters.sndctrl;
  else if (flags & 0x10)
    ++tcp_counters.sndacks;
  if (flags & 0x20) ++tcp_counters.sndurg;
  if (flags & 0x05) ++tcp_counters.closed;
}

}  // namespace

void stats_count_sent() {
  const split_entry* list = _split_out_list();
  bool ip = false;
  for (int i = 0; i < MAX_SPLITS && list[i].data; ++i) {
    const split_entry& row = list[i];
    switch (row.type) {
      case SPLIT_ARP:
        count_arp_op(row_be16(row, 6), mac_counters.arp_requests_sent,
                     mac_counters.arp_replies_sent, 1);
        break;
      case SPLIT_RARP:
        count_arp_op(row_be16(row, 6), mac_counters.rarp_requests_sent,
                     mac_counters.rarp_replies_sent, 3);
        break;
      case SPLIT_PPPOE_DISC: ++pppoe_counters.num_disc_sent; break;
      case SPLIT_PPPOE_SESS: ++pppoe_counters.num_sess_sent; break;
      // The low 13 bits of the field at offset 6 are the fragment offset. A first fragment with
      // 0x2000 gives 0 and goes on to its transport row; 0x20B9 gives 185 and ends the count.
      case SPLIT_IP4:
        ip = true;
        ++ip4_counters.total_sent;
        // A later fragment carries no transport header to count.
        if (row_be16(row, 6) & 0x1FFF) return;
        break;
      case SPLIT_ICMP: count_icmp(icmp_counters.outhist, row); return;
      case SPLIT_IGMP:
        if (row_u8(row, 0) == 0x12) ++igmp_counters.sent_reports;
        return;
      case SPLIT_UDP: ++udp_counters.total_sent; return;
      // The walk goes on past the header, because the payload size is in a later row.
      case SPLIT_TCP: count_tcp_sent(row); break;
      case SPLIT_TCP_DATA:
        // A bare acknowledgement can have a data row of length 0, which must not count as a data
        // packet.
        if (row.length != 0) {
          ++tcp_counters.sndpack;
          tcp_counters.sndbyte += uint32_t(row.length);
        }
        return;
      case SPLIT_IP6:
        ++ip6_counters.total_sent;
        ip = true;
        break;
      default:
        break;
    }
  }
  if (!ip) ++mac_counters.non_ip_sent;
}

int stats_reset() {
  reset_record(mac_counters);
  reset_record(ip4_counters);
  reset_record(ip6_counters);
  reset_record(udp_counters);
  reset_record(tcp_counters);
  reset_record(icmp_counters);
  reset_record(igmp_counters);
  reset_record(pppoe_counters);
  return 0;
}

// stats_reset leaves icmp6_counters and stats_flag as they are, so a full return to the start
// state clears both here.
void pcstat_reset() {
  stats_reset();
  reset_record(icmp6_counters);
  stats_flag = 0;
}

}  // namespace kiwa
