// The packet debugger's text of arbitrary frames of each link class, sent or
// received, with MODE=ALL, every PROTO flag and DNS on: the frame is split as
// the link layer splits it and dumped as dbug_dump dumps it, into a buffer
// of exactly the frame's length (a read past it is an ASan report). Bit 5 of
// the control byte hands the bytes to the DNS dump as a message instead.
// Every walk must end: the text may not grow beyond a bound of the frame's
// size, and a dump that takes longer than a second fails the input.
//
// Input: a control byte (class in bits 0-2, bit 3 sent, bit 4 with a TCP
// socket, bit 5 a DNS message), the socket's state, then the frame.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <tcp.h>

#include "core/bounded.h"
#include "core/hostid.h"
#include "core/misc.h"
#include "diag/pcdbug.h"
#include "diag/split.h"
#include "dumps/pcdbug_dump.h"
#include "dumps/pcdbug_proto.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "common.h"
#include "support/ip4_frames.h"
#include "support/pppoe_frames.h"
#include "support/tcp_frames.h"
#include "support/udp_frames.h"

using namespace kiwa;

namespace {

const uint8_t classes[] = {PDCLASS_ETHER, PDCLASS_TOKEN, PDCLASS_FDDI, PDCLASS_ARCNET,
                           PDCLASS_SLIP,  PDCLASS_PPP,   PDCLASS_TOKEN_ALT, PDCLASS_ETHER};
enum : uint8_t { SENT = 0x08, WITH_SOCKET = 0x10, DNS_MESSAGE = 0x20 };

_tcp_Socket sock;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "fuzz_dumps: %s\n", what);
  std::abort();
}

void settings() {
  dbug_cfg.hexdump = 1;
  dbug_cfg.dns = 1;
  for (uint8_t& p : dbug_cfg.proto) p = 1;
  for (uint8_t& f : dbug_cfg.filter) f = 0;
  dbug_cfg.filter[DBUG_F_NONE] = 1;
}

void dump(uint8_t ctl, uint8_t state, const uint8_t* frame, size_t len) {
  unsigned hdr = _pkt_is_serial ? 0 : _pkt_link_hdr_len;
  const uint8_t* packet = frame + (len > hdr ? hdr : len);
  const void* s = nullptr;
  if (ctl & WITH_SOCKET) {
    reset_record(sock);
    sock.proto_kind = 6;
    sock.state = tcp_state(state % 13);
    sock.peer_ip = 0x0A000001;
    sock.send_wscale = state >> 4;
    sock.recv_wscale = state & 0x0F;
    sock.ooo_start = state * 1000u;
    sock.ooo_end = state * 1001u;
    s = &sock;
  }
  if (ctl & SENT) {
    _eth_tx = {frame, unsigned(len), unsigned(len)};
    _split_frame_out(frame, unsigned(len));
    dbug_dump(s, packet, "fuzz", 1, 1);
  } else {
    _eth_rx = {frame, unsigned(len), packet, unsigned(len - size_t(packet - frame)), 1};
    _split_frame_in(frame, unsigned(len));
    dbug_dump(s, packet, "fuzz", 1, 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint8_t ctl = data[0], state = data[1];
  kiwa_fuzz::fresh_wire_link(classes[ctl & 7]);
  kiwa_fuzz::quiet_output();
  my_ip_addr = 0x0A000002;
  settings();
  // new[] of exactly the frame's bytes: an empty frame still has an address.
  size_t len = size - 2;
  std::unique_ptr<uint8_t[]> frame(new uint8_t[len]);
  std::memcpy(frame.get(), data + 2, len);
  char* text = nullptr;
  size_t text_len = 0;
  FILE* out = open_memstream(&text, &text_len);
  if (!out) fault("no memory stream");
  dbug_text_attach(out);
  std::clock_t start = std::clock();
  if (ctl & DNS_MESSAGE) {
    dbug_dump_dns(bounded_reader(frame.get(), len), state);
  } else {
    dump(ctl, state, frame.get(), len);
  }
  double seconds = double(std::clock() - start) / CLOCKS_PER_SEC;
  dbug_text_detach();
  std::fclose(out);
  bool headed = text && std::strstr(text, ": fuzz (1), time ");
  std::free(text);
  if (!(ctl & DNS_MESSAGE) && !headed) fault("the frame was not dumped");
  // A frame's text is a few lines per header and about four characters per
  // byte of hex dump; a walk that does not end writes far more, or never
  // comes back.
  if (text_len > 4096 + 64 * len) fault("the text outgrew the frame");
  if (seconds > 1.0) fault("a dump took over a second");
  return 0;
}

// The fixtures of every layer: ARP, PPPoE discovery and session with LCP and
// IPCP, IPv4 fragments, ICMP errors, IGMP, UDP with DNS, TCP with options,
// IPv6 with ICMPv6, on each class; and a DNS message alone.
extern "C" size_t kiwa_fuzz_seed(unsigned index, const uint8_t** data) {
  using namespace kiwa_test;
  static const std::vector<bytes> seeds = [] {
    const uint8_t a[6] = {0x02, 0, 0, 0, 0, 1}, b[6] = {0x02, 0, 0, 0, 0, 2};
    const uint32_t x = ip4(10, 0, 0, 1), y = ip4(10, 0, 0, 2);
    tcp_fields t;
    t.src = x;
    t.dst = y;
    t.sport = 53;
    t.dport = 1025;
    t.flags = 0x12;
    t.options = cat({opt_mss(1460), {1, 3, 3, 7, 1, 1, 4, 2}, opt_timestamp(5, 6), {1, 1, 5, 10, 0, 0, 0, 1, 0, 0, 0, 2}});
    bytes dns = cat({dns_header(9, 0x8180, 1, 1), dns_question("a.example", 1),
                     dns_rr({0xC0, 12}, 1, 1, 60, {10, 0, 0, 9})});
    bytes ip_tcp = tcp_datagram(t, cat({{0, uint8_t(dns.size())}, dns}));
    udp_addressing u;
    u.src = x;
    u.dst = y;
    u.sport = 53;
    u.dport = 1025;
    bytes ip_udp = udp_datagram(u, dns);
    ip4_fields f;
    f.src = x;
    f.dst = y;
    f.proto = 17;
    f.options = {7, 7, 4, 10, 0, 0, 1, 0};
    std::vector<bytes> frags = ip4_fragments(f, bytes(ip_udp.begin() + 20, ip_udp.end()), 16);
    f.proto = 1;
    f.options = {};
    bytes icmp = ip4_datagram(f, icmp_message(3, 3, cat({bytes(4, 0), ip_udp})));
    f.proto = 2;
    bytes igmp = ip4_datagram(f, {0x11, 100, 0xEE, 0x9B, 0, 0, 0, 0});
    const bytes link_local = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const bytes all_nodes = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    bytes ns = cat({{0x60, 0, 0, 0, 0, 32, 58, 255}, link_local, all_nodes, {135, 0, 0, 0, 0, 0, 0, 0}, link_local,
                    {1, 1, 2, 0, 0, 0, 0, 1}});
    bytes arp = {0, 1, 8, 0, 6, 4, 0, 1, 2, 0, 0, 0, 0, 1, 10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 10, 0, 0, 2};
    bytes lcp = cat({ppp_option(1, {0x05, 0xD4}), ppp_option(3, {0xC2, 0x23, 5}), ppp_option(5, be32_bytes(7))});
    std::vector<bytes> packets = {ip_tcp, ip_udp, icmp, igmp, frags.at(0), frags.at(1)};
    std::vector<bytes> out;
    for (uint8_t cls = 0; cls < 8; ++cls) {
      for (const bytes& p : packets) {
        bytes frame = cls == 4 || cls == 5 ? p : link_frame(classes[cls], a, b, 0x0800, p);
        out.push_back(cat({{uint8_t(cls | WITH_SOCKET), 4}, frame}));
      }
    }
    out.push_back(cat({{0, 0}, eth_frame(a, b, 0x0806, arp)}));
    out.push_back(cat({{SENT, 0}, eth_frame(a, b, 0x86DD, ns)}));
    out.push_back(cat({{0, 0}, pppoe_disc(a, b, 0x07, 0, cat({pppoe_tag(0x0102, std::string("ac")),
                                                              pppoe_tag(0x0104, bytes{1, 2, 3})}))}));
    out.push_back(cat({{0, 0}, pppoe_sess(a, b, 1, ppp_control(0xC021, 1, 1, lcp))}));
    out.push_back(cat({{0, 0}, pppoe_sess(a, b, 1, ppp_control(0xC021, 7, 1, {1, 2, 0, 8, 1, 4, 5, 0xD4}))}));
    out.push_back(cat({{0, 0}, pppoe_sess(a, b, 1, ppp_control(0x8021, 1, 1, cat({ppp_option(3, {10, 0, 0, 2}),
                                                                                   ppp_option(129, {1, 2, 3, 4})})))}));
    out.push_back(cat({{0, 0}, pppoe_sess(a, b, 1, cat({{0, 0x21}, ip_udp}))}));
    out.push_back(cat({{DNS_MESSAGE, 0}, dns}));
    return out;
  }();
  if (index >= seeds.size()) return 0;
  *data = seeds[index].data();
  return seeds[index].size();
}
