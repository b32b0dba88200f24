// Ctrl-Break and Ctrl-C once the stack is up: the program ends cleanly
// through the shut-down, or only the wait in progress gives up.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <tcp.h>

#include "core/daemon.h"
#include "core/fortify.h"
#include "core/hostid.h"
#include "core/misc.h"
#include "core/pcconfig.h"
#include "core/pcbreak.h"
#include "core/timer.h"
#include "net/pcarp.h"
#include "platform/clock.h"
#include "platform/dos.h"
#include "platform/dpmi.h"
#include "platform/machine.h"
#include "platform/signals.h"
#include "startup/sock_ini.h"
#include "support/child_process.h"
#include "support/link_wire.h"
#include "support/tcp_peer.h"
#include "transport/pctcp.h"

namespace kiwa {
namespace {

using kiwa_test::run_child;
using kiwa_test::ACK;
using kiwa_test::FIN;
using kiwa_test::PSH;

void fixed_address() {
  no_config_file = 1;
  my_ip_addr = 0x0A000002;
  my_netmask = 0xFFFFFF00;
  _arp_add_gateway(nullptr, 0x0A000001);
}

void say_exit_list() { std::printf("exit list;"); }

// A break "pressed" at the next interrupt point that finds `when` true.
struct break_at {
  bool (*when)();
  bool done = false;
};
void press(void* ctx) {
  auto* b = static_cast<break_at*>(ctx);
  if (!b->done && b->when()) {
    b->done = true;
    emu::raise_break();
  }
}
bool always() { return true; }
void move_clock(void*) { emu::clock_advance_ms(1); }
bool in_wait() { return ctrl_break_count_only != 0; }

TEST(Break, WhatABreakDoes) {
  const struct {
    const char* what;
    int mode;          // installed after the start-up's own (-1: keep 0x10)
    bool (*when)();
    int exit_code;
    std::string out;
  } cases[] = {
      // during an ARP wait the break is only counted and ends the wait
      {"arp wait", -1, in_wait, 0, "\r\nInterrupting\r\nresolved 0, breaks 1\nexit list;"},
      {"arp wait, quiet", 0, in_wait, 0, "resolved 0, breaks 1\nexit list;"},
      // otherwise the stack is shut down (exit list included), then the text
      {"idle", -1, always, 255, "exit list;\r\nTerminating.\r\n"},
      // mode 1: ignored, every time
      {"ignored", 1, always, 0, "\r\nBreaks ignored\r\nresolved 0, breaks 0\nexit list;"},
  };
  for (const auto& c : cases) {
    auto r = run_child([&] {
      fixed_address();
      ASSERT_EQ(sock_init(0, 0), 0);
      RUNDOWN_ADD(say_exit_list, 50);
      if (c.mode >= 0) install_break_handler(c.mode);
      static break_at b;
      b = {c.when, false};
      emu::device_register({"break", press, nullptr, &b});
      emu::clock_use_virtual(true);   // the unanswered wait ends without waiting
      emu::device_register({"clock", move_clock, nullptr, nullptr});
      uint8_t mac[6];
      const int resolved = _arp_resolve(0x0A000007, mac);   // nobody answers
      std::printf("resolved %d, breaks %d\n", resolved, ctrl_break_count);
      std::fflush(stdout);
    });
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what << ": " << r.out;
    EXPECT_EQ(r.out, c.out) << c.what;
  }
}

// DOS break checking goes on at start-up (off in a Windows DOS box or with
// mode 1) and back to what it was at exit.
TEST(Break, DosBreakChecking) {
  const struct { const char* dos_version; int mode; bool during; } cases[] = {
      {"6.22", -1, true}, {"7.10", -1, false}, {"5.50", -1, false}, {"6.22", 1, false},
  };
  for (const auto& c : cases) {
    auto r = run_child([&] {
      setenv("KIWA_DOS_VERSION", c.dos_version, 1);
      emu::machine_stop();
      const bool before = emu::dos_break_flag();
      fixed_address();
      ASSERT_EQ(sock_init(0, 0), 0);
      if (c.mode >= 0) install_break_handler(c.mode);
      const bool during = emu::dos_break_flag();
      stack_shutdown();
      std::printf("%d %d %d %d", before, during, emu::dos_break_flag(), saved_break_state);
    });
    EXPECT_EQ(r.out, std::string("0 ") + (c.during ? "1" : "0") + " 0 0") << c.dos_version;
  }
}

TEST(Break, SetBreakChecking) {
  const struct { int on; bool flag; } cases[] = {{1, true}, {0, false}, {256, true}, {0, false}};
  bool was = emu::dos_break_flag();
  for (const auto& c : cases) {
    EXPECT_EQ(set_break_checking(c.on), was ? 1 : 0) << c.on;
    EXPECT_EQ(emu::dos_break_flag(), c.flag) << c.on;
    was = c.flag;
  }
}

// At exit SIGINT goes back to its default unless a break was counted.
TEST(Break, SigintRestoredAtExit) {
  for (const bool counted : {false, true}) {
    auto r = run_child([&] {
      fixed_address();
      ASSERT_EQ(sock_init(0, 0), 0);
      if (counted) ++ctrl_break_count;
      stack_shutdown();
      const emu::sig_handler now = emu::install_signal(SIGINT, SIG_DFL);
      std::printf("%s", now == SIG_DFL ? "default" : now == stack_sigint_handler ? "stack" : "?");
    });
    EXPECT_EQ(r.out, counted ? "stack" : "default");
  }
}

// A break during the shut-down at the program's exit changes nothing: the
// program is ending already, with its own status, and the exit processing
// that runs the shut-down is not left a second time.
TEST(Break, DuringTheShutDownAtExit) {
  auto r = run_child([&] {
    emu::clock_use_virtual(true);
    fixed_address();
    ASSERT_EQ(sock_init(0, 0), 0);
    RUNDOWN_ADD(say_exit_list, 50);
    static _tcp_Socket s;
    const uint8_t peer_mac[6] = {0x02, 0, 0, 0, 0, 0x01};
    ASSERT_TRUE(_arp_add_cache(0x0A000001, peer_mac, 0));
    ASSERT_EQ(tcp_open(&s, 0, 0x0A000001, 80, nullptr), 1);
    emu::clock_advance_ms(50);
    tcp_tick(nullptr);   // the SYN goes out: the shut-down sends a reset
    emu::raise_break();  // delivered at the reset's driver call
    std::exit(7);
  });
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, "exit list;");
}

// A break in the middle of tcp_tick's work waits for tcp_tick to return: the
// daemon that was running finishes first.
ms_timeout daemon_clock;
void busy_daemon() {
  emu::raise_break();
  daemon_clock = timer_set(0);   // a clock read: an interrupt point
  std::printf("daemon done;");
}

TEST(Break, WaitsForTheTickToReturn) {
  auto r = run_child([&] {
    fixed_address();
    ASSERT_EQ(sock_init(0, 0), 0);
    RUNDOWN_ADD(say_exit_list, 50);
    tcp_daemon_add(busy_daemon);
    tcp_daemon_timer = 0;
    tcp_tick(nullptr);
    std::printf("after the tick;");
  });
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.out, "daemon done;exit list;\r\nTerminating.\r\n");
}

// A break that arrives inside a send (at the driver call) lets the frame
// go out before the program ends.
void say_frames_sent() { std::printf("frames sent %zu;", kiwa_test::wire_sent().size()); }

TEST(Break, WaitsForTheSendToFinish) {
  auto r = run_child([&] {
    fixed_address();
    ASSERT_EQ(sock_init(0, 0), 0);
    kiwa_test::wire_sent();
    RUNDOWN_ADD(say_frames_sent, 50);
    emu::raise_break();
    _arp_send_request(0x0A000007);
    std::printf("after the send;");
  });
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.out, "frames sent 1;\r\nTerminating.\r\n");
}

// A break at any interrupt point of a TCP transfer ends the program through
// the shut-down with whole lists and an intact heap, never inside tcp_tick.
struct BreakDuringTransfer : kiwa_test::tcp_fixture {
  static void check_after_shutdown() {
    std::printf("[lists %d %d, tick depth %d, heap %d]", tcp_socket_list != nullptr,
                udp_socket_list != nullptr, tcp_tick_depth,
                fortify_check_all(KIWA_SOURCE, __LINE__));
  }
  void transfer() {
    static _tcp_Socket s;
    open_active(s);
    peer_sends(ACK | PSH, kiwa_test::pattern(1000));
    const auto data = kiwa_test::pattern(3000, 7);
    EXPECT_EQ(sock_write(&s, data.data(), int(data.size())), 3000);
    for (int i = 0; i < 6; ++i) {
      advance(20);
      peer_ack = our_next() + 1460 * uint32_t(i + 1);
      peer_sends(ACK);
    }
    sock_close(&s);
    advance(50);
    peer_sends(FIN | ACK);
    advance(50);
  }
};

unsigned points_seen;
unsigned break_point;
void count_points(void*) {
  if (++points_seen == break_point) emu::raise_break();
}

TEST_F(BreakDuringTransfer, AtEveryInterruptPoint) {
  // How many interrupt points the whole transfer passes.
  auto dry = run_child([&] {
    fixed_address();
    ASSERT_EQ(sock_init(0, 0), 0);
    break_point = 0;
    emu::device_register({"count", count_points, nullptr, nullptr});
    transfer();
    std::printf("%u", points_seen);
    std::fflush(stdout);
    std::_Exit(0);
  });
  const unsigned total = unsigned(std::strtoul(dry.out.c_str(), nullptr, 10));
  ASSERT_GT(total, 100u) << dry.out << dry.err;
  const unsigned step = total > 600 ? total / 600 : 1;
  unsigned cases = 0;
  for (unsigned k = 1; k <= total; k += step) {
    auto r = run_child([&] {
      fixed_address();
      ASSERT_EQ(sock_init(0, 0), 0);
      RUNDOWN_ADD(check_after_shutdown, 300);
      break_point = k;
      emu::device_register({"count", count_points, nullptr, nullptr});
      transfer();
      std::printf("no break");
    });
    ++cases;
    ASSERT_EQ(r.exit_code, 255) << "break at point " << k << ": " << r.out << r.err;
    ASSERT_NE(r.out.find("[lists 0 0, tick depth 0, heap 0]\r\nTerminating.\r\n"), std::string::npos)
        << "break at point " << k << ": " << r.out << r.err;
    ASSERT_EQ(r.err, "") << "break at point " << k;
  }
  EXPECT_GT(cases, 100u);
  std::printf("breaks at %u of %u interrupt points\n", cases, total);
}

}  // namespace
}  // namespace kiwa
