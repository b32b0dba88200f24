/*
 * Checks how many received bytes sock_bytes_ready reports for a UDP record in binary and ASCII
 * mode, and when a socket's user timer runs out. The records are filled by hand, so no packet
 * passes through the stack. The timer test runs on the virtual clock and moves it forward itself.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <tcp.h>

#include "platform/clock.h"
#include "transport/pctcp.h"
#include "transport/sock_io.h"

namespace kiwa {
namespace {

// A UDP record holding `data`, as the input leaves it.
void fill(_udp_Socket& s, const std::string& data, uint16_t mode) {
  std::memset(static_cast<void*>(&s), 0, sizeof s);
  s.proto_kind = PROTO_KIND_UDP;
  s.rx_data = s.rx_buf;
  s.max_rx_data = 1520;
  s.mode_bits = mode;
  std::memcpy(s.rx_buf, data.data(), data.size());
  s.rx_len = int(data.size());
}

TEST(SockBytesReady, ByModeAndContent) {
  struct {
    const char* what;
    std::string data;
    uint16_t mode;
    uint16_t ready;
    int left;
  } cases[] = {
      {"binary", "abc", SOCK_MODE_BINARY, 3, 3},
      {"nothing waiting", "", SOCK_MODE_BINARY, 0, 0},
      {"ASCII without a line end", "abc", 0, 0, 3},
      {"ASCII with LF", "abc\n", 0, 4, 4},
      {"ASCII with CR", "abc\r", 0, 4, 4},
      {"LF of a line end read before", "\nabc\n", SOCK_MODE_SAWCR, 4, 4},
      {"NUL of a line end read before", std::string("\0x\n", 3), SOCK_MODE_SAWCR, 2, 2},
      {"only that LF", "\n", SOCK_MODE_SAWCR, 0, 0},
      {"other first byte kept", "x\n", SOCK_MODE_SAWCR, 2, 2},
  };
  // For example, "\nabc\n" with SOCK_MODE_SAWCR set loses its leading LF, so 5 bytes become 4 in
  // both the result and rx_len. The flag must be clear after each call, whether or not a byte was
  // dropped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    _udp_Socket s;
    fill(s, c.data, c.mode);
    EXPECT_EQ(sock_bytes_ready(&s), c.ready);
    EXPECT_EQ(s.rx_len, c.left);
    EXPECT_FALSE(s.mode_bits & SOCK_MODE_SAWCR);
  }
}

TEST(SockBytesReady, FullBufferCountsAsALine) {
  _udp_Socket s;
  fill(s, std::string(20, 'a'), 0);
  // Without a line end ASCII mode would report 0; lowering the limit to the 20 bytes held makes
  // the buffer full.
  s.max_rx_data = 20;
  EXPECT_EQ(sock_bytes_ready(&s), 20);
}

TEST(SockBytesReady, NotASocket) {
  _udp_Socket s;
  fill(s, "abc", SOCK_MODE_BINARY);
  s.proto_kind = PROTO_KIND_RAW_IP4;
  EXPECT_EQ(sock_bytes_ready(&s), 0);
  s.proto_kind = 0;
  EXPECT_EQ(sock_bytes_ready(&s), 0);
  EXPECT_EQ(sock_bytes_ready(nullptr), 0);
}

TEST(SockTimer, SecondsFromNowOrNone) {
  emu::clock_use_virtual(true);
  _udp_Socket s;
  fill(s, "", SOCK_MODE_BINARY);
  sock_set_timer(&s, 2);
  EXPECT_EQ(sock_timer_expired(&s), 0);
  emu::clock_advance_ms(1999);
  EXPECT_EQ(sock_timer_expired(&s), 0);
  emu::clock_advance_ms(2);
  EXPECT_EQ(sock_timer_expired(&s), 1);
  // Zero stands for no timer, so even 100 seconds later nothing expires.
  sock_set_timer(&s, 0);
  EXPECT_EQ(s.user_timer, 0u);
  emu::clock_advance_ms(100000);
  EXPECT_EQ(sock_timer_expired(&s), 0);
}

}  // namespace
}  // namespace kiwa
