// The packet debugger's text of each layer: one table of fixture frames with
// the settings they are dumped under and the text they give, the hex dump's
// shape, and frames whose headers lie about their lengths or whose walks
// would not end.
#include "dumps/pcdbug_proto.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <tcp.h>

#include "core/hostid.h"
#include "core/misc.h"
#include "diag/pcdbug.h"
#include "dumps/pcdbug_dump.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "net/chksum.h"
#include "support/ip4_frames.h"
#include "support/pppoe_frames.h"
#include "support/tcp_frames.h"
#include "support/udp_frames.h"

namespace kiwa {
namespace {

using kiwa_test::bytes;
using kiwa_test::cat;
using kiwa_test::ip4;

// Frames run from PEER to OWN unless a fixture builds its addresses itself. The expected texts and
// their checksums depend on these values.
constexpr uint32_t OWN = ip4(10, 0, 0, 2), PEER = ip4(10, 0, 0, 1);
const uint8_t OWN_MAC[6] = {0x02, 0, 0, 0, 0, 0x02};
const uint8_t PEER_MAC[6] = {0x02, 0, 0, 0, 0, 0x01};
const uint8_t BCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Writes into memory what the dumps of one frame write into the debug file.
struct text_sink {
  // open_memstream stores through both pointers, so buf and len are declared before f: members are
  // initialised in this order, and a later initialiser would overwrite what the call stored.
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  text_sink() { dbug_text_attach(f); }
  // Detaches first, so that the dump code no longer holds the stream when it is closed. fclose
  // brings buf and len up to date; the buffer then belongs to the caller, so it is copied by its
  // length and freed. A sink is spent after one call, as a second would close and free again.
  std::string take() {
    dbug_text_detach();
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
  }
};

// dbug_frame_begin comes first and carries the direction, which decides the order of the ends and
// the window shift in a socket's lines. The reader is bounded to the frame's own size, so a header
// that claims more meets the end of the data there.
std::string dump(const bytes& frame, const void* sock = nullptr, int outbound = 0) {
  text_sink sink;
  dbug_frame_begin(outbound, 0);
  dbug_dump_frame(sock, bounded_reader(frame.data(), frame.size()));
  return sink.take();
}

// The link direction is fixed, PEER_MAC to OWN_MAC, even for fixtures whose IP header runs from
// OWN to PEER.
bytes eth(uint16_t type, const bytes& payload) { return kiwa_test::eth_frame(OWN_MAC, PEER_MAC, type, payload); }
bytes be16b(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }

// With checksum false the field is 0, which in UDP over IPv4 means that none was computed; the
// dump then writes n/a instead of ok.
bytes udp(uint16_t sport, uint16_t dport, const bytes& data, bool checksum = true) {
  kiwa_test::udp_addressing u;
  u.src = PEER;
  u.dst = OWN;
  u.sport = sport;
  u.dport = dport;
  u.checksum = checksum;
  return kiwa_test::udp_datagram(u, data);
}

// An IPv6 packet, its upper-layer checksum filled in at csum_at.
bytes ip6(uint8_t nh, const uint8_t src[16], const uint8_t dst[16], bytes payload, int csum_at, uint8_t hops = 255) {
  // Byte 0 holds version 6 in its upper half, bytes 4 and 5 the payload length without these 40
  // bytes. Traffic class and flow label stay 0.
  bytes h(40);
  h[0] = 0x60;
  h[4] = uint8_t(payload.size() >> 8);
  h[5] = uint8_t(payload.size());
  h[6] = nh;
  h[7] = hops;
  std::memcpy(&h[8], src, 16);
  std::memcpy(&h[24], dst, 16);
  // A negative csum_at leaves the payload as it came. Otherwise the field is cleared before the
  // sum, because the sum covers it and would add in whatever stood there. For ICMPv6 the offset is
  // 2, behind type and code.
  if (csum_at >= 0) {
    payload[size_t(csum_at)] = payload[size_t(csum_at) + 1] = 0;
    put_mem16(&payload[size_t(csum_at)], _ip6_pseudo_checksum(h.data(), nh, payload.data(), unsigned(payload.size())));
  }
  return cat({h, payload});
}
const uint8_t LINK6[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// The solicited-node group of TARGET6: the fixed prefix FF02::1:FF00:0 with the last three bytes
// of that address, 00 00 02, at its end.
const uint8_t SOLICITED[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0, 0, 2};
const uint8_t TARGET6[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const uint8_t ALL_NODES[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Names are written out in full, without compression, which gives the lengths in the expected
// text: web.example.org takes 17 bytes, the MX data 2 + 18 = 20, the SOA data 16 + 19 + 20 = 55.
// The whole message is 306 bytes, so the UDP length is 314 and the IP length 334.
bytes dns_response() {
  using namespace kiwa_test;
  bytes name = dns_name("www.example.org");
  // Flags 0x8180 are response, recursion desired and recursion available, with result code 0.
  bytes h = dns_header(0x1234, 0x8180, 1, 5);
  h[9] = 1;   // one authority record
  bytes soa = cat({dns_name("ns.example.org"), dns_name("admin.example.org"), be32_bytes(2024010101),
                   be32_bytes(3600), be32_bytes(600), be32_bytes(86400), be32_bytes(300)});
  bytes aaaa(16, 0);
  aaaa[0] = 0x20, aaaa[1] = 0x01, aaaa[2] = 0x0d, aaaa[3] = 0xb8, aaaa[15] = 5;
  // The header's counts divide the records into sections, so the order matters: five answers, then
  // the SOA as the authority record. The fifth answer stretches an A record to seven bytes,
  // address, protocol 6 and port 80, and the text shows all three.
  return cat({h, dns_question("www.example.org", 1),
              dns_rr(name, 5, 1, 3600, dns_name("web.example.org")),
              dns_rr(dns_name("web.example.org"), 1, 1, 60, {192, 0, 2, 7}),
              dns_rr(dns_name("web.example.org"), 28, 1, 60, aaaa),
              dns_rr(dns_name("example.org"), 15, 1, 7200, cat({be16b(10), dns_name("mail.example.org")})),
              dns_rr(name, 1, 1, 60, {192, 0, 2, 8, 6, 0, 80}),
              dns_rr(dns_name("example.org"), 6, 1, 3600, soa)});
}

// ttl is a parameter for the IGMP fixtures, which use 1 because such messages are meant for the
// local link.
bytes ip4_of(uint32_t src, uint32_t dst, uint8_t proto, const bytes& payload, uint8_t ttl = 64) {
  kiwa_test::ip4_fields f;
  f.src = src;
  f.dst = dst;
  f.proto = proto;
  f.ttl = ttl;
  return kiwa_test::ip4_datagram(f, payload);
}

// Goes from PEER to port 1025 of OWN with a window of 4096, the number that the socket test sees
// scaled. sport is a parameter so that a segment can come from port 53 and have its data read as
// DNS.
bytes tcp(uint8_t flags, uint32_t seq, uint32_t ack, const bytes& options, const bytes& data = {},
          uint16_t sport = 80) {
  kiwa_test::tcp_fields t;
  t.src = PEER;
  t.dst = OWN;
  t.sport = sport;
  t.dport = 1025;
  t.seq = seq;
  t.ack = ack;
  t.flags = flags;
  t.window = 4096;
  t.options = options;
  return kiwa_test::tcp_datagram(t, data);
}

// Text i belongs to fixture i of fixtures(), so the two lists must be changed together and kept in
// the same order. Some literals are broken right after a hex escape, since such an escape takes in
// every hex digit that follows it. Those bytes stand in the character column as they are, not as
// dots.
const char* const fixture_texts[] = {
    // DNS response with A, AAAA, CNAME, MX and SOA
    "ETH:   destin 02:00:00:00:00:02 \n"
    "       source 02:00:00:00:00:01 \n"
    "       type IP (0800)\n"
    "IP4:   10.0.0.1 -> 10.0.0.2\n"
    "       IHL 20, ver 4, tos 0, len 334, ttl 64, prot UDP, chksum 6953 (ok)\n"
    "       id 1234, ofs 0\n"
    "UDP:   NO SOCKET: 10.0.0.1 (53) -> 10.0.0.2 (1025)\n"
    "       len 314, chksum AAF2 (ok)\n"
    "DNS:   Ident 4660, Response, Opcode: standard, Non-Auth\n"
    "       auth answer 0, truncated 0, rec-req 1, rec-avail 1, no error\n"
    "       Question: query name www.example.org.\n"
    "       query type 1 (A), class 1\n"
    "       Answer 1: server name: www.example.org.\n"
    "         type 5 (CNAME), class 1, TTL 01:00:00, length 17\n"
    "         canon host: web.example.org.\n"
    "       Answer 2: server name: web.example.org.\n"
    "         type 1 (A), class 1, TTL 00:01:00, length 4\n"
    "         IP4 address: 192.0.2.7\n"
    "       Answer 3: server name: web.example.org.\n"
    "         type 28 (AAAA), class 1, TTL 00:01:00, length 16\n"
    "         IP6 address: 2001:DB8::5\n"
    "       Answer 4: server name: example.org.\n"
    "         type 15 (MX), class 1, TTL 02:00:00, length 20\n"
    "         mail exchange host (10): mail.example.org.\n"
    "       Answer 5: server name: www.example.org.\n"
    "         type 1 (A), class 1, TTL 00:01:00, length 7\n"
    "         IP4 address: 192.0.2.8, proto 6, port 80\n"
    "       Auth 1: server name: example.org.\n"
    "         type 6 (SOA), class 1, TTL 01:00:00, length 55\n"
    "         SOA: ns.example.org.\n"
    "              admin.example.org.\n"
    "              serial 2024010101, refresh 01:00:00, retry 00:10:00\n"
    "              expire 24:00:00, minimum 00:05:00\n",
    // IPv4 first fragment
    "ETH:   destin 02:00:00:00:00:02 \n"
    "       source 02:00:00:00:00:01 \n"
    "       type IP (0800)\n"
    "IP4:   10.0.0.1 -> 10.0.0.2\n"
    "       IHL 20, ver 4, tos 0, len 36, ttl 64, prot UDP, chksum 9334 (ok)\n"
    "       id 1234, ofs 0, MF\n"
    "UDP:   NO SOCKET: 10.0.0.1 (1024) -> 10.0.0.2 (53)\n"
    "       len 40, chksum 0000 (n/a)\n"
    "8:    0000: 66 66 66 66 66 66 66 66-                        ffffffff\n"
    "       <8 of 32 bytes present>\n",
    // IPv4 middle fragment
    "ETH:   destin 02:00:00:00:00:02 \n"
    "       source 02:00:00:00:00:01 \n"
    "       type IP (0800)\n"
    "IP4:   10.0.0.1 -> 10.0.0.2\n"
    "       IHL 20, ver 4, tos 0, len 36, ttl 64, prot UDP, chksum 9134 (ok)\n"
    "       id 1234, ofs 16, MF (following header invalid)\n"
    "16:    0000: 66 66 66 66 66 66 66 66-66 66 66 66 66 66 66 66 ffffffffffffffff\n",
    // IPv4 last fragment
    "ETH:   destin 02:00:00:00:00:02 \n"
    "       source 02:00:00:00:00:01 \n"
    "       type IP (0800)\n"
    "IP4:   10.0.0.1 -> 10.0.0.2\n"
    "       IHL 20, ver 4, tos 0, len 28, ttl 64, prot UDP, chksum 9754 (ok)\n"
    "       id 1234, ofs 32, MF (following header invalid) (last frag)\n"
    "8:    0000: 66 66 66 66 66 66 66 66-                        ffffffff\n",
    // ICMP port unreachable quoting UDP
    "ETH:   destin 02:00:00:00:00:02 \n"
    "       source 02:00:00:00:00:01 \n"
    "       type IP (0800)\n"
    "IP4:   10.0.0.2 -> 10.0.0.1\n"
    "       IHL 20, ver 4, tos 0, len 60, ttl 64, prot ICMP, chksum 8B54 (ok)\n"
    "       id 1234, ofs 0\n"
    "ICMP:  10.0.0.2 -> 10.0.0.1\n"
    "       Destination Unreachable: Port Unreachable, chksum 1D11 (ok)\n"
    "  Orig IP: 10.0.0.1 -> 10.0.0.2\n"
    "           IHL 20, ver 4, tos 0, len 32, ttl 64, prot UDP\n"
    "           chksum 9754 (ok), id 1234, ofs 0\n"
    "           UDP: port 1025 -> 33434\n"
    "32:    0000: 45 00 00 20 12 34 00 00-40 11 54 97 0A 00 00 01 E.. .4..@.T\x97""....\n"
    "       0010: 0A 00 00 02 04 01 82 9A-00 0C 82 55 71 71 71 71 ......\x82""\x9A""..\x82""Uqqqq\n",
    // TCP SYN with MSS, window scale, SACK-permitted and timestamps
    "ETH:   destin 02:00:00:00:00:02 \n"
    "       source 02:00:00:00:00:01 \n"
    "       type IP (0800)\n"
    "IP4:   10.0.0.1 -> 10.0.0.2\n"
    "       IHL 20, ver 4, tos 0, len 64, ttl 64, prot TCP, chksum 8254 (ok)\n"
    "       id 1234, ofs 0\n"
    "TCP:   NO SOCKET: 10.0.0.1 (80) -> 10.0.0.2 (1025)\n"
    "       flags SYN, win 4096, chksum 09B4 (ok), urg 0\n"
    "                  SEQ       1000,  ACK          0\n"
    "       MSS 1460 NOP Wscale 2^7 NOP NOP SACK-OK NOP NOP TS <11/0>\n",
    // DNS query over TCP with its length prefix
    "ETH:   destin 02:00:00:00:00:02 \n"
    "       source 02:00:00:00:00:01 \n"
    "       type IP (0800)\n"
    "IP4:   10.0.0.1 -> 10.0.0.2\n"
    "       IHL 20, ver 4, tos 0, len 71, ttl 64, prot TCP, chksum 7B54 (ok)\n"
    "       id 1234, ofs 0\n"
    "TCP:   NO SOCKET: 10.0.0.1 (53) -> 10.0.0.2 (1025)\n"
    "       flags ACK PSH, win 4096, chksum 99D2 (ok), urg 0\n"
    "                  SEQ          5,  ACK          6\n"
    "DNS:   length 29, Ident 7, Query, Opcode: standard, Non-Auth\n"
    "       auth answer 0, truncated 0, rec-req 1, rec-avail 0, \n"
    "       Question: query name example.org.\n"
    "       query type 28 (AAAA), class 1\n",
    // IGMP query
    "ETH:   destin 02:00:00:00:00:02 \n"
    "       source 02:00:00:00:00:01 \n"
    "       type IP (0800)\n"
    "IP4:   10.0.0.1 -> 224.0.0.1\n"
    "       IHL 20, ver 4, tos 0, len 28, ttl 1, prot IGMP, chksum AABD (ok)\n"
    "       id 1234, ofs 0\n"
    "IGMP:  Query, ver 1, chksum 9BEE (ok), addr 0.0.0.0\n",
    // IGMP report
    "ETH:   destin 02:00:00:00:00:02 \n"
    "       source 02:00:00:00:00:01 \n"
    "       type IP (0800)\n"
    "IP4:   10.0.0.2 -> 224.1.2.3\n"
    "       IHL 20, ver 4, tos 0, len 28, ttl 1, prot IGMP, chksum A6BB (ok)\n"
    "       id 1234, ofs 0\n"
    "IGMP:  Report, ver 1, chksum FB0B (ok), addr 224.1.2.3\n",
    // IPv6 neighbour solicitation
    "ETH:   destin 02:00:00:00:00:02 \n"
    "       source 02:00:00:00:00:01 \n"
    "       type IP6 (86DD)\n"
    "IP6:   FE80::1 -> FF02::1:FF00:2 (multicast) \n"
    "       ver 6, pri 0, flow 0,0,0, len 32, next-hdr ICMP6 (58), hop-lim 255\n"
    "ICMP6: Neighbor solicitation, target FE80::2, code 0\n"
    "       chksum 977A (ok)\n"
    "       Opt: src MAC 02:00:00:00:00:01\n",
    // IPv6 router advertisement
    "ETH:   destin 02:00:00:00:00:02 \n"
    "       source 02:00:00:00:00:01 \n"
    "       type IP6 (86DD)\n"
    "IP6:   FE80::1 -> FF02::1 (multicast) \n"
    "       ver 6, pri 0, flow 0,0,0, len 16, next-hdr ICMP6 (58), hop-lim 255\n"
    "ICMP6: Router advert, hop-lim 64, managed 1, lifetime 1800\n"
    "       reach-time 30000, retrans-time 1000, code 0\n"
    "       chksum 8EBB (ok)\n",
    // PPPoE PADO with AC-Name
    "ETH:   destin 02:00:00:00:00:02 \n"
    "       source 02:00:00:00:00:01 \n"
    "       type PPPoE DISCOVERY (8863)\n"
    "PPPOE:  Discovery, len 28, code PADO (0007), session 0\n"
    "        tag: service-name `'\n"
    "        tag: AC-name `concentrator'\n"
    "        tag: AC-cookie 01-02-03-04\n",
    // LCP ConfReq
    "ETH:   destin 02:00:00:00:00:02 \n"
    "       source 02:00:00:00:00:01 \n"
    "       type PPPoE SESSION (8864)\n"
    "PPPOE:  Session, len 21, code ?? (0000), session 4660\n"
    "        Protocol C021 (LCP)\n"
    "LCP:   ConfReq id=0x01 <MRU 1492><AUTH CHAP MD5><MAGIC 0x01020304>\n",
    // LCP ConfRej
    "ETH:   destin 02:00:00:00:00:02 \n"
    "       source 02:00:00:00:00:01 \n"
    "       type PPPoE SESSION (8864)\n"
    "PPPOE:  Session, len 9, code ?? (0000), session 4660\n"
    "        Protocol C021 (LCP)\n"
    "LCP:   ConfRej id=0x02 <CallBack >\n",
    // LCP ProtRej
    "ETH:   destin 02:00:00:00:00:02 \n"
    "       source 02:00:00:00:00:01 \n"
    "       type PPPoE SESSION (8864)\n"
    "PPPOE:  Session, len 10, code ?? (0000), session 4660\n"
    "        Protocol C021 (LCP)\n"
    "LCP:   ProtRej id=0x03 prot=PROT-0x8057\n",
    // IPCP ConfReq
    "ETH:   destin 02:00:00:00:00:02 \n"
    "       source 02:00:00:00:00:01 \n"
    "       type PPPoE SESSION (8864)\n"
    "PPPOE:  Session, len 18, code ?? (0000), session 4660\n"
    "        Protocol 8021 (IPCP)\n"
    "IPCP:  ConfReq id=0x04 <Addr addr 10.0.0.2><DNS1 MS-DNS 0.0.0.0>\n",
};

// Each test starts from a reset dump state, on Ethernet, with OWN as this host. The tests set just
// the switches they change, and some count on the hex dump and the DNS decoding being on after
// SetUp.
class DumpLayers : public ::testing::Test {
 protected:
  void SetUp() override {
    pcdbug_dump_reset();
    _pktdevclass = PDCLASS_ETHER;
    _pkt_is_serial = 0;
    std::memcpy(_eth_own_mac, OWN_MAC, 6);
    my_ip_addr = OWN;
  }
};

// One row of the table test: the device class and switches to set, the frame, and the whole text
// it must give, compared for equality.
struct golden {
  const char* name;
  uint16_t cls;
  bool eth;        // PROTO ETH
  int hexdump;     // MODE=ALL
  bytes frame;
  std::string want;
};

TEST_F(DumpLayers, EachFixtureGivesItsText) {
  using namespace kiwa_test;
  std::vector<golden> rows;
  // The bytes before the addresses are hardware type 1, protocol 0800, address lengths 6 and 4,
  // and operation 1, a request. The target MAC is zero, since it is what a request asks for.
  rows.push_back({"ARP request, link line on", PDCLASS_ETHER, true, 1,
                  eth(0x0806, cat({{0, 1, 8, 0, 6, 4, 0, 1}, bytes(PEER_MAC, PEER_MAC + 6), {10, 0, 0, 1},
                                   bytes(6, 0), {10, 0, 0, 2}})),
                  "ETH:   destin 02:00:00:00:00:02 \n       source 02:00:00:00:00:01 \n"
                  "       type ARP (0806)\n"
                  "ARP:   Request (1), hw 0100, type 0800\n"
                  "       02:00:00:00:00:01 (10.0.0.1) -> 00:00:00:00:00:00 (10.0.0.2)\n"});
  // With no decoder for the type, the payload goes to the hex dump, where the byte 1 has no
  // printable form and shows as a dot. The type is told even though the link line is off.
  rows.push_back({"unknown type, link line off", PDCLASS_ETHER, false, 1, eth(0x9000, {'a', 'b', 1}),
                  "Unknown type 9000\n3:    0000: 61 62 01                                        ab.\n"});
  // The two bytes after the addresses hold 3, below the smallest Ethernet type 0x0600, so they are
  // a length and the frame is 802.3. Eight header bytes follow, 42 42 03 and five zeros, before
  // the three data bytes that the hex dump shows.
  rows.push_back({"802.3 LLC", PDCLASS_ETHER, true, 1,
                  cat({bytes(OWN_MAC, OWN_MAC + 6), bytes(BCAST, BCAST + 6), {0, 3, 0x42, 0x42, 3}, bytes(5, 0), {'l', 'l', 'c'}}),
                  "ETH:   destin 02:00:00:00:00:02 \n       source FF:FF:FF:FF:FF:FF (broadcast)\n"
                  "       IEEE 802.3 encap (LLC: DSAP 42, SSAP 42, len 3)\n"
                  "LLC:   unsupported\n"
                  "3:    0000: 6C 6C 63                                        llc\n"});
  // MODE=HEADER ends the text after the UDP header: the four data bytes count in the length, 8 + 4
  // = 12, but are not dumped.
  rows.push_back({"UDP with checksum 0, MODE=HEADER", PDCLASS_ETHER, false, 0, eth(0x0800, udp(1000, 9, bytes(4, 'x'), false)),
                  "IP4:   10.0.0.1 -> 10.0.0.2\n"
                  "       IHL 20, ver 4, tos 0, len 32, ttl 64, prot UDP, chksum 9754 (ok)\n"
                  "       id 1234, ofs 0\n"
                  "UDP:   NO SOCKET: 10.0.0.1 (1000) -> 10.0.0.2 (9)\n"
                  "       len 12, chksum 0000 (n/a)\n"});
  // DSAP and SSAP AA announce a SNAP header, and the type is taken from there. The payload is
  // empty, so the text ends with the link lines.
  rows.push_back({"Token Ring", PDCLASS_TOKEN, true, 1, link_frame(PDCLASS_TOKEN, OWN_MAC, PEER_MAC, 0x9000, {}),
                  "TR:    destin 02:00:00:00:00:02, AC 10, FC 40\n"
                  "       source 02:00:00:00:00:01, DSAP AA, SSAP AA, Ctrl 03\n"
                  "       type unknown (9000)\n"});
  // The type leads to the ARP decoder although no payload follows. It has to report the 0 bytes it
  // got, not read a header that is absent.
  rows.push_back({"FDDI", PDCLASS_FDDI, true, 1, link_frame(PDCLASS_FDDI, OWN_MAC, PEER_MAC, 0x0806, {}),
                  "FDDI:  destin 02:00:00:00:00:02, FC 50\n"
                  "       source 02:00:00:00:00:01, DSAP AA, SSAP AA, Ctrl 03\n"
                  "       type ARP (0806)\n"
                  "ARP:   short header, 0 bytes\n"});
  // Six header bytes: source 01, destination 02, type FA, flags, and the sequence, whose bytes 34
  // 12 are shown as 1234. Flags FF mark an exception packet.
  rows.push_back({"ARCNET", PDCLASS_ARCNET, true, 1, {0x01, 0x02, 0xFA, 0xFF, 0x34, 0x12},
                  "ARCNET:destin 02, flags FF, sequence 1234\n       source 01  Exc-packet\n       type IPX\n"});
  rows.push_back({"ARCNET, link line off", PDCLASS_ARCNET, false, 1, {0x01, 0x02, 0x99, 0, 0, 0, 'z'},
                  "Unknown type 0000\n1:    0000: 7A                                              z\n"});
  // Every row sets the device class and the switches anew, so none inherits them from the row
  // before.
  for (golden& g : rows) {
    SCOPED_TRACE(g.name);
    _pktdevclass = g.cls;
    dbug_cfg.proto[DBUG_P_ETH] = g.eth;
    dbug_cfg.proto[DBUG_P_LLC] = 1;
    dbug_cfg.hexdump = g.hexdump;
    EXPECT_EQ(dump(g.frame), g.want);
  }
}

// The fixtures of every layer with PROTO ETH on, MODE=ALL.
std::vector<std::pair<std::string, bytes>> fixtures() {
  using namespace kiwa_test;
  std::vector<std::pair<std::string, bytes>> f;
  f.push_back({"DNS response with A, AAAA, CNAME, MX and SOA", eth(0x0800, udp(53, 1025, dns_response()))});
  // The payload below is a UDP header written by hand, port 1024 to 53, length 40, checksum 0, and
  // 32 data bytes. Cut at 16, its 40 bytes give pieces of 16, 16 and 8. The header lies in the
  // first piece, so that text tells of 8 of 32 data bytes, while the others dump their bytes
  // without a UDP line.
  ip4_fields u;
  u.src = PEER;
  u.dst = OWN;
  u.proto = 17;
  bytes payload = cat({{0x04, 0x00, 0x00, 0x35, 0, 40, 0, 0}, bytes(32, 'f')});
  std::vector<bytes> frags = ip4_fragments(u, payload, 16);
  f.push_back({"IPv4 first fragment", eth(0x0800, frags.at(0))});
  f.push_back({"IPv4 middle fragment", eth(0x0800, frags.at(1))});
  f.push_back({"IPv4 last fragment", eth(0x0800, frags.at(2))});
  // The quoted datagram ran from PEER to OWN, so the ICMP message about it goes the other way.
  // Four unused bytes stand before the quoted 32, which makes the IP length 20 + 8 + 32 = 60.
  bytes quote = udp(1025, 33434, bytes(4, 'q'));
  f.push_back({"ICMP port unreachable quoting UDP",
               eth(0x0800, ip4_of(OWN, PEER, 1, icmp_message(3, 3, cat({bytes(4, 0), quote}))))});
  // Flag 0x02 is SYN. The middle block is a NOP, window scale (kind 3, length 3, shift 7), two
  // NOPs and SACK-permitted (kind 4, length 2). The options take 4 + 8 + 12 = 24 bytes in all,
  // giving an IP length of 64.
  f.push_back({"TCP SYN with MSS, window scale, SACK-permitted and timestamps",
               eth(0x0800, tcp(0x02, 1000, 0, cat({opt_mss(1460), {1, 3, 3, 7, 1, 1, 4, 2}, opt_timestamp(11, 0)})))});
  // DNS over TCP puts the message's length in two bytes before it, here 12 + 13 + 4 = 29. Without
  // the prefix a decoder would take the identifier for the length.
  bytes q = cat({dns_header(7, 0x0100, 1, 0), dns_question("example.org", 28)});
  f.push_back({"DNS query over TCP with its length prefix",
               eth(0x0800, tcp(0x18, 5, 6, {}, cat({be16b(uint16_t(q.size())), q}), 53))});
  // The IGMP checksums are written by hand and must be worked out again if a byte changes: the
  // query sums to 0x1164, whose complement is 0xEE9B, and the report to 0xF404, which gives
  // 0x0BFB.
  f.push_back({"IGMP query", eth(0x0800, ip4_of(PEER, ip4(224, 0, 0, 1), 2, {0x11, 100, 0xEE, 0x9B, 0, 0, 0, 0}, 1))});
  f.push_back({"IGMP report", eth(0x0800, ip4_of(OWN, ip4(224, 1, 2, 3), 2, {0x12, 0, 0x0B, 0xFB, 224, 1, 2, 3}, 1))});
  // Type 135, the target, and one option: type 1, the source link address, with a length of 1 in
  // units of eight bytes, which covers the option's two leading bytes and the MAC. The checksum at
  // offset 2 is left 0 for ip6 to fill in.
  bytes ns = cat({{135, 0, 0, 0, 0, 0, 0, 0}, bytes(TARGET6, TARGET6 + 16), {1, 1, 2, 0, 0, 0, 0, 1}});
  f.push_back({"IPv6 neighbour solicitation", eth(0x86DD, ip6(58, LINK6, SOLICITED, ns, 2))});
  // Type 134 with hop limit 64, flag 0x80 for managed, and big-endian times: 0x0708 is 1800,
  // 0x7530 is 30000, 0x03E8 is 1000.
  bytes ra = {134, 0, 0, 0, 64, 0x80, 0x07, 0x08, 0, 0, 0x75, 0x30, 0, 0, 0x03, 0xE8};
  f.push_back({"IPv6 router advertisement", eth(0x86DD, ip6(58, LINK6, ALL_NODES, ra, 2))});
  // A tag without data still takes its four header bytes, so the tags come to 4 + 16 + 8 = 28, the
  // length in the text. The cookie is shown in hex, the two names as characters.
  bytes tags = cat({pppoe_tag(0x0101, std::string()), pppoe_tag(0x0102, std::string("concentrator")),
                    pppoe_tag(0x0104, bytes{1, 2, 3, 4})});
  f.push_back({"PPPoE PADO with AC-Name", pppoe_disc(OWN_MAC, PEER_MAC, 0x07, 0, tags)});
  // Option 3 asks for authentication: 0xC223 is CHAP and 5 its MD5 algorithm. The PPPoE length of
  // 21 is 2 for the protocol, 4 for the LCP header and 4 + 5 + 6 for the options.
  bytes lcp = cat({ppp_option(1, be16b(1492)), ppp_option(3, {0xC2, 0x23, 5}), ppp_option(5, be32_bytes(0x01020304))});
  f.push_back({"LCP ConfReq", pppoe_sess(OWN_MAC, PEER_MAC, 0x1234, ppp_control(0xC021, 1, 1, lcp))});
  f.push_back({"LCP ConfRej", pppoe_sess(OWN_MAC, PEER_MAC, 0x1234, ppp_control(0xC021, 4, 2, ppp_option(13, {6})))});
  // The data of a protocol reject starts with the rejected protocol, here 0x8057, which the dump
  // prints as a number because it has no name for it.
  f.push_back({"LCP ProtRej", pppoe_sess(OWN_MAC, PEER_MAC, 0x1234, ppp_control(0xC021, 8, 3, {0x80, 0x57, 1, 2}))});
  f.push_back({"IPCP ConfReq", pppoe_sess(OWN_MAC, PEER_MAC, 0x1234,
                                          ppp_control(0x8021, 1, 4, cat({ppp_option(3, {10, 0, 0, 2}),
                                                                         ppp_option(129, {0, 0, 0, 0})})))});
  return f;
}

TEST_F(DumpLayers, EveryLayerOfTheFixtures) {
  dbug_cfg.proto[DBUG_P_ETH] = 1;
  auto rows = fixtures();
  // ASSERT, not EXPECT: the loop indexes the texts by the fixture's number and would read past the
  // table if a fixture had no text.
  ASSERT_EQ(rows.size(), sizeof fixture_texts / sizeof fixture_texts[0]);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].first);
    EXPECT_EQ(dump(rows[i].second), fixture_texts[i]);
  }
}

TEST_F(DumpLayers, DnsIsDecodedUnderModeAllOnly) {
  bytes frame = eth(0x0800, udp(53, 1025, dns_response()));
  dbug_cfg.hexdump = 0;
  std::string header = dump(frame);
  const std::string udp_line = "       len 314, chksum AAF2 (ok)\n";
  // Guards the subtraction below: with a shorter text the unsigned difference would wrap and
  // substr would throw.
  ASSERT_GT(header.size(), udp_line.size());
  EXPECT_EQ(header.substr(header.size() - udp_line.size()), udp_line) << header;
  EXPECT_EQ(header.find("DNS:"), std::string::npos) << header;
  dbug_cfg.hexdump = 1;
  std::string all = dump(frame);
  // rfind from position 0 asks whether the text starts with the header dump: MODE=ALL may add
  // lines, but must not change those before them.
  EXPECT_EQ(all.rfind(header, 0), 0u) << all;
  EXPECT_NE(all.find("DNS:   Ident 4660, Response"), std::string::npos) << all;
  // Data decoded as DNS is not dumped in hex as well. With the decoding off, the same data goes to
  // the hex dump, 314 - 8 = 306 bytes of it.
  EXPECT_EQ(all.find("0000: "), std::string::npos) << all;
  dbug_cfg.dns = 0;
  EXPECT_NE(dump(frame).find("306:   0000: 12 34 81 80"), std::string::npos);
}

TEST_F(DumpLayers, TheHexDumpsShape) {
  struct row {
    unsigned count;
    std::string want;
  };
  // Sixteen bytes go on a line, with a dash after the eighth, and the total count stands in a
  // column seven wide before the first offset. A short line is padded so that the characters keep
  // their column, three places for each absent byte: 12 * 3 = 36 in the last row.
  const row rows[] = {
      {0, ""},
      {16, "16:    0000: 41 42 43 44 45 46 47 48-49 4A 4B 4C 4D 4E 4F 50 ABCDEFGHIJKLMNOP\n"},
      {17, "17:    0000: 41 42 43 44 45 46 47 48-49 4A 4B 4C 4D 4E 4F 50 ABCDEFGHIJKLMNOP\n"
           "       0010: 51                                              Q\n"},
      {20, "20:    0000: 41 42 43 44 45 46 47 48-49 4A 4B 4C 4D 4E 4F 50 ABCDEFGHIJKLMNOP\n"
           "       0010: 51 52 53 54" + std::string(36, ' ') + " QRST\n"},
  };
  const char* data = "ABCDEFGHIJKLMNOPQRST";
  for (const row& r : rows) {
    text_sink sink;
    int n = dbug_hexdump(data, r.count);
    EXPECT_EQ(sink.take(), r.want) << r.count;
    // The result counts the characters written, not the bytes dumped.
    EXPECT_EQ(n, int(r.want.size())) << r.count;
  }
  text_sink sink;
  // Switched off, the dump writes nothing but returns 1, so here the result is not a count of
  // characters.
  dbug_cfg.hexdump = 0;
  EXPECT_EQ(dbug_hexdump(data, 20), 1);
  EXPECT_EQ(sink.take(), "");
  // A new sink is needed, because take() has closed the one before. A four-digit count must leave
  // the offset in its column: five characters for "1000:", two blanks, then "0000:", twelve in
  // all.
  text_sink big;
  dbug_cfg.hexdump = 1;
  std::string block(1000, '.');
  dbug_hexdump(block.data(), 1000);
  EXPECT_EQ(big.take().substr(0, 12), "1000:  0000:");
}

TEST_F(DumpLayers, StateNamesFallBackToTheNumber) {
  // 12 still has a name and 13 no longer does. The last value does not fit a signed 32-bit number,
  // so a signed conversion would print it as negative.
  EXPECT_STREQ(tcp_state_name(0), "LISTEN");
  EXPECT_STREQ(tcp_state_name(12), "CLOSED");
  EXPECT_STREQ(tcp_state_name(13), "13");
  EXPECT_STREQ(tcp_state_name(4000000000u), "4000000000");
}

// The socket's lines: its ends, the window scaled by the direction's shift,
// and SEQ and ACK against the last segment each way.
TEST_F(DumpLayers, ATcpSegmentWithItsSocket) {
  // Static storage keeps its contents between runs of the test in one process, so the record is
  // reset before it is filled. Fields not set here are expected to read 0 in the lines below.
  static _tcp_Socket s;
  reset_record(s);
  s.proto_kind = 6;
  s.state = SYNSENT;
  s.peer_ip = PEER;
  s.peer_port = 80;
  s.own_port = 1025;
  // An arriving window is scaled by send_wscale, 4096 << 2 = 16384, and one sent by recv_wscale,
  // 100 << 3 = 800. The shifts differ so that mixing them up would show.
  s.send_wscale = 2;
  s.recv_wscale = 3;
  s.rcv_nxt = 7;
  s.unhappy = 1;
  char sock_text[16];
  // The dump names the socket by its address, in hex with at least eight digits, so this part of
  // the expected text is made at run time.
  std::snprintf(sock_text, sizeof sock_text, "%08lX", (unsigned long)reinterpret_cast<uintptr_t>(&s));

  // The dumps of this test build on each other, since the last SEQ and ACK of each direction are
  // remembered between calls. Nothing came before this segment, so its SEQ shows whole as 5000,
  // while dACK reads 0 although the segment carries 1001.
  std::string synack = dump(eth(0x0800, tcp(0x12, 5000, 1001, {})), &s);
  EXPECT_NE(synack.find(std::string("TCP:   10.0.0.1 (80) -> 10.0.0.2 (1025), sock ") + sock_text + "\n"),
            std::string::npos) << synack;
  EXPECT_NE(synack.find("       flags ACK SYN, win 16384, chksum "), std::string::npos) << synack;
  EXPECT_NE(synack.find("       SYNSENT  (dSEQ       5000, dACK          0), MS 0/0, Unhappy\n"
                        "       RCV.NXT 7, SND.NXT 0, SND.UNA 0\n"
                        "       KC 0, vjSA 0, vjSD 0, CW 0, WW 0, RTO 0, RTT-diff --\n"),
            std::string::npos) << synack;

  s.state = ESTAB;
  s.unhappy = 0;
  // Measured against the segment before it: 5001 - 5000 = 1 and 900 - 1001 = -101. An ACK that
  // goes backwards must show as negative, not as a huge unsigned number.
  std::string next = dump(eth(0x0800, tcp(0x10, 5001, 900, {})), &s);
  EXPECT_NE(next.find("       ESTAB    (dSEQ          1, dACK       -101), MS 0/0\n"), std::string::npos) << next;

  kiwa_test::tcp_fields t;
  t.src = OWN;
  t.dst = PEER;
  t.sport = 1025;
  t.dport = 80;
  t.seq = 1001;
  t.ack = 5001;
  t.flags = 0x10;
  t.window = 100;
  // MS gives this range relative to 5001: 5001 - 6100 = -1099 and 5001 - 6000 = -999. With both
  // ends at 0, as in the dumps above, it shows 0/0.
  s.ooo_start = 6000;
  s.ooo_end = 6100;
  // The first segment sent, so dSEQ and dACK show 1001 and 5001 whole: nothing from the two
  // arrivals is subtracted. The own end now stands first.
  std::string sent = dump(eth(0x0800, kiwa_test::tcp_datagram(t, {})), &s, 1);
  EXPECT_NE(sent.find("TCP:   10.0.0.2 (1025) -> 10.0.0.1 (80), sock "), std::string::npos) << sent;
  EXPECT_NE(sent.find("win 800, "), std::string::npos) << sent;
  EXPECT_NE(sent.find("       ESTAB    (dSEQ       1001, dACK       5001), MS -1099/-999\n"), std::string::npos) << sent;
}

// Headers that claim more than arrived, and walks whose lengths would not
// move them on: each dump shows what is there, says what is missing, and
// ends (ASan and UBSan watch the reads).
TEST_F(DumpLayers, LyingLengthsAndEndlessWalksEnd) {
  using namespace kiwa_test;
  struct row {
    const char* name;
    bytes frame;
    const char* marker;
  };
  udp_addressing lie;
  lie.src = PEER;
  lie.dst = OWN;
  lie.sport = 1000;
  lie.dport = 9;
  // The datagram has 8 + 4 = 12 bytes and claims 200, which leaves 192 data bytes announced and 4
  // present.
  lie.length_delta = 188;
  bytes long_ip = ip4_of(PEER, OWN, 99, bytes(8, 1));
  // The checksum is made good again after the length is changed, so that the length is the one
  // thing wrong with the header.
  put_total_length(long_ip, 1000);
  ip4_fix_checksum(long_ip);
  // Option 5 gives its length as 0 units, so a walk that just added the length to its position
  // would stay on this option forever.
  bytes ns = cat({{135, 0, 0, 0, 0, 0, 0, 0}, bytes(TARGET6, TARGET6 + 16), {5, 0, 1, 1, 1, 1, 1, 1}});
  // The name starts at offset 12, right after the header, and the pointer C0 0C leads to offset 12
  // again: followed blindly, it never ends. The next message has a label of nine characters with
  // two bytes behind it.
  bytes loop = cat({dns_header(1, 0x8180, 1, 0), {0xC0, 0x0C, 0, 1, 0, 1}});
  bytes past = cat({dns_header(1, 0x8180, 1, 0), {9, 'a', 'b'}});
  udp_addressing u6;
  u6.sport = u6.dport = 53;
  bytes ip6_lie = ip6(17, LINK6, TARGET6, udp_message(u6, {}), -1);
  // Byte 5 is the low byte of the payload length: 200 claimed, while the 8 bytes of a bare UDP
  // header are there.
  ip6_lie[5] = 200;
  // In the row with the option past its area, a timestamp option after the NOP claims 10 bytes
  // where 3 are left. The IPCP packet claims 40 bytes but holds one whole option, which must still
  // be shown. The last row packs code rejects into one another, with lengths from 20 down to 4,
  // and its marker asks for the first two levels.
  const row rows[] = {
      {"UDP length beyond the datagram", eth(0x0800, udp_datagram(lie, bytes(4, 'u'))), "<4 of 192 bytes present>"},
      {"IPv4 total length beyond the frame", eth(0x0800, long_ip), " of 1000 bytes present>"},
      {"TCP option of length 0", eth(0x0800, tcp(0x02, 1, 0, {2, 0, 0, 0})), " opt 2 len 0?"},
      {"TCP option past its area", eth(0x0800, tcp(0x02, 1, 0, {1, 8, 10, 1})), " <3 of 10 bytes>"},
      {"ICMPv6 option of length 0", eth(0x86DD, ip6(58, LINK6, SOLICITED, ns, 2)), "Opt: opt 5?\n"},
      {"LCP option of length 0",
       pppoe_sess(OWN_MAC, PEER_MAC, 1, ppp_control(0xC021, 1, 1, {1, 0, 5, 6, 1, 2, 3, 4})), "<MRU >\n"},
      {"IPCP length beyond the packet",
       pppoe_sess(OWN_MAC, PEER_MAC, 1, ppp_control(0x8021, 1, 1, {3, 6, 10, 0, 0, 1}, 40)), "<Addr addr 10.0.0.1>"},
      {"PPPoE tags past the PPPoE length",
       pppoe_disc(OWN_MAC, PEER_MAC, 0x09, 0, {0x01, 0x01, 0, 50, 'x', 'y'}), "<2 of 50 bytes present>"},
      {"PPPoE length beyond the frame",
       pppoe_frame(OWN_MAC, PEER_MAC, 0x8863, {0x11, 0x09, 0, 100}, {}), "<0 of 100 bytes present>"},
      {"DNS name pointing at itself", eth(0x0800, udp(53, 9, loop)), "Packet length exceeded\n"
                                                                      "       Looks like a bogus packet"},
      {"DNS label past the message", eth(0x0800, udp(53, 9, past)), "Packet length exceeded\n"},
      {"IPv6 payload length beyond the frame", eth(0x86DD, ip6_lie), "<8 of 200 bytes present>"},
      {"IPv4 header cut short", eth(0x0800, {0x45, 0, 0, 40}), "IP4:   short header, "},
      {"LCP code reject nested deep", pppoe_sess(OWN_MAC, PEER_MAC, 1, ppp_control(0xC021, 7, 1, cat({
           {7, 1, 0, 20, 7, 1, 0, 16, 7, 1, 0, 12, 7, 1, 0, 8, 7, 1, 0, 4}}))), "LCP:   CodeRej id=0x01 \nLCP:   CodeRej"},
  };
  dbug_cfg.proto[DBUG_P_ETH] = 0;
  for (const row& r : rows) {
    // Coming back from this call is half the test, as a walk without an end would hang here. The
    // marker is looked for anywhere in the text, and the whole text is printed when it is absent.
    std::string text = dump(r.frame);
    EXPECT_NE(text.find(r.marker), std::string::npos) << r.name << ":\n" << text;
  }
}

}  // namespace
}  // namespace kiwa
