// The echo and discard services on the in-memory wire: who gets an answer
// over UDP and who does not, and TCP connections one after another.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <tcp.h>

#include "core/pcconfig.h"
#include "link/pcsed.h"
#include "services/echo.h"
#include "support/link_wire.h"
#include "support/tcp_peer.h"
#include "support/udp_frames.h"

namespace {

using kiwa_test::bytes;
using kiwa_test::ip4;
using namespace kiwa_test;

// A second host on the same subnet, with its own hardware address, so that a reply sent to the
// wrong client shows in both the IP and the Ethernet destination.
constexpr uint32_t SECOND = ip4(10, 0, 0, 3);
constexpr uint8_t SECOND_MAC[6] = {0x02, 0, 0, 0, 0, 0x03};

// Frames are put on the wire by hand and the stack's replies read back from it. Both services are
// switched on in SetUp but run only after start(), which lets a test change the settings in
// between.
class EchoDiscard : public tcp_fixture {
 protected:
  void SetUp() override {
    tcp_fixture::SetUp();
    kiwa::echo_cfg_init();
    kiwa::echo_on = kiwa::discard_on = 1;
  }
  void start() {
    kiwa::echo_discard_start();
    // Discards whatever was sent during start-up, so that later reads hold replies only.
    wire_sent();
  }

  // A datagram from src:sport to dst:dport; the datagrams the stack sent
  // back.
  std::vector<sent_udp> datagram(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
                                 const bytes& data) {
    const uint8_t* mac = src == SECOND ? SECOND_MAC : TCP_PEER_MAC;
    static const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    bool to_many = dst == ip4(10, 0, 0, 255) || dst == 0xFFFFFFFFu || (dst >> 28) == 0xE;
    wire_deliver(eth_frame(to_many ? bcast : kiwa::_eth_own_mac, mac, 0x0800,
                           udp_datagram({src, dst, sport, dport}, data)));
    kiwa::tcp_tick(nullptr);
    return sent_udp_all(wire_sent());
  }

  // The handshake of a client from the peer's port to the service's port.
  void connect(uint16_t port) {
    our_port = port;
    peer_seq = TCP_PEER_ISN;
    peer_sends(SYN);
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].flags, SYN | ACK);
    // A SYN takes up one sequence number, so the stack's data begins one past it.
    our_seq = out[0].seq + 1;
    peer_ack = our_seq;
    peer_sends(ACK);
  }
  // The data the stack sent on the connection, acknowledged as it comes.
  bytes echoed(uint32_t ms) {
    // Runs for the full time even when the expected bytes are in, so that surplus data would show
    // up in the result. Each segment is acknowledged, since TCP would otherwise send it again and
    // the copy would be counted as echo.
    bytes got;
    for (uint32_t t = 0; t < ms; t += 10) {
      for (const sent_tcp& s : sent()) {
        got.insert(got.end(), s.data.begin(), s.data.end());
        if (!s.data.empty()) {
          peer_ack = s.seq + uint32_t(s.data.size());
          peer_sends(ACK);
        }
      }
      advance(10);
    }
    return got;
  }
};

// The service is started once and the rows build on each other: the rows after a second client or
// a refused host show that neither leaves the socket tied to the wrong peer.
TEST_F(EchoDiscard, UdpAnswersEachClientAtItsOwnAddressAndNoOneElse) {
  const uint32_t PEER = TCP_PEER;
  struct row {
    const char* what;
    uint32_t host;   // ECHO.HOST
    uint32_t src;
    uint16_t sport;
    uint32_t dst;
    uint16_t dport;
    bool answered;
  } rows[] = {
      {"a client", 0, PEER, 5000, TCP_OWN, 7, true},
      {"a second client", 0, SECOND, 6000, TCP_OWN, 7, true},
      {"the first again", 0, PEER, 5001, TCP_OWN, 7, true},
      {"from echo's port", 0, PEER, 7, TCP_OWN, 7, false},
      {"from daytime's port", 0, PEER, 13, TCP_OWN, 7, false},
      {"from chargen's port", 0, PEER, 19, TCP_OWN, 7, false},
      {"from time's port", 0, PEER, 37, TCP_OWN, 7, false},
      {"to the subnet's broadcast", 0, PEER, 5000, ip4(10, 0, 0, 255), 7, false},
      {"to the limited broadcast", 0, PEER, 5000, 0xFFFFFFFFu, 7, false},
      {"to a group", 0, PEER, 5000, ip4(224, 0, 0, 1), 7, false},
      {"to discard", 0, PEER, 5000, TCP_OWN, 9, false},
      {"ECHO.HOST, another host", PEER, SECOND, 6000, TCP_OWN, 7, false},
      {"ECHO.HOST itself", PEER, PEER, 5000, TCP_OWN, 7, true},
      {"after the refused host", PEER, PEER, 5002, TCP_OWN, 7, true},
  };
  kiwa::echo_host = 0;
  start();
  for (const row& r : rows) {
    // Changed while the service runs, so the setting has to be looked at for each datagram, not
    // just at start-up.
    kiwa::echo_host = r.host;
    // The low byte of the port seeds the data, 136 for port 5000, so a reply left over from a row
    // with another port would not match.
    bytes data = pattern(100, uint8_t(r.sport));
    auto out = datagram(r.src, r.sport, r.dst, r.dport, data);
    if (!r.answered) {
      EXPECT_TRUE(out.empty()) << r.what;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << r.what;
    EXPECT_EQ(out[0].ip.dst, r.src) << r.what;
    EXPECT_EQ(out[0].ip.src, TCP_OWN) << r.what;
    EXPECT_EQ(out[0].dport, r.sport) << r.what;
    EXPECT_EQ(out[0].sport, 7) << r.what;
    EXPECT_EQ(out[0].data, data) << r.what;
    // In UDP over IPv4 a checksum of 0 means that the sender computed none.
    EXPECT_EQ(out[0].checksum, 0) << r.what;
    EXPECT_EQ(std::memcmp(out[0].ip.eth_dst, r.src == SECOND ? SECOND_MAC : TCP_PEER_MAC, 6), 0)
        << r.what;
  }
}

TEST_F(EchoDiscard, TheUdpTraceNamesLengthAndSender) {
  start();
  kiwa::debug_level = 2;
  output_capture out;
  datagram(TCP_PEER, 5000, TCP_OWN, 7, pattern(100));
  datagram(SECOND, 5000, TCP_OWN, 9, pattern(5));
  EXPECT_EQ(out.text(), "echo (udp): looping 100 bytes from 10.0.0.1\n"
                        "discard (udp): dropping 5 bytes from 10.0.0.3\n");
}

TEST_F(EchoDiscard, TcpEchoServesOneConnectionAfterAnother) {
  start();
  for (uint16_t client = 0; client < 2; ++client) {
    SCOPED_TRACE(client);
    connect(7);
    peer_sends(ACK | PSH, text("hello"));
    EXPECT_EQ(echoed(200), text("hello")) << "5 bytes come back at once";
    bytes big = pattern(1400, 9);
    peer_sends(ACK | PSH, big);
    EXPECT_EQ(echoed(300), big);
    peer_sends(FIN | ACK);
    advance(100);
    // The stack's own FIN takes one sequence number and must be acknowledged, or the connection
    // would not finish closing and the second client could find the daemon still busy.
    for (const sent_tcp& s : sent())
      if (s.flags & FIN) {
        peer_ack = s.seq + 1;
        peer_sends(ACK);
      }
    advance(1000);   // the daemon listens again
    wire_sent();
  }
}

TEST_F(EchoDiscard, TcpDiscardTakesAllAndSendsNothing) {
  start();
  connect(9);
  for (int i = 0; i < 20; ++i) {
    peer_sends(ACK | PSH, pattern(1000, uint8_t(i)));
    advance(10);
  }
  // Acknowledgements are cumulative, so the last one covers all 20 segments, 20000 bytes, if
  // nothing was refused or lost.
  uint32_t acked = 0;
  for (const sent_tcp& s : sent()) {
    EXPECT_TRUE(s.data.empty());
    acked = s.ack;
  }
  EXPECT_EQ(acked, peer_seq) << "every byte taken";
}

TEST_F(EchoDiscard, NothingStartsWhenBothAreOff) {
  kiwa::echo_on = kiwa::discard_on = 0;
  start();
  // Besides the silence on the wire, no socket may have been set up for a service that is off.
  EXPECT_EQ(kiwa::echo_udp, nullptr);
  EXPECT_EQ(kiwa::discard_tcp, nullptr);
  EXPECT_TRUE(datagram(TCP_PEER, 5000, TCP_OWN, 7, pattern(10)).empty());
}

TEST_F(EchoDiscard, KeysOfOneSectionLeaveTheOtherAlone) {
  EXPECT_EQ(kiwa::cfg_hook("ECHO.PORT", "1007"), 1);
  EXPECT_EQ(kiwa::cfg_hook("DISCARD.PORT", "1009"), 1);
  EXPECT_EQ(kiwa::cfg_hook("ECHO.HOST", "10.0.0.1"), 1);
  EXPECT_EQ(kiwa::echo_port, 1007);
  EXPECT_EQ(kiwa::discard_port, 1009);
  EXPECT_EQ(kiwa::echo_host, TCP_PEER);
  // ECHO.HOST was set just above; discard's host staying 0 shows that keys of the same name are
  // kept apart by section.
  EXPECT_EQ(kiwa::discard_host, 0u);
}

}  // namespace
