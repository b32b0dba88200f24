// The loopback device through the whole stack: sockets of one program talk
// over 127.0.0.1, echo requests come back as replies, and the application's
// hook decides what comes back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <tcp.h>

#include "core/hostid.h"
#include "core/timer.h"
#include "diag/pcstat.h"
#include "dumps/pcstat_print.h"
#include "link/pcsed.h"
#include "net/loopback.h"
#include "net/pcarp.h"
#include "net/pcping.h"
#include "platform/clock.h"
#include "support/ip4_frames.h"
#include "support/link_wire.h"
#include "transport/ports.h"
#include "wire_host.h"

namespace kiwa {
namespace {

using kiwa_test::bytes;
using kiwa_test::ip4;

constexpr uint32_t LOCALHOST = ip4(127, 0, 0, 1);

class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    transport_test::open_wire_host();
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) tcp_tick(nullptr);
  }
  std::string read_all(sock_header* s) {
    uint8_t buf[2000];
    int n = sock_fastread(s, buf, sizeof buf);
    return n > 0 ? std::string(reinterpret_cast<char*>(buf), size_t(n)) : std::string();
  }
  int udp_datagram_through(const char* text) {
    static _udp_Socket a, b;
    EXPECT_EQ(udp_listen(&a, 7000, 0, 0, nullptr), 1);
    EXPECT_EQ(udp_open(&b, 0, LOCALHOST, 7000, nullptr), 1);
    EXPECT_EQ(sock_write(&b, reinterpret_cast<const uint8_t*>(text), int(strlen(text))),
              int(strlen(text)));
    ticks(3);
    int got = int(read_all(&a).size());
    sock_close(&a);
    sock_close(&b);
    return got;
  }
};

TEST_F(Loopback, UdpBetweenTwoSocketsBothWays) {
  _udp_Socket a, b;
  ASSERT_EQ(udp_listen(&a, 7000, 0, 0, nullptr), 1);
  ASSERT_EQ(udp_open(&b, 0, LOCALHOST, 7000, nullptr), 1);
  ASSERT_EQ(sock_write(&b, reinterpret_cast<const uint8_t*>("ping"), 4), 4);
  ticks(3);
  EXPECT_EQ(read_all(&a), "ping");
  EXPECT_EQ(a.peer_ip, LOCALHOST);
  EXPECT_EQ(a.peer_port, b.own_port);
  ASSERT_EQ(sock_write(&a, reinterpret_cast<const uint8_t*>("pong"), 4), 4);
  ticks(3);
  EXPECT_EQ(read_all(&b), "pong");
  EXPECT_TRUE(kiwa_test::wire_sent().empty());
  sock_close(&a);
  sock_close(&b);
}

// More segments than the receive ring's 39 usable slots, both ways, byte for
// byte: the ring's limit costs retransmissions, never data.
TEST_F(Loopback, TcpTransferLargerThanTheRing) {
  emu::clock_use_virtual(true);
  static _tcp_Socket srv, cli;
  ASSERT_EQ(tcp_listen(&srv, 8000, 0, 0, nullptr, 0), 1);
  ASSERT_EQ(tcp_open(&cli, 0, LOCALHOST, 8000, nullptr), 1);
  for (int i = 0; i < 200 && !(sock_is_established(&cli) && sock_is_established(&srv)); ++i) {
    tcp_tick(nullptr);
    emu::clock_advance_ms(10);
  }
  ASSERT_TRUE(sock_is_established(&cli));
  ASSERT_TRUE(sock_is_established(&srv));

  std::vector<uint8_t> data(120000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + (i >> 9));
  struct dir { sock_header* from; sock_header* to; };
  for (const dir d : {dir{&cli, &srv}, dir{&srv, &cli}}) {
    std::vector<uint8_t> got;
    size_t sent = 0;
    for (int i = 0; i < 200000 && got.size() < data.size(); ++i) {
      if (sent < data.size()) {
        int n = sock_fastwrite(d.from, data.data() + sent, int(data.size() - sent));
        if (n > 0) sent += size_t(n);
      }
      tcp_tick(nullptr);
      uint8_t buf[4096];
      int n = sock_fastread(d.to, buf, sizeof buf);
      if (n > 0) got.insert(got.end(), buf, buf + n);
      emu::clock_advance_ms(1);
    }
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
  }
  EXPECT_TRUE(kiwa_test::wire_sent().empty());
  sock_abort(&cli);
  sock_abort(&srv);
}

// The hook's result is what comes back: 0 or less brings nothing back, and
// the datagram still counts as sent.
TEST_F(Loopback, HookDecidesWhatComesBack) {
  struct row { int (*hook)(void*); int received; };
  const row rows[] = {
      {nullptr, 5},
      {[](void* ip) { return int(get_be16(static_cast<uint8_t*>(ip) + 2)); }, 5},
      {[](void*) { return 0; }, 0},
      {[](void*) { return -1; }, 0},
  };
  for (const auto& r : rows) {
    loopback_hook = r.hook;
    EXPECT_EQ(udp_datagram_through("hello"), r.received);
  }
}

// An echo request to 127.0.0.1 comes back as the device's reply, which the
// reply table and the statistics show; switched off, nothing comes back.
TEST_F(Loopback, PingTheDevice) {
  for (uint16_t mode : {uint16_t(1), uint16_t(0)}) {
    SCOPED_TRACE(mode);
    loopback_mode = mode;
    icmp_counters = {};
    ASSERT_NE(_ping(LOCALHOST, 42 + mode, nullptr, 0), 0u);
    ticks(3);
    uint32_t number = 0;
    uint32_t elapsed = _ping_reply_lookup(LOCALHOST, &number);
    if (mode) {
      EXPECT_NE(elapsed, 0xFFFFFFFFu);
      EXPECT_EQ(number, 43u);
      EXPECT_EQ(icmp_counters.reflect, 1u);
      EXPECT_EQ(icmp_counters.outhist[0], 1u);
      EXPECT_EQ(icmp_counters.inhist[0], 1u);
      kiwa_test::output_capture out;
      stats_print_all();
      std::string text = out.text();
      size_t output = text.find("ICMP  output stats:");
      ASSERT_NE(output, std::string::npos) << text;
      EXPECT_NE(text.find("echoreply:", output), std::string::npos) << text;
    } else {
      EXPECT_EQ(elapsed, 0xFFFFFFFFu);
      EXPECT_EQ(icmp_counters.inhist[0], 0u);
    }
  }
  EXPECT_TRUE(kiwa_test::wire_sent().empty());
}

// Own and loopback addresses need no next hop: without a gateway, and with
// one that nobody asks for.
TEST_F(Loopback, TcpOpenToLocalhostStartsNoLookup) {
  static _tcp_Socket s;
  EXPECT_EQ(tcp_open(&s, 0, LOCALHOST, 9, nullptr), 1) << (s.err_text ? s.err_text : "");
  sock_abort(&s);
  ASSERT_TRUE(_arp_add_gateway("10.0.0.1", 0));
  kiwa_test::wire_sent();
  EXPECT_EQ(tcp_open(&s, 0, LOCALHOST, 9, nullptr), 1) << (s.err_text ? s.err_text : "");
  EXPECT_TRUE(kiwa_test::wire_sent().empty());
  sock_abort(&s);
}

}  // namespace
}  // namespace kiwa
