#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <tcp.h>

#include "core/hostid.h"
#include "diag/pcstat.h"
#include "link/pcsed.h"
#include "net/ip4_in.h"
#include "net/pcarp.h"
#include "platform/clock.h"
#include "support/link_wire.h"
#include "support/udp_frames.h"
#include "sys/kiwa_errno.h"
#include "transport/pctcp.h"
#include "transport/ports.h"

namespace kiwa {
namespace {

using kiwa_test::bytes;
using kiwa_test::ip4;
using kiwa_test::udp_addressing;

constexpr uint32_t OWN = ip4(10, 0, 0, 2);
constexpr uint32_t PEER = ip4(10, 0, 0, 1);
constexpr uint32_t OTHER = ip4(10, 0, 0, 5);
constexpr uint8_t PEER_MAC[6] = {0x02, 0, 0, 0, 0, 0x01};
constexpr uint8_t OTHER_MAC[6] = {0x02, 0, 0, 0, 0, 0x05};
constexpr uint8_t BCAST_MAC[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

bytes text_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

class Udp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kiwa_test::open_wire_link(), 0);
    my_ip_addr = OWN;
    my_netmask = ip4(255, 255, 255, 0);
    multihomes = 0;
    // Without a random start, the first automatic port is 1025, which the tests below rely on.
    rand_lport = 0;
    ASSERT_EQ(init_localport(), 0xFFFF);
    // With both neighbours cached, an open finds the hardware address at once and does not wait
    // for an ARP reply.
    ASSERT_TRUE(_arp_add_cache(PEER, PEER_MAC, 0));
    ASSERT_TRUE(_arp_add_cache(OTHER, OTHER_MAC, 0));
    kiwa_test::wire_sent();
    udp_counters = {};
  }

  // Sends one datagram to our own hardware address unless another is given, then runs a single
  // tick, so the stack has dealt with it on return.
  void deliver(const udp_addressing& s, const bytes& data, const uint8_t* from = PEER_MAC,
               const uint8_t* to = nullptr) {
    kiwa_test::wire_deliver(
        kiwa_test::eth_frame(to ? to : _eth_own_mac, from, 0x0800, kiwa_test::udp_datagram(s, data)));
    tcp_tick(nullptr);
  }
  std::vector<kiwa_test::sent_udp> sent() { return kiwa_test::sent_udp_all(kiwa_test::wire_sent()); }
  // Takes what the socket holds. Nothing waiting and an error both give an empty string, so a test
  // that must tell them apart needs another check.
  std::string read_all(_udp_Socket& s) {
    uint8_t buf[2000];
    int n = sock_fastread(&s, buf, sizeof buf);
    return n > 0 ? std::string(reinterpret_cast<char*>(buf), size_t(n)) : std::string();
  }
  // Looks for an ICMP message (protocol 1) of type 3, destination unreachable. It uses up the
  // record of sent frames, so sent() afterwards no longer sees them.
  bool icmp_unreachable_sent() {
    for (const auto& f : kiwa_test::wire_sent()) {
      auto ip = kiwa_test::parse_sent(f);
      if (ip.ok && ip.proto == 1 && !ip.payload.empty() && ip.payload[0] == 3) return true;
    }
    return false;
  }
};

TEST_F(Udp, OpenToPeerSendsOneChecksummedDatagram) {
  _udp_Socket s;
  ASSERT_EQ(udp_open(&s, 0, PEER, 7000, nullptr), 1);
  EXPECT_EQ(s.own_port, 1025);
  EXPECT_EQ(s.mode_bits, SOCK_MODE_BINARY | SOCK_MODE_UDPCHK);
  EXPECT_EQ(std::memcmp(s.peer_mac, PEER_MAC, 6), 0);
  ASSERT_EQ(sock_write(&s, reinterpret_cast<const uint8_t*>("hello"), 5), 5);
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::memcmp(out[0].ip.eth_dst, PEER_MAC, 6), 0);
  EXPECT_EQ(out[0].ip.src, OWN);
  EXPECT_EQ(out[0].ip.dst, PEER);
  EXPECT_EQ(out[0].ip.ttl, 254);
  EXPECT_EQ(out[0].sport, 1025);
  EXPECT_EQ(out[0].dport, 7000);
  // The UDP length counts the 8-byte header too: 8 + 5 = 13.
  EXPECT_EQ(out[0].length, 13);
  // A zero in this field would mean that no checksum was computed, so it must be non-zero as well
  // as right.
  EXPECT_NE(out[0].checksum, 0);
  EXPECT_TRUE(out[0].checksum_good);
  EXPECT_EQ(out[0].data, text_bytes("hello"));
}

TEST_F(Udp, SocketOpenedWithoutAnAddressSendsFromTheHostsWithItsChecksum) {
  // Opened while the host had no address (as a DHCP client does), used
  // after it got one.
  my_ip_addr = 0;
  static _udp_Socket s;
  ASSERT_EQ(udp_open(&s, 1234, 0xFFFFFFFFu, 7, nullptr), 1);
  // The UDP checksum covers the source address. It has to be computed with the address the
  // datagram really carries, not with the zero from the time of the open.
  my_ip_addr = OWN;
  ASSERT_EQ(sock_fastwrite(&s, reinterpret_cast<const uint8_t*>("abc"), 3), 3);
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ip.src, OWN);
  EXPECT_TRUE(out[0].checksum_good);
  udp_close(&s);
}

TEST_F(Udp, WithoutChecksumModeTheFieldIsZero) {
  _udp_Socket s;
  ASSERT_EQ(udp_open(&s, 0, PEER, 7000, nullptr), 1);
  s.mode_bits &= uint16_t(~SOCK_MODE_UDPCHK);
  ASSERT_EQ(sock_write(&s, reinterpret_cast<const uint8_t*>("x"), 1), 1);
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].checksum, 0);
}

TEST_F(Udp, LargeWritesGoOutInFramesOfTheMtu) {
  _udp_Socket s;
  ASSERT_EQ(udp_open(&s, 0, PEER, 7000, nullptr), 1);
  bytes data(3000);
  // The byte pattern changes along the data, so a lost, repeated or misplaced piece shows when the
  // frames are joined.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  ASSERT_EQ(sock_write(&s, data.data(), int(data.size())), 3000);
  auto out = sent();
  ASSERT_EQ(out.size(), 3u);
  // An MTU of 1500 less 20 bytes of IP and 8 of UDP header leaves 1472. Two full datagrams carry
  // 2944 bytes and the last one 56; each is a datagram with its own checksum, not an IP fragment.
  EXPECT_EQ(out[0].data.size(), 1472u);
  EXPECT_EQ(out[1].data.size(), 1472u);
  EXPECT_EQ(out[2].data.size(), 56u);
  bytes joined = kiwa_test::cat({out[0].data, out[1].data, out[2].data});
  EXPECT_EQ(joined, data);
  for (const auto& u : out) EXPECT_TRUE(u.checksum_good);
}

TEST_F(Udp, BroadcastPeers) {
  struct {
    uint32_t peer;
    uint32_t sent_to;
  } cases[] = {{0, 0xFFFFFFFF}, {0xFFFFFFFF, 0xFFFFFFFF}, {ip4(10, 0, 0, 255), ip4(10, 0, 0, 255)}};
  for (const auto& c : cases) {
    _udp_Socket s;
    ASSERT_EQ(udp_open(&s, 0, c.peer, 9, nullptr), 1);
    EXPECT_EQ(s.peer_ip, c.sent_to);
    ASSERT_EQ(sock_write(&s, reinterpret_cast<const uint8_t*>("b"), 1), 1);
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::memcmp(out[0].ip.eth_dst, BCAST_MAC, 6), 0);
    EXPECT_EQ(out[0].ip.dst, c.sent_to);
    sock_close(&s);
  }
}

TEST_F(Udp, OpenToOwnAddressIsRefused) {
  _udp_Socket s;
  EXPECT_EQ(udp_open(&s, 0, OWN, 7, nullptr), 0);
  EXPECT_EQ(stack_errno, E_INVAL);
  EXPECT_STREQ(s.err_text, "Illegal destination 10.0.0.2");
  // A refused open must not leave the socket in the list, where it would stay after the local is
  // gone.
  EXPECT_EQ(udp_socket_list, nullptr);
}

void time_passes(void*) { emu::clock_advance_ms(100); }

TEST_F(Udp, OpenFailsWhenNoHardwareAddressComes) {
  emu::clock_use_virtual(true);
  // Nobody answers ARP for 10.0.0.9. Each yield during the open moves the clock by 100 ms, so the
  // wait runs out without real time passing.
  emu::set_yield_hook(time_passes, nullptr);
  ip4_counters = {};
  _udp_Socket s;
  EXPECT_EQ(udp_open(&s, 0, ip4(10, 0, 0, 9), 7, nullptr), 0);
  emu::set_yield_hook(nullptr, nullptr);
  EXPECT_EQ(stack_errno, E_HOSTUNREACH);
  EXPECT_STREQ(s.err_text, "ARP failed 10.0.0.9");
  EXPECT_EQ(ip4_counters.noroute, 1u);
  EXPECT_EQ(udp_socket_list, nullptr);
}

TEST_F(Udp, CloseUnlinksReleasesThePortAndSaysSo) {
  _udp_Socket s;
  ASSERT_EQ(udp_open(&s, 0, PEER, 7, nullptr), 1);
  EXPECT_EQ(udp_socket_list, &s);
  sock_close(&s);
  EXPECT_EQ(udp_socket_list, nullptr);
  EXPECT_STREQ(s.err_text, "UDP Close called");
  // An ordinary close keeps the socket's kind, unlike a close caused by an ICMP error, which sets
  // it to 0.
  EXPECT_EQ(s.proto_kind, PROTO_KIND_UDP);
  EXPECT_EQ(mark_localport(1025), 0) << "the port is free at once";
}

TEST_F(Udp, ConnectedSocketTakesOnlyItsPeer) {
  _udp_Socket s;
  ASSERT_EQ(udp_open(&s, 4000, PEER, 5000, nullptr), 1);
  // The ports match but the sender does not, so for this socket the datagram is a stranger's:
  // nothing is stored and the sender is told the port is unreachable.
  deliver({OTHER, OWN, 5000, 4000}, text_bytes("intruder"), OTHER_MAC);
  EXPECT_EQ(s.rx_len, 0);
  EXPECT_TRUE(icmp_unreachable_sent());
  deliver({PEER, OWN, 5000, 4000}, text_bytes("first"));
  deliver({PEER, OWN, 5000, 4000}, text_bytes("second"));
  EXPECT_EQ(read_all(s), "second") << "each datagram replaces the one waiting";
}

TEST_F(Udp, PassiveSocketBindsToTheFirstSender) {
  _udp_Socket s;
  // With remote address and port 0, the first datagram fixes the peer's address, port and hardware
  // address, and our own address too. From then on the socket behaves like a connected one.
  ASSERT_EQ(udp_listen(&s, 4000, 0, 0, nullptr), 1);
  deliver({OTHER, OWN, 5000, 4000}, text_bytes("hi"), OTHER_MAC);
  EXPECT_EQ(read_all(s), "hi");
  EXPECT_EQ(s.peer_ip, OTHER);
  EXPECT_EQ(s.peer_port, 5000);
  EXPECT_EQ(s.own_ip, OWN);
  EXPECT_EQ(std::memcmp(s.peer_mac, OTHER_MAC, 6), 0);
  // Clears earlier output, so that the unreachable message found below can only be the answer to
  // the second datagram.
  kiwa_test::wire_sent();
  deliver({PEER, OWN, 5001, 4000}, text_bytes("late"));
  EXPECT_EQ(s.rx_len, 0);
  EXPECT_TRUE(icmp_unreachable_sent());
  EXPECT_EQ(udp_counters.noport, 1u);
}

TEST_F(Udp, ListenerForAnyoneNeverBinds) {
  _udp_Socket s;
  // 0xFFFFFFFF as the remote address accepts anyone for good. The peer fields do not change, so a
  // second sender with another port still gets through.
  ASSERT_EQ(udp_listen(&s, 4000, 0xFFFFFFFF, 0, nullptr), 1);
  deliver({OTHER, OWN, 5000, 4000}, text_bytes("one"), OTHER_MAC);
  EXPECT_EQ(read_all(s), "one");
  deliver({PEER, OWN, 6000, 4000}, text_bytes("two"));
  EXPECT_EQ(read_all(s), "two");
  EXPECT_EQ(s.peer_ip, 0xFFFFFFFFu);
  EXPECT_EQ(s.peer_port, 0);
}

// A closed port is answered with an ICMP error, except when the datagram comes from port 53, where
// it is only counted. Broadcasts are counted apart and never answered. A datagram for another
// host's address touches neither counter.
TEST_F(Udp, DatagramsNobodyWants) {
  struct {
    const char* what;
    udp_addressing addr;
    const uint8_t* to_mac;
    bool unreachable;
    uint32_t noport, broadcast;
  } cases[] = {
      {"unicast to a closed port", {PEER, OWN, 5000, 4444}, nullptr, true, 1, 0},
      {"late name-server answer", {PEER, OWN, 53, 4444}, nullptr, false, 1, 0},
      {"broadcast", {PEER, ip4(10, 0, 0, 255), 5000, 4444}, BCAST_MAC, false, 0, 1},
      {"for another host", {PEER, OTHER, 5000, 4444}, nullptr, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    udp_counters = {};
    kiwa_test::wire_sent();
    deliver(c.addr, text_bytes("x"), PEER_MAC, c.to_mac);
    EXPECT_EQ(icmp_unreachable_sent(), c.unreachable);
    EXPECT_EQ(udp_counters.noport, c.noport);
    EXPECT_EQ(udp_counters.broadcast, c.broadcast);
  }
}

// A sum_delta of 1 spoils an otherwise right checksum. A datagram sent without one is accepted
// even with checking on, and switching the socket's checking off lets the damaged one through
// without counting it.
TEST_F(Udp, ChecksumsOnInput) {
  struct {
    const char* what;
    bool checksum;
    int sum_delta;
    bool udpchk;
    bool delivered;
    uint32_t badsum;
  } cases[] = {
      {"good checksum", true, 0, true, true, 0},
      {"no checksum sent", false, 0, true, true, 0},
      {"damaged checksum", true, 1, true, false, 1},
      {"damaged, checks off", true, 1, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    udp_counters = {};
    _udp_Socket s;
    ASSERT_EQ(udp_open(&s, 4000, PEER, 5000, nullptr), 1);
    if (!c.udpchk) s.mode_bits &= uint16_t(~SOCK_MODE_UDPCHK);
    udp_addressing u{PEER, OWN, 5000, 4000};
    u.checksum = c.checksum;
    u.sum_delta = c.sum_delta;
    deliver(u, text_bytes("payload"));
    EXPECT_EQ(read_all(s), c.delivered ? "payload" : "");
    EXPECT_EQ(udp_counters.badsum, c.badsum);
    sock_close(&s);
  }
}

// Ten data bytes make a true length of 18. A delta of -2 gives 16, so 8 bytes are delivered; +1
// gives 19, more than arrived, and is dropped. -11 gives 7, less than the header, and is dropped
// too, while -10 gives 8: a valid datagram with no data.
TEST_F(Udp, LengthFieldMustFitTheDatagram) {
  struct {
    const char* what;
    int length_delta;
    bool delivered;
  } cases[] = {
      {"exact", 0, true},
      {"shorter than the IP payload", -2, true},
      {"one byte more than arrived", 1, false},
      {"far more than arrived", 1000, false},
      {"below the header", -11, false},
      {"header alone", -10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    udp_counters = {};
    _udp_Socket s;
    ASSERT_EQ(udp_open(&s, 4000, PEER, 5000, nullptr), 1);
    udp_addressing u{PEER, OWN, 5000, 4000};
    // With no checksum sent, the altered length alone decides whether the datagram is taken.
    u.checksum = false;
    u.length_delta = c.length_delta;
    deliver(u, text_bytes("0123456789"));
    std::string got = read_all(s);
    if (c.delivered) {
      EXPECT_EQ(got, std::string("0123456789").substr(0, size_t(10 + c.length_delta)));
      EXPECT_EQ(udp_counters.drops, 0u);
    } else {
      EXPECT_EQ(got, "");
      EXPECT_EQ(udp_counters.drops, 1u);
    }
    sock_close(&s);
  }
}

TEST_F(Udp, DatagramLargerThanTheBufferIsCut) {
  _udp_Socket s;
  ASSERT_EQ(udp_open(&s, 4000, PEER, 5000, nullptr), 1);
  // The first 100 of the 300 bytes are kept and the rest is lost, not held for a later read.
  // fullsock counts the event once.
  s.max_rx_data = 100;
  deliver({PEER, OWN, 5000, 4000}, bytes(300, 'z'));
  EXPECT_EQ(s.rx_len, 100);
  EXPECT_EQ(udp_counters.fullsock, 1u);
}

struct upcall_log {
  int calls = 0;
  std::string data;
  uint32_t source = 0;
  uint16_t sport = 0;
};
upcall_log upcalls;

// src points to the sender's address, high byte first, followed by ten zero bytes; udp points to
// the header, whose first two bytes are the source port. The data is copied, since the log is read
// after the call is over.
int record_upcall(sock_header*, const uint8_t* data, int len, const void* src, const void* udp) {
  ++upcalls.calls;
  upcalls.data.assign(reinterpret_cast<const char*>(data), size_t(len));
  const auto* ph = static_cast<const uint8_t*>(src);
  upcalls.source = uint32_t(ph[0]) << 24 | uint32_t(ph[1]) << 16 | uint32_t(ph[2]) << 8 | ph[3];
  for (int i = 4; i < 14; ++i) EXPECT_EQ(ph[i], 0) << i;
  const auto* u = static_cast<const uint8_t*>(udp);
  upcalls.sport = uint16_t(u[0] << 8 | u[1]);
  return 0;
}

TEST_F(Udp, UpcallGetsTheDataAndTheSender) {
  upcalls = {};
  _udp_Socket s;
  ASSERT_EQ(udp_open(&s, 4000, PEER, 5000, record_upcall), 1);
  deliver({PEER, OWN, 5000, 4000}, text_bytes("up"));
  EXPECT_EQ(upcalls.calls, 1);
  EXPECT_EQ(upcalls.data, "up");
  EXPECT_EQ(upcalls.source, PEER);
  EXPECT_EQ(upcalls.sport, 5000);
  // With an upcall in place the data goes to it and not into the receive buffer.
  EXPECT_EQ(s.rx_len, 0);
}

TEST_F(Udp, DamagedRecordIsReportedAndRepaired) {
  _udp_Socket s;
  ASSERT_EQ(udp_open(&s, 4000, PEER, 5000, nullptr), 1);
  s.signature = 0;
  kiwa_test::output_capture out;
  deliver({PEER, OWN, 5000, 4000}, text_bytes("x"));
  EXPECT_TRUE(out.contains("Error in udp_demux()"));
  // The datagram that finds the damage is lost, but the signature is set right again so that later
  // ones can be delivered.
  EXPECT_EQ(s.signature, UDP_SIGNATURE);
  EXPECT_EQ(s.rx_len, 0);
}

// --- ICMP errors --------------------------------------------------------------

struct notify_log {
  int calls = 0;
  uint8_t type = 0, code = 0;
  sock_header* sock = nullptr;
};
notify_log notes;
void record_notify(sock_header* s, uint8_t type, uint8_t code) {
  ++notes.calls;
  notes.sock = s;
  notes.type = type;
  notes.code = code;
}

// The IP header and first bytes of a datagram we sent, as an ICMP error quotes it.
bytes quoted(uint16_t our_port, uint32_t to, uint16_t their_port) {
  // 20 bytes of IP header, 8 of UDP header and 8 of data. The direction is outgoing, so our port
  // is the source and has to match the socket's own port.
  return kiwa_test::udp_datagram({OWN, to, our_port, their_port}, bytes(8, 0));
}

// Unreachable hosts and ports and parameter problems close the socket and clear its kind.
// Fragmentation needed and time exceeded leave it open with no error text. The notify function is
// called once either way.
TEST_F(Udp, IcmpErrorsOnAnActiveSocket) {
  struct {
    const char* what;
    uint8_t type, code;
    bool closed;
  } cases[] = {
      {"port unreachable", 3, 3, true},
      {"host unreachable", 3, 1, true},
      {"fragmentation needed", 3, 4, false},
      {"time exceeded", 11, 0, false},
      {"parameter problem", 12, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    notes = {};
    _udp_Socket s;
    ASSERT_EQ(udp_open(&s, 4000, PEER, 5000, nullptr), 1);
    s.icmp_notify = record_notify;
    bytes q = quoted(4000, PEER, 5000);
    uint16_t mtu = 576;
    _udp_cancel(bounded_reader(q.data(), q.size()), c.type, c.code, nullptr, &mtu);
    EXPECT_EQ(notes.calls, 1);
    EXPECT_EQ(notes.sock, &s);
    EXPECT_EQ(notes.type, c.type);
    EXPECT_EQ(udp_socket_list == &s, !c.closed);
    if (c.closed) {
      // No message is passed in, so the socket gets this default text whatever the type was.
      EXPECT_STREQ(s.err_text, "Port unreachable");
      EXPECT_EQ(s.proto_kind, 0);
      EXPECT_TRUE(s.local_flags & SOCK_LF_GAVE_UP);
    } else {
      EXPECT_EQ(s.err_text, nullptr);
      EXPECT_EQ(s.proto_kind, PROTO_KIND_UDP);
      // Those still open are in the list and must leave it before the local goes out of scope.
      sock_close(&s);
    }
  }
}

TEST_F(Udp, IcmpMessageTextIsKept) {
  _udp_Socket s;
  ASSERT_EQ(udp_open(&s, 4000, PEER, 5000, nullptr), 1);
  bytes q = quoted(4000, PEER, 5000);
  _udp_cancel(bounded_reader(q.data(), q.size()), 3, 1, "Host Unreachable", nullptr);
  EXPECT_STREQ(s.err_text, "Host Unreachable");
}

TEST_F(Udp, IcmpErrorForNoSocketReachesNobody) {
  _udp_Socket a, b;
  ASSERT_EQ(udp_open(&a, 4000, PEER, 5000, nullptr), 1);
  ASSERT_EQ(udp_listen(&b, 4001, 0, 0, nullptr), 1);
  a.icmp_notify = b.icmp_notify = record_notify;
  notes = {};
  // Port 4002 belongs to neither socket, so neither is notified, marked with a text or closed.
  bytes q = quoted(4002, OTHER, 5000);
  _udp_cancel(bounded_reader(q.data(), q.size()), 3, 3, "Port Unreachable", nullptr);
  EXPECT_EQ(notes.calls, 0);
  EXPECT_EQ(a.err_text, nullptr);
  EXPECT_EQ(b.err_text, nullptr);
  EXPECT_EQ(a.proto_kind, PROTO_KIND_UDP);
}

// The error concerns one remote host, and a socket that serves anyone must go on for the others.
// So it is notified and keeps the text, but stays linked and still receives.
TEST_F(Udp, PassiveSocketIsToldButStaysOpen) {
  _udp_Socket s;
  ASSERT_EQ(udp_listen(&s, 4000, 0xFFFFFFFF, 0, nullptr), 1);
  s.icmp_notify = record_notify;
  notes = {};
  bytes q = quoted(4000, OTHER, 5000);
  for (uint8_t type : {uint8_t(3), uint8_t(5)}) {
    // For type 5, a redirect, the last argument is the new gateway's address.
    uint32_t gw = PEER;
    _udp_cancel(bounded_reader(q.data(), q.size()), type, 3, "Port Unreachable", &gw);
  }
  EXPECT_EQ(notes.calls, 2);
  EXPECT_EQ(udp_socket_list, &s);
  EXPECT_EQ(s.proto_kind, PROTO_KIND_UDP);
  EXPECT_STREQ(s.err_text, "Port Unreachable");
  deliver({PEER, OWN, 5000, 4000}, text_bytes("still"));
  EXPECT_EQ(read_all(s), "still");
}

TEST_F(Udp, RedirectMovesAnActiveSocketToTheNewGateway) {
  _udp_Socket s;
  ASSERT_EQ(udp_open(&s, 4000, PEER, 5000, nullptr), 1);
  bytes q = quoted(4000, PEER, 5000);
  // The new gateway is already in the ARP cache, so its hardware address can be put into the
  // socket during the call.
  uint32_t gw = OTHER;
  _udp_cancel(bounded_reader(q.data(), q.size()), 5, 1, nullptr, &gw);
  EXPECT_EQ(std::memcmp(s.peer_mac, OTHER_MAC, 6), 0);
  EXPECT_EQ(udp_socket_list, &s);
}

// A parameter problem in a frame that ends where the quoted IP header of our
// datagram ends; whatever lies behind the frame in the receive buffer (here
// the socket's own ports, as an earlier frame may have left them) is not
// part of the quote.
TEST_F(Udp, QuoteEndingAtTheHeaderLeavesTheSocketAlone) {
  struct {
    const char* what;
    size_t quoted_bytes;   // of our datagram: header, or header and UDP header
    bool closed;
  } cases[] = {
      {"ports behind the frame", 20, false},
      {"ports in the frame", 28, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    _udp_Socket s;
    ASSERT_EQ(udp_open(&s, 4000, PEER, 5000, nullptr), 1);
    bytes ours = quoted(4000, PEER, 5000);
    ours.resize(c.quoted_bytes);
    kiwa_test::ip4_fields ip;
    ip.src = PEER;
    ip.dst = OWN;
    // The four zero bytes fill up the 8-byte ICMP header; the quoted datagram starts right after
    // them.
    bytes error = kiwa_test::ip4_datagram(ip, kiwa_test::icmp_message(12, 0, kiwa_test::cat({bytes(4, 0), ours})));
    kiwa_test::wire_deliver(kiwa_test::eth_frame(_eth_own_mac, PEER_MAC, 0x0800, error));
    uint16_t type;
    int bcast;
    // The frame is fetched by hand instead of through tcp_tick, so that the buffer behind it can
    // be written before the error is handled.
    auto* datagram = static_cast<uint8_t*>(_eth_arrived(&type, &bcast));
    ASSERT_NE(datagram, nullptr);
    const uint8_t ports[4] = {0x0F, 0xA0, 0x13, 0x88};   // 4000, 5000
    // With 20 bytes quoted, these four land exactly where the UDP ports would follow, so reading
    // past the frame's end would match the socket and close it. With 28 quoted, the real ports are
    // already inside the frame.
    std::memcpy(datagram + error.size(), ports, sizeof ports);
    // Skips the outer IP header (20) and the ICMP header (8) to reach the quote. The reader looks
    // into the receive buffer, so the frame is freed only afterwards.
    _udp_cancel(_eth_rx_payload().sub(28), 12, 0, "Param Problem", nullptr);
    _eth_free(datagram);
    EXPECT_EQ(udp_socket_list == &s, !c.closed);
    EXPECT_EQ(s.proto_kind, c.closed ? 0 : PROTO_KIND_UDP);
    sock_close(&s);
  }
}

// A plain TEST without the fixture, so no link has been opened. Both ways of opening a socket are
// refused.
TEST(UdpNoLink, OpenFailsWithoutTheLink) {
  _udp_Socket s;
  EXPECT_EQ(udp_open(&s, 0, ip4(10, 0, 0, 1), 7, nullptr), 0);
  EXPECT_EQ(stack_errno, E_NETDOWN);
  EXPECT_STREQ(s.err_text, "Packet driver not initialised");
  EXPECT_EQ(udp_listen(&s, 7, 0, 0, nullptr), 0);
}

}  // namespace
}  // namespace kiwa

namespace kiwa {
namespace {

TEST_F(Udp, PortUnreachableFromThePeerClosesTheSocket) {
  _udp_Socket s;
  ASSERT_EQ(udp_open(&s, 0, PEER, 7009, nullptr), 1);
  ASSERT_EQ(sock_write(&s, reinterpret_cast<const uint8_t*>("anyone there?"), 13), 13);
  auto out = kiwa_test::wire_sent();
  ASSERT_EQ(out.size(), 1u);
  // The peer quotes the whole datagram without the frame's padding, as Linux does.
  bytes ours(out[0].begin() + 14, out[0].begin() + 14 + 20 + 8 + 13);
  // The quote is 20 + 8 + 13 = 41 bytes. With the Ethernet header that makes 55, below the 60-byte
  // minimum, so the frame as sent can carry padding that must not be quoted.
  bytes rest = kiwa_test::cat({bytes(4, 0), ours});
  kiwa_test::ip4_fields ip;
  ip.src = PEER;
  ip.dst = OWN;
  ip.proto = 1;
  kiwa_test::wire_deliver(kiwa_test::eth_frame(_eth_own_mac, PEER_MAC, 0x0800,
                                               kiwa_test::ip4_datagram(ip, kiwa_test::icmp_message(3, 3, rest))));
  // The error is taken in during this very pass and clears the socket's kind, so the same call
  // already answers 0.
  EXPECT_EQ(tcp_tick(&s), 0);
  EXPECT_STREQ(s.err_text, "Port Unreachable");
  EXPECT_EQ(udp_socket_list, nullptr);
}

}  // namespace
}  // namespace kiwa
