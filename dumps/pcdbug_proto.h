// The packet debugger's text for one frame, layer by layer: the link lines
// and the choice of dump by frame type, ARP, PPPoE with LCP and IPCP, DNS
// messages and the hex dump (pcdbug_link, pcdbug_dns), and IPv4, IPv6 and
// what they carry (pcdbug_ip, pcdbug_ip6). Every dump reads the frame
// through a bounded view: a header that claims more than arrived is shown
// as far as it goes, with a marker, and never read past the frame.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/bounded.h"
#include "core/timer.h"

namespace kiwa {

// What the dumps of one frame share; dbug_dump sets it for each frame.
struct dbug_frame_state {
  int outbound;        // the frame was sent
  ms_timeout stamp;    // when it is dumped
  int frag;            // IPv4 fragment state: 0 none, 5 first, 1 middle, 3 last
};
extern dbug_frame_state dbug_frame;
constexpr int DBUG_FRAG_ANY = 1, DBUG_FRAG_LAST = 2, DBUG_FRAG_FIRST = 4;

// A new frame: direction and time stamp, no fragment state.
void dbug_frame_begin(int outbound, ms_timeout stamp);

// The layers of one frame, from the first byte of its link header (a serial
// link's frame is its IP packet).
void dbug_dump_frame(const void* sock, bounded_reader frame);

// 16 bytes a line, with offsets and characters; nothing under MODE=HEADER.
// The characters written (1 when nothing is written).
int dbug_hexdump(const void* data, unsigned count);
// The hex dump of count bytes of the view, or of what it holds when the
// count claims more, followed by the marker of what is missing.
int dbug_hexdump_view(bounded_reader bytes, size_t count);
// "<N of M bytes present>" after a dump that a header claimed more for.
void dbug_short_marker(size_t present, size_t claimed);

// A DNS message (MODE=ALL only); prefix is the TCP length prefix, or 0.
void dbug_dump_dns(bounded_reader msg, unsigned prefix);
// An LCP packet.
void dbug_dump_ppp(bounded_reader lcp);

// IPv4: the header lines (and the fragment state), then what it carries.
void dbug_dump_ip4(bounded_reader ip);
void dbug_dump_ip4_payload(const void* sock, bounded_reader ip);
// IPv6: the header lines, then ICMPv6, UDP or TCP.
void dbug_dump_ip6(bounded_reader ip);
void dbug_dump_ip6_payload(const void* sock, bounded_reader ip);
// The TCP lines of an IPv4 or IPv6 packet.
void dbug_dump_tcp(const void* sock, bounded_reader ip);

// UDP's data or a TCP segment's: the DNS dump when it is one, else a hex dump.
bool dbug_dns_port(uint16_t sport, uint16_t dport);
// The socket line: "NO SOCKET" or the socket's ends, in the frame's direction.
void dbug_socket_line(const char* proto, const void* sock, const char* src, uint16_t sport,
                      const char* dst, uint16_t dport);

// Back to the state at program start (the stack's reset).
void pcdbug_ip_reset();

}  // namespace kiwa
