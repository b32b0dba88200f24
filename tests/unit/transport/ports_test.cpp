/*
 * Checks how local ports are chosen and how the bitmap of marked ports lives. The search passes
 * over ports of open sockets and, when asked, those marked in the bitmap, then marks the one it
 * hands out. init_localport has to come before any direct access to the bitmap, and the tests
 * reset the bitmap or rand_lport where an earlier result would disturb them.
 */
#include <gtest/gtest.h>

#include "core/misc.h"
#include "startup/sock_ini.h"
#include "transport/pctcp.h"
#include "transport/ports.h"

namespace kiwa {
namespace {

// Records linked by hand: the search only reads own_port and next.
struct open_records {
  _udp_Socket udp[3]{};
  _tcp_Socket tcp[2]{};
  int nudp = 0, ntcp = 0;
  void udp_on(uint16_t port) {
    _udp_Socket& u = udp[nudp++];
    u.own_port = port;
    u.next = udp_socket_list;
    udp_socket_list = &u;
  }
  void tcp_on(uint16_t port) {
    _tcp_Socket& t = tcp[ntcp++];
    t.own_port = port;
    t.next = tcp_socket_list;
    tcp_socket_list = &t;
  }
  // Empties both global lists, since the records linked there die with this object; without it the
  // next case would follow dangling pointers.
  ~open_records() {
    udp_socket_list = nullptr;
    tcp_socket_list = nullptr;
  }
};

struct search_case {
  const char* what;
  uint16_t request;
  int check_bitmap;
  uint16_t udp_open[2];     // 0 = none
  uint16_t tcp_open;        // 0 = none
  uint16_t marked;          // set in the bitmap before the search, 0 = none
  uint16_t expect;
};

const search_case search_cases[] = {
    {"first automatic port", 0, 0, {0, 0}, 0, 0, 1025},
    {"open UDP socket skipped", 0, 0, {1025, 0}, 0, 0, 1026},
    {"open TCP socket skipped", 0, 0, {0, 0}, 1025, 0, 1026},
    {"UDP and TCP both skipped", 0, 0, {1025, 1027}, 1026, 0, 1028},
    {"marked port kept by UDP search", 0, 0, {0, 0}, 0, 1025, 1025},
    {"marked port skipped by TCP search", 0, 1, {0, 0}, 0, 1025, 1026},
    {"explicit port in use by another socket", 80, 1, {80, 0}, 80, 80, 80},
    {"0xFFFF starts at 513", 0xFFFF, 0, {0, 0}, 0, 0, 513},
    {"0xFFFF next free above 513", 0xFFFF, 0, {513, 514}, 0, 0, 515},
};

TEST(LocalPorts, SearchTable) {
  // Without a random start the first candidate is fixed, which the expected ports in the table
  // rely on.
  rand_lport = 0;
  ASSERT_EQ(init_localport(), 0xFFFF);
  for (const search_case& c : search_cases) {
    SCOPED_TRACE(c.what);
    std::fill_n(lport_bitmap, LPORT_BITMAP_SIZE, 0);
    open_records rec;
    for (uint16_t p : c.udp_open)
      if (p) rec.udp_on(p);
    if (c.tcp_open) rec.tcp_on(c.tcp_open);
    if (c.marked) mark_localport(c.marked);
    uint8_t before[LPORT_BITMAP_SIZE];
    std::copy_n(lport_bitmap, LPORT_BITMAP_SIZE, before);
    uint16_t got = find_free_localport(c.request, c.check_bitmap);
    EXPECT_EQ(got, c.expect);
    if (c.request != 0 && c.request != 0xFFFF) {
      // a port asked for by number leaves the bitmap alone
      EXPECT_TRUE(std::equal(before, before + LPORT_BITMAP_SIZE, lport_bitmap));
    } else {
      // Release returns the previous bit, so 1 proves that the search itself marked the port.
      EXPECT_EQ(release_localport(got), 1) << "the port handed out is marked";
    }
  }
}

TEST(LocalPorts, RandomStartStaysInItsRange) {
  rand_lport = 1;
  ASSERT_EQ(init_localport(), 0xFFFF);
  bool differs = false;
  uint16_t first = find_free_localport(0, 0);
  for (int i = 0; i < 200; ++i) {
    std::fill_n(lport_bitmap, LPORT_BITMAP_SIZE, 0);
    uint16_t p = find_free_localport(0, 0);
    ASSERT_GE(p, 1025);
    ASSERT_LE(p, 1500);
    differs |= p != first;
  }
  // Fails only if all 200 further draws equal the first.
  EXPECT_TRUE(differs);
}

TEST(LocalPorts, NoFreePortGives65535) {
  rand_lport = 0;
  ASSERT_EQ(init_localport(), 0xFFFF);
  // Every port is marked, and a search that heeds the bitmap then reports 65535 for lack of a free
  // one.
  std::fill_n(lport_bitmap, LPORT_BITMAP_SIZE, 0xFF);
  EXPECT_EQ(find_free_localport(0, 1), 65535);
  EXPECT_EQ(find_free_localport(0xFFFF, 1), 65535);
}

TEST(LocalPorts, MarkAndReleaseReturnThePreviousBit) {
  // Needs a state without a bitmap; both calls then answer -1 instead of a bit.
  EXPECT_EQ(mark_localport(7), -1);
  EXPECT_EQ(release_localport(7), -1);
  ASSERT_EQ(init_localport(), 0xFFFF);
  EXPECT_EQ(release_localport(4000), 0) << "never marked";
  EXPECT_EQ(mark_localport(4000), 0);
  EXPECT_EQ(mark_localport(4000), 1);
  // Eight ports share a byte, lowest bit first: port 4000 is byte 500, bit 0, and port 65535 is
  // byte 8191, bit 7, hence 0x80 below.
  EXPECT_EQ(lport_bitmap[4000 >> 3], 1u << (4000 & 7));
  EXPECT_EQ(release_localport(4000), 1);
  EXPECT_EQ(release_localport(4000), 0);
  EXPECT_EQ(mark_localport(0), 0);
  EXPECT_EQ(mark_localport(65535), 0);
  EXPECT_EQ(lport_bitmap[0], 1);
  EXPECT_EQ(lport_bitmap[8191], 0x80);
}

TEST(LocalPorts, ExitListFreesTheBitmapOnce) {
  ASSERT_EQ(init_localport(), 0xFFFF);
  bool listed = false;
  for (const exit_list_entry& row : exit_list)
    if (row.fn == exit_localport) {
      listed = true;
      EXPECT_STREQ(row.name, "exit_localport");
      EXPECT_EQ(row.order, 303);
    }
  EXPECT_TRUE(listed);
  rundown_run();
  EXPECT_EQ(lport_bitmap, nullptr);
  // After the rundown the null pointer is noticed, and marking answers -1 as before
  // init_localport.
  EXPECT_EQ(mark_localport(1), -1);
}

TEST(LocalPorts, FatalSignalOnlyForgetsTheBitmap) {
  ASSERT_EQ(init_localport(), 0xFFFF);
  in_fatal_signal = 1;
  exit_localport();
  // Lowered before the check, so that later code does not run as if in a signal.
  in_fatal_signal = 0;
  EXPECT_EQ(lport_bitmap, nullptr);
}

}  // namespace
}  // namespace kiwa
