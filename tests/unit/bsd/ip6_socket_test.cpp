// AF_INET6 sockets on the wire: the IPv6 set-up a socket starts, datagram
// sockets aimed by neighbour discovery, their addresses in the 28-byte form,
// raw IPv6 input with its checks, and raw IPv6 sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "bsd/raw_input.h"
#include "bsd/socket.h"
#include "bsd_fixture.h"
#include "core/fortify.h"
#include "core/bounded.h"
#include "core/hostid.h"
#include "diag/pcstat.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "net/ip4_out.h"
#include "net/ip6_in.h"
#include "platform/backend_wire.h"
#include "platform/clock.h"
#include "support/ip4_frames.h"
#include "support/ip6_frames.h"
#include "support/link_wire.h"
#include "transport/pcbuf.h"
#include "transport/pctcp.h"
#include "support/tcp_peer.h"

namespace kiwa {
namespace {

using namespace kiwa_test;

const addr6 PEER6 = kiwa_test::ip6("fe80::1");
constexpr uint16_t PEER6_PORT = 7000;

const sockaddr* as_sa(const void* p) { return static_cast<const sockaddr*>(p); }

// The port is given in host order and converted here. The value-initialised struct leaves the flow
// and scope fields at zero.
sockaddr_in6 address6(const addr6& a, uint16_t port) {
  sockaddr_in6 in{};
  in.sin6_family = AF_INET6;
  in.sin6_port = htons(port);
  std::memcpy(in.sin6_addr.s6_addr, a.data(), 16);
  return in;
}

// Copies the stack's address as it is at the moment of the call. It is still unspecified before
// the first AF_INET6 socket is opened, so call this only after opening one.
addr6 own6() {
  addr6 a;
  std::memcpy(a.data(), my_ip6_addr, 16);
  return a;
}

// Plays the IPv6 peer on the wire. SetUp hangs drain() on the stack's yield hook, so a blocking
// call such as connect gets its neighbour advertisement and SYN-ACK while it is still waiting.
// Tests also call drain() themselves to collect what was sent last, then look at the counters and
// lists it fills.
class Ip6Sockets : public bsd_fixture {
 public:
  void SetUp() override {
    bsd_fixture::SetUp();
    on_yield = [this] { drain(); };
  }

  // What the stack sent, read off the wire; the peer answers each of its
  // neighbour solicitations while `advertise` holds.
  void drain() {
    for (const bytes& f : frames()) {
      sent_ip6 s = parse_sent6(f);
      if (!s.ok) continue;
      // An ICMPv6 (58) neighbour solicitation (135) is 4 bytes of type, code and checksum, 4
      // reserved and 16 of target. The 24-byte minimum is what lets advertisement() copy the
      // target from offset 8.
      if (s.next == 58 && s.payload.size() >= 24 && s.payload[0] == 135) {
        ++solicits;
        if (advertise) advertisement(s);
        continue;
      }
      sent_tcp6 t = parse_sent_tcp6(f);
      if (t.tcp.ok) {
        segments.push_back(t);
        // Only a bare SYN is answered. A segment with other flags as well is just recorded.
        if (t.tcp.flags == SYN && accept_syn) syn_ack(t);
        continue;
      }
      // Solicitations and TCP have been taken out by now, so a test can expect exactly one entry
      // here for one raw send, even if discovery ran first.
      out.push_back(s);
    }
  }
  void advertisement(const sent_ip6& ns) {
    addr6 target;
    std::memcpy(target.data(), ns.payload.data() + 8, 16);
    // The message body after type, code and checksum: 4 bytes of flags, the 16-byte target, then
    // an 8-byte option. The option's length is counted in units of 8 bytes, hence the 1, and its
    // address fills bytes 22 to 27.
    bytes rest(4 + 16 + 8, 0);
    rest[0] = 0x60;   // solicited, override
    std::memcpy(rest.data() + 4, target.data(), 16);
    rest[20] = 2;     // the target's link-layer address
    rest[21] = 1;
    std::memcpy(rest.data() + 22, TCP_PEER_MAC, 6);
    // The hop limit is left at the default of ip6_fields. The 64 set for other packets would break
    // the rule that neighbour discovery messages arrive with 255.
    ip6_fields f;
    f.src = target;
    f.dst = ns.src;
    arrives6(ip6_packet(f, icmp6_message(f.src, f.dst, 136, 0, rest)));
  }
  // The peer's segment to our port, its numbers following the stack's.
  void segment6(uint8_t flags, const bytes& data = {}) {
    // The fixture's segment() supplies the sequence and acknowledgement numbers. Both ports are
    // replaced because this connection runs to PEER6_PORT.
    tcp_fields f = segment(flags);
    f.sport = PEER6_PORT;
    f.dport = our_port;
    ip6_fields i;
    i.src = PEER6;
    i.dst = own6_;
    i.next = 6;
    i.hops = 64;
    arrives6(ip6_packet(i, tcp6_segment(i.src, i.dst, f, data)));
    // Moves on only after the segment was built with the old number. "hello" advances it by 5, and
    // a SYN or FIN without data by 1, since each takes up one sequence number.
    peer_seq += uint32_t(data.size()) + ((flags & (SYN | FIN)) ? 1 : 0);
  }
  // The port, acknowledgement and address must be taken from the SYN before segment6() runs,
  // because it builds the answer from them. The SYN itself uses one number, so a SYN with sequence
  // 1000 is acknowledged with 1001.
  void syn_ack(const sent_tcp6& syn) {
    our_port = syn.tcp.sport;
    peer_ack = syn.tcp.seq + 1;
    std::memcpy(own6_.data(), syn.ip.src.data(), 16);
    segment6(SYN | ACK);
  }
  void arrives6(const bytes& packet) {
    bytes f = eth_frame(_eth_own_mac, TCP_PEER_MAC, 0x86DD, packet);
    emu::wire_inject(f.data(), f.size());
  }
  // A datagram from the peer, its checksum right.
  bytes udp6(uint16_t sport, uint16_t dport, const bytes& data, const addr6& dst) const {
    return udp6_packet(PEER6, dst, sport, dport, data);
  }
  int connect6(int fd, const addr6& a = PEER6, uint16_t port = PEER6_PORT) {
    sockaddr_in6 in = address6(a, port);
    return connect(fd, as_sa(&in), sizeof in);
  }

  bool advertise = true;
  bool accept_syn = true;
  int solicits = 0;
  // Both lists grow for the whole test and drain() never clears them, so index 0 is the first
  // packet of its kind.
  std::vector<sent_tcp6> segments;   // TCP over IPv6 from the stack
  std::vector<sent_ip6> out;         // every other IPv6 packet it sent
  // Zero until syn_ack() copies the SYN's source here. segment6() sends to it, so it needs a
  // handshake first.
  addr6 own6_{};
};

TEST_F(Ip6Sockets, TheFirstSocketSetsUpIpv6) {
  EXPECT_TRUE(ip6_is_unspecified(my_ip6_addr));
  int s = socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_GE(s, 3) << stack_errno;
  EXPECT_TRUE(ip6_is_link_local(my_ip6_addr));
  EXPECT_EQ(sock_ip6_enabled, 1);
  EXPECT_GE(int(_pkt_current_rx_mode), 5) << "neighbour discovery's groups are received";
  close_socket(s);
}

// Datagram sockets over IPv6 cannot be opened: connect and an unconnected
// sendto say no route, though the peer would answer, and nothing is sent.
TEST_F(Ip6Sockets, DatagramSocketsCannotBeOpened) {
  trace_log log;
  int s = socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_GE(s, 3) << stack_errno;
  // Cleared after the socket is open, so the counts below belong to connect and sendto alone.
  ip6_counters = {};
  EXPECT_EQ(connect6(s), -1);
  EXPECT_EQ(stack_errno, E_HOSTUNREACH);
  EXPECT_TRUE(log.has(", no route (udp6)")) << log.text();
  EXPECT_EQ(ip6_counters.noroute, 1u);
  Socket* sk = record_of(s);
  EXPECT_NE(sk->udp->rx_data, sk->udp->rx_buf) << "the record got its receive buffer all the same";
  EXPECT_EQ(sk->state_bits & SS_CONNECTED, 0u);

  const sockaddr_in6 peer = address6(PEER6, PEER6_PORT);
  EXPECT_EQ(sendto(s, "x", 1, 0, as_sa(&peer), sizeof peer), -1);
  EXPECT_EQ(stack_errno, E_HOSTUNREACH);
  EXPECT_EQ(ip6_counters.noroute, 2u);
  drain();
  // The refusal comes before neighbour discovery, as no solicitation went out even though the peer
  // was ready to answer.
  EXPECT_EQ(solicits, 0);
  EXPECT_TRUE(out.empty());
  close_socket(s);
}

TEST_F(Ip6Sockets, AddressesOfTheWrongSizeOrFamily) {
  int s = socket(AF_INET6, SOCK_DGRAM, 0);
  int t = socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(s, 3);
  ASSERT_GE(t, 3);
  const sockaddr_in6 peer = address6(PEER6, PEER6_PORT);
  const sockaddr_in6 any = address6(addr6{}, PEER6_PORT);
  const sockaddr_in6 group = address6(kiwa_test::ip6("ff02::1"), PEER6_PORT);
  const sockaddr_in v4 = address(TCP_PEER, 80);
  // The IPv4 address sits in a buffer of the full 28 bytes, so the length check passes and the
  // family is what gets refused.
  sockaddr_in6 v4_in_28{};
  std::memcpy(&v4_in_28, &v4, sizeof v4);
  const struct {
    const char* what;
    int fd;
    const void* addr;
    int len;
    int err;
  } rows[] = {
      {"16 bytes", s, &peer, 16, E_INVAL},
      {"27 bytes", s, &peer, 27, E_INVAL},
      {"an AF_INET address", s, &v4_in_28, 28, E_AFNOSUPPORT},
      // A datagram socket's address passes the checks; its open then fails.
      {"the unspecified address", s, &any, 28, E_HOSTUNREACH},
      {"our own address", s, nullptr, 28, E_HOSTUNREACH},
      {"a stream to a group", t, &group, 28, E_INVAL},
  };
  // Stands in for the null address in the table.
  sockaddr_in6 self = address6(own6(), PEER6_PORT);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    stack_errno = 0;
    EXPECT_EQ(connect(r.fd, as_sa(r.addr ? r.addr : &self), r.len), -1);
    EXPECT_EQ(stack_errno, r.err);
    // The rows share two sockets, so whatever a connect left behind is undone before the next row.
    // The pointer is cleared after the free so that neither a later row nor close_socket meets the
    // released record.
    record_of(r.fd)->state_bits &= ~SS_CONNECTED;
    Socket* sk = record_of(r.fd);
    if (sk->remote_addr) {
      KIWA_FREE(sk->remote_addr);
      sk->remote_addr = nullptr;
    }
  }
  EXPECT_EQ(solicits, 0) << "nothing was asked of the network";
  // The calls that take an address want its 28 bytes too.
  EXPECT_EQ(sendto(s, "x", 1, 0, as_sa(&peer), 16), -1);
  EXPECT_EQ(stack_errno, E_INVAL);
  char buf[8];
  sockaddr_in6 from{};
  int fromlen = 16;
  EXPECT_EQ(recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromlen), -1);
  EXPECT_EQ(stack_errno, E_ADDRNOTAVAIL);
  close_socket(s);
  close_socket(t);
}

// The native open of an IPv6 stream, and why it may not start.
TEST_F(Ip6Sockets, Tcp6OpenRefusals) {
  // One socket serves all rows, which works because a refused open has to leave it CLOSED and off
  // the list of linked TCP sockets. _TCP6_open is called directly, with ports in network order,
  // and returns 0 for each refusal.
  int t = socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(t, 3);
  Socket* sk = record_of(t);
  const uint16_t lport = htons(2000), rport = htons(80);
  const struct {
    const char* what;
    addr6 peer;
    bool link_down, advertise;
    int err;
    const char* text;
  } rows[] = {
      {"the unspecified address", addr6{}, false, true, E_INVAL, "Illegal destination (::)"},
      {"all nodes", kiwa_test::ip6("ff02::1"), false, true, E_INVAL, "Illegal destination (FF02::1)"},
      {"no link", PEER6, true, true, E_NETDOWN, "Packet driver not initialised"},
      {"nobody advertises", kiwa_test::ip6("fe80::66"), false, false, E_HOSTUNREACH,
       "Neighbor Solic failed FE80::66"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    advertise = r.advertise;
    ip6_counters = {};
    // The link is made to look closed for this one call and is put back at once, so the later rows
    // and close_socket find it open.
    const int opened = _eth_opened;
    if (r.link_down) _eth_opened = 0;
    stack_errno = 0;
    EXPECT_EQ(_TCP6_open(sk, r.peer.data(), lport, rport), 0);
    _eth_opened = opened;
    EXPECT_EQ(stack_errno, r.err);
    ASSERT_NE(sock_error_text(sk->tcp), nullptr);
    EXPECT_STRCASEEQ(sock_error_text(sk->tcp), r.text);
    EXPECT_EQ(sk->tcp->state, CLOSED);
    EXPECT_FALSE(tcp_linked(sk->tcp));
    // Only a failed neighbour lookup counts as no route. The two illegal destinations and the
    // missing link leave the counter at 0.
    EXPECT_EQ(ip6_counters.noroute, r.err == E_HOSTUNREACH ? 1u : 0u);
  }
  EXPECT_TRUE(segments.empty()) << "no SYN went";
  close_socket(t);
}

// The first connect works: the SYN waits for the neighbour's advertisement,
// nothing else was given the stack about the peer.
TEST_F(Ip6Sockets, AStreamConnectsSendsAndReceives) {
  int t = socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(t, 3);
  sockaddr_in6 peer = address6(PEER6, PEER6_PORT);
  // Returns only once the handshake is done. The yield hook answers the solicitation first, then
  // the SYN that follows it.
  ASSERT_EQ(connect(t, as_sa(&peer), sizeof peer), 0) << stack_errno;
  EXPECT_EQ(solicits, 1);
  ASSERT_GE(segments.size(), 1u);
  const sent_tcp6& syn = segments[0];
  EXPECT_EQ(syn.tcp.flags, SYN);
  EXPECT_TRUE(syn.tcp.checksum_good);
  EXPECT_EQ(0, std::memcmp(syn.ip.eth_dst, TCP_PEER_MAC, 6));
  EXPECT_EQ(syn.ip.dst, PEER6);
  EXPECT_EQ(syn.ip.src, own6());
  EXPECT_EQ(syn.tcp.dport, PEER6_PORT);
  // 1500 bytes of frame payload less 40 for the IPv6 header and 20 for the TCP header.
  EXPECT_EQ(syn.tcp.mss, 1440) << "a frame's room behind the IPv6 and TCP headers";
  EXPECT_NE(syn.tcp.seq, 0u);
  Socket* sk = record_of(t);
  EXPECT_EQ(sk->state_bits, SS_CONNECTED);
  EXPECT_EQ(sk->tcp->state, ESTAB);
  EXPECT_TRUE(sk->tcp->is_ip6);
  EXPECT_EQ(sk->tcp->max_rx_data, 16384 - 1) << "TCP.RECV_WIN bytes of its own";
  EXPECT_NE(sk->tcp->icmp_notify, nullptr);

  // send() returning 3 does not show that the bytes have left, so the stack is given time to run
  // and the wire is read before looking for them.
  EXPECT_EQ(send(t, "abc", 3, 0), 3) << stack_errno;
  run_for(300);
  drain();
  bool data_seen = false;
  for (const sent_tcp6& s : segments)
    if (s.tcp.data == text("abc") && s.ip.dst == PEER6) data_seen = true;
  EXPECT_TRUE(data_seen);

  // Acknowledges "abc": syn_ack() left this at the SYN's sequence plus 1, and it is now that
  // sequence plus 4. The segment below carries it along with the peer's data.
  peer_ack += 3;
  segment6(ACK | PSH, text("hello"));
  // Zero-filled, so the 5 bytes received are followed by a terminator and can be read as a string.
  char buf[16] = {};
  sockaddr_in6 from{};
  int fromlen = sizeof from;
  EXPECT_EQ(recvfrom(t, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromlen), 5) << stack_errno;
  EXPECT_EQ(std::string(buf), "hello");
  EXPECT_EQ(fromlen, 28);
  EXPECT_EQ(0, std::memcmp(from.sin6_addr.s6_addr, PEER6.data(), 16));
  EXPECT_EQ(ntohs(from.sin6_port), PEER6_PORT);
  close_socket(t);
}

class SerialIp6 : public bsd_fixture {
 public:
  // GoogleTest runs the constructor before SetUp, so the link class is already chosen when the
  // fixture sets up.
  SerialIp6() { wire_class = PDCLASS_SLIP; }
};

TEST_F(SerialIp6, NoIpv6SocketsOnASerialLink) {
  trace_log log;
  EXPECT_EQ(socket(AF_INET6, SOCK_DGRAM, 0), -1);
  EXPECT_EQ(stack_errno, E_NETDOWN);
  EXPECT_TRUE(log.has("\nsocket: ENETDOWN; ")) << log.text();
  EXPECT_EQ(sock_ip6_enabled, 0);
}

// --- Raw IPv6 ---------------------------------------------------------------

// An echo request of len bytes (8 at least), its checksum right.
bytes echo6(const addr6& src, const addr6& dst, size_t len) {
  // icmp6_message adds the 4 bytes of type, code and checksum, so the rest is len - 4. With the
  // minimum of 8 that leaves just the identifier and sequence number written below; a smaller len
  // would put those writes out of bounds.
  bytes rest = pattern(len - 4, 3);
  rest[0] = 0x12;   // identifier and sequence number
  rest[1] = 0x34;
  rest[2] = 0;
  rest[3] = 1;
  ip6_fields f;
  f.src = src;
  f.dst = dst;
  f.hops = 64;
  return ip6_packet(f, icmp6_message(src, dst, 128, 0, rest));
}

// Three raw sockets open side by side: one for ICMPv6 alone (58), and one per family that takes
// every protocol (255). A packet can then be checked for who received it as well as who did not.
class Raw6 : public Ip6Sockets {
 public:
  void SetUp() override {
    Ip6Sockets::SetUp();
    icmp6 = socket(AF_INET6, SOCK_RAW, 58);
    any6 = socket(AF_INET6, SOCK_RAW, 255);
    any4 = socket(AF_INET, SOCK_RAW, 255);
    ASSERT_GE(icmp6, 3);
    ASSERT_GE(any6, 3);
    ASSERT_GE(any4, 3);
  }
  void TearDown() override {
    for (int fd : {icmp6, any6, any4}) close_socket(fd);
    Ip6Sockets::TearDown();
  }
  // Counts the records holding a packet that has not been read. Both chains are walked, so one
  // helper serves the IPv6 and IPv4 sockets.
  int held(int fd) {
    int n = 0;
    Socket* sk = record_of(fd);
    for (raw_ip6_record* r = sk->raw6; r; r = r->next) n += r->in_use ? 1 : 0;
    for (raw_ip4_record* r = sk->raw4; r; r = r->next) n += r->in_use ? 1 : 0;
    return n;
  }
  // Frees the records without reading them, so each table row counts only its own packet.
  void empty_all() {
    for (int fd : {icmp6, any6, any4}) {
      Socket* sk = record_of(fd);
      for (raw_ip6_record* r = sk->raw6; r; r = r->next) r->in_use = 0;
      for (raw_ip4_record* r = sk->raw4; r; r = r->next) r->in_use = 0;
    }
  }
  int icmp6 = -1, any6 = -1, any4 = -1;
};

TEST_F(Raw6, WhoTakesWhichPacket) {
  const addr6 own = own6();
  // Each packet comes in a frame to our own MAC address. The one for another host is therefore
  // turned away by its IPv6 destination, not by the link.
  const struct {
    const char* what;
    bytes packet;
    int icmp6, any6;
  } rows[] = {
      {"an echo request to us", echo6(PEER6, own, 16), 1, 1},
      {"a datagram to us", udp6(5000, 9, text("abc"), own), 0, 1},
      {"an echo request to all nodes", echo6(PEER6, kiwa_test::ip6("ff02::1"), 16), 1, 1},
      {"an echo request to another host", echo6(PEER6, kiwa_test::ip6("fe80::99"), 16), 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    empty_all();
    arrives6(r.packet);
    run_for(20);
    EXPECT_EQ(held(icmp6), r.icmp6);
    EXPECT_EQ(held(any6), r.any6);
    EXPECT_EQ(held(any4), 0) << "IPv6 reaches no IPv4 raw socket";
  }
}

TEST_F(Raw6, TheHeaderFirstThenThePayload) {
  // The smallest echo request: 40 bytes of header and 8 of message make the 48 expected below.
  const bytes packet = echo6(PEER6, own6(), 8);
  arrives6(packet);
  run_for(20);
  bytes got(2000);
  sockaddr_in6 from{};
  int fromlen = sizeof from;
  // Without this the last recv, with nothing queued, would wait instead of returning E_WOULDBLOCK.
  record_of(icmp6)->state_bits |= SS_NONBLOCK;
  int n = recvfrom(icmp6, got.data(), int(got.size()), 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
  ASSERT_EQ(n, 48) << stack_errno;
  got.resize(48);
  EXPECT_EQ(got, packet);
  EXPECT_EQ(fromlen, 28);
  EXPECT_EQ(from.sin6_family, AF_INET6);
  EXPECT_EQ(from.sin6_port, 0);
  EXPECT_EQ(0, std::memcmp(from.sin6_addr.s6_addr, PEER6.data(), 16));
  // The only packet has already been read, yet the error is E_INVAL: the buffer's size is checked
  // before looking for data.
  EXPECT_EQ(recv(icmp6, got.data(), 39, 0), -1) << "a buffer shorter than the header";
  EXPECT_EQ(stack_errno, E_INVAL);
  EXPECT_EQ(recv(icmp6, got.data(), 2000, 0), -1);
  EXPECT_EQ(stack_errno, E_WOULDBLOCK);
}

TEST_F(Raw6, ASixthPacketIsDroppedAndCounted) {
  trace_log log;
  ip4_counters = {};
  // Nothing is read in between, so the five records of each socket fill up and the sixth packet
  // finds no room in either.
  for (int i = 0; i < 6; ++i) {
    arrives6(echo6(PEER6, own6(), 16));
    run_for(20);
  }
  EXPECT_EQ(held(icmp6), 5);
  EXPECT_EQ(held(any6), 5);
  char line[64];
  std::snprintf(line, sizeof line, "\n  socket:%d, dropped raw (IP6), proto 58", icmp6);
  EXPECT_TRUE(log.has(line)) << log.text();
  EXPECT_EQ(ip4_counters.idropped, 1u) << "once for the packet, whatever number of sockets dropped it";
}

// The input hook takes only what the packet holds: a length field that
// claims more, or a payload beyond the buffers, is not taken at all.
TEST_F(Raw6, LengthsThePacketDoesNotHold) {
  bytes p = echo6(PEER6, own6(), 24);
  // The buffer grows to 1508 bytes so that even the row with 1501 held stays inside it. The
  // 24-byte message at the front is unchanged.
  p.resize(40 + 1460 + 8, 0);
  const struct {
    const char* what;
    uint16_t payload_field;
    unsigned held;
    int copies;
  } rows[] = {
      {"the length it has", 24, 64, 2},
      {"one byte more than it holds", 25, 64, 0},
      {"65535 bytes claimed", 65535, 64, 0},
      {"1460 bytes", 1460, 1500, 2},
      {"1461 bytes", 1461, 1501, 0},
      {"shorter than the header", 0, 39, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    empty_all();
    // Bytes 4 and 5 of the IPv6 header hold the payload length, which leaves out the header's own
    // 40 bytes. With 64 held, 24 fits exactly and 25 would need 65.
    put_be16(p.data() + 4, r.payload_field);
    // Called directly, so no earlier input check can refuse the packet first. The result is the
    // number of sockets that got a copy: 2 means both icmp6 and any6.
    EXPECT_EQ(_sock_raw6_input(p.data(), r.held), r.copies);
  }
  // What was copied is the packet's own bytes, none from behind it.
  empty_all();
  put_be16(p.data() + 4, 24);
  ASSERT_EQ(_sock_raw6_input(p.data(), 64), 2);
  raw_ip6_record* r = raw_ip6_oldest(record_of(icmp6)->raw6);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(0, std::memcmp(r->ip, p.data(), 40));
  EXPECT_EQ(0, std::memcmp(r->data, p.data() + 40, 24));
  EXPECT_EQ(r->data[24], 0) << "nothing past the payload";
}

TEST_F(Raw6, SendsWithTheStacksHeader) {
  const sockaddr_in6 peer = address6(PEER6, 0);
  // The checksum field is zero and must go out that way: the payload on the wire is compared byte
  // for byte with this message.
  bytes msg = {128, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
  ASSERT_EQ(sendto(icmp6, msg.data(), int(msg.size()), 0, as_sa(&peer), sizeof peer), int(msg.size()))
      << stack_errno;
  drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(0, std::memcmp(out[0].eth_dst, TCP_PEER_MAC, 6));
  EXPECT_EQ(out[0].next, 58);
  EXPECT_EQ(out[0].hops, uint8_t(_ip4_def_ttl));
  EXPECT_EQ(out[0].src, own6());
  EXPECT_EQ(out[0].dst, PEER6);
  EXPECT_EQ(out[0].payload, msg);

  // Too large for the link: nothing goes.
  ip6_counters = {};
  // 1461 bytes behind a 40-byte header make 1501, one more than the link carries.
  bytes big(1500 - 40 + 1, 0);
  EXPECT_EQ(send(icmp6, big.data(), int(big.size()), 0), -1);
  EXPECT_EQ(stack_errno, E_MSGSIZE);
  EXPECT_EQ(ip6_counters.odropped, 1u);
}

TEST_F(Raw6, SendsTheCallersHeader) {
  // From here the socket's data starts with an IPv6 header of the caller's own.
  record_of(any6)->ip_flags |= IP_HDRINCL_FLAG;
  bytes packet = echo6(addr6{}, PEER6, 16);   // the source left to the stack
  const sockaddr_in6 peer = address6(kiwa_test::ip6("fe80::5"), 0);   // the header's destination goes
  ASSERT_EQ(sendto(any6, packet.data(), int(packet.size()), 0, as_sa(&peer), sizeof peer), int(packet.size()))
      << stack_errno;
  drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].src, own6());
  EXPECT_EQ(out[0].dst, PEER6);
  // Only the source address is filled in. The bytes behind the header leave exactly as the caller
  // gave them.
  EXPECT_EQ(bytes(packet.begin() + 40, packet.end()), out[0].payload);
  // One byte short of an IPv6 header.
  EXPECT_EQ(sendto(any6, packet.data(), 39, 0, as_sa(&peer), sizeof peer), -1);
  EXPECT_EQ(stack_errno, E_INVAL);
}

TEST_F(Raw6, NoRouteToNowhere) {
  trace_log log;
  ip6_counters = {};
  const sockaddr_in6 any = address6(addr6{}, 0);
  EXPECT_EQ(sendto(icmp6, "abcd", 4, 0, as_sa(&any), sizeof any), -1);
  EXPECT_EQ(stack_errno, E_HOSTUNREACH);
  EXPECT_EQ(ip6_counters.noroute, 1u);
  // drain() still counts the solicitations but no longer answers, so this send fails for lack of a
  // neighbour, whereas the one above had no usable destination at all.
  advertise = false;
  const sockaddr_in6 silent = address6(kiwa_test::ip6("fe80::77"), 0);
  EXPECT_EQ(sendto(icmp6, "abcd", 4, 0, as_sa(&silent), sizeof silent), -1);
  EXPECT_EQ(stack_errno, E_HOSTUNREACH);
  EXPECT_EQ(ip6_counters.noroute, 2u);
  EXPECT_TRUE(log.has(", no route")) << log.text();
}

}  // namespace
}  // namespace kiwa
