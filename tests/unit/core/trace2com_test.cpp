/*
 * Runs the serial trace against an emulated UART whose sent bytes land in a file and whose
 * counters record port accesses, line status reads and bytes. A test picks the kind of UART with
 * use, starts the trace with com_trace_start and sends lines with __trace2com, then compares
 * return values, counters and file contents. Console output is recorded through char_out_hook,
 * because an overlong line is reported there and not on the port.
 */
#include "core/trace2com.h"

#include <gtest/gtest.h>

#include <string>

#include <tcp.h>

#include "core/hostid.h"
#include "core/misc.h"
#include "core/pcconfig.h"
#include "core/strings.h"
#include "link/pcsed.h"
#include "net/pcarp.h"
#include "platform/machine.h"
#include "platform/ports.h"
#include "support/link_wire.h"
#include "support/temp_dir.h"
#include "transport/pctcp.h"

namespace {

using namespace kiwa;
using emu::uart_kind;

std::string console;
void capture_char(int c) { console.push_back(char(c)); }

struct Trace : testing::Test {
  // Declared before sink, whose initialiser writes a file in this directory; members are
  // initialised in the order of declaration.
  kiwa_test::temp_dir dir{"kiwa-trace-"};
  std::string sink = dir.write("com1", "");
  void SetUp() override {
    console.clear();
    char_out_hook = capture_char;
    misc_init();   // the clock's set-up traces itself when it comes first
  }
  void TearDown() override { char_out_hook = default_char_out; }
  void use(uart_kind kind) { emu::uart_configure(1, kind, sink.c_str()); }
};

TEST_F(Trace, NotStartedTouchesNoPort) {
  // All four ports are present, so a stray access to one of them would be counted.
  for (int com = 1; com <= 4; ++com) emu::uart_configure(com, uart_kind::uart16550a, nullptr);
  EXPECT_EQ(__trace2com("tcp_tick"), 0);
  // 300 characters are over the line limit, yet no overrun message appears: the check that the
  // trace is running comes first.
  EXPECT_EQ(__trace2com("%s", std::string(300, 'x').c_str()), 0);
  for (int com = 1; com <= 4; ++com) EXPECT_EQ(emu::uart_counts(com).accesses, 0u) << com;
  EXPECT_EQ(console, "");
}

TEST_F(Trace, RefusedStartsTouchNoPort) {
  // The rows include the values just outside the accepted ranges: ports 0 and 5, speeds 0 and
  // 115201.
  const struct { int port; long speed; } cases[] = {
      {0, 115200}, {5, 115200}, {-1, 115200}, {72, 115200}, {1, 0}, {1, 115201}, {1, -9600},
  };
  for (const auto& c : cases) {
    use(uart_kind::uart16550a);
    EXPECT_EQ(com_trace_start(c.port, c.speed), 0) << c.port << " " << c.speed;
    EXPECT_EQ(emu::uart_counts(1).accesses, 0u) << c.port << " " << c.speed;
    EXPECT_EQ(trace_com_base, 0);
  }
}

// Per UART: whether the trace starts, and for lines of a few lengths the
// waits for an empty transmitter (line status reads), what arrives and what
// the call returns. Only a working FIFO takes 16 characters after a wait.
TEST_F(Trace, EveryUartKind) {
  const std::string start = "Kiwa-32 COM1 trace started";
  // burst is the number of characters that may follow the first one without another wait, so 15
  // means 16 per wait and 0 means a wait for each character.
  const struct {
    uart_kind kind;
    int started;
    int burst;
  } kinds[] = {
      {uart_kind::uart16550a, 1, 15}, {uart_kind::uart16550, 1, 0}, {uart_kind::uart16450, 1, 0},
      {uart_kind::in_use, 0, 0},      {uart_kind::absent, 0, 0},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(int(k.kind));
    // Puts the trace back to its state before any start, so one kind's base and burst can't carry
    // over to the next.
    trace2com_reset();
    use(k.kind);
    ASSERT_EQ(com_trace_start(1, 115200), k.started);
    if (!k.started) {
      EXPECT_EQ(trace_com_base, 0);
      EXPECT_EQ(emu::uart_counts(1).bytes_sent, 0u);
      EXPECT_EQ(__trace2com("x"), 0);
      continue;
    }
    EXPECT_EQ(trace_com_burst, k.burst);
    std::string expected = start + "\r\n";
    for (const int length : {1, 10, 15, 16, 17, 40, 256}) {
      SCOPED_TRACE(length);
      // The letter depends on the length and differs for each one used here, so a line missing
      // from the file or out of place shows up.
      const std::string text(size_t(length), 'a' + char(length % 26));
      const emu::uart_counters before = emu::uart_counts(1);
      EXPECT_EQ(__trace2com("%s", text.c_str()), length + 2);
      const emu::uart_counters after = emu::uart_counts(1);
      // one wait per burst of burst + 1 characters, and one before CR LF
      // when the last burst is full
      const int per_wait = k.burst + 1;
      // With 16 per wait, 17 characters take two waits and the CR LF needs no more. 16 characters
      // take one, plus one for the CR LF because the burst is full. With one per wait, 10
      // characters take 11.
      const int waits = (length + per_wait - 1) / per_wait + (length % per_wait == 0 || k.burst == 0);
      EXPECT_EQ(int(after.lsr_reads - before.lsr_reads), waits);
      EXPECT_EQ(int(after.bytes_sent - before.bytes_sent), length + 2);
      EXPECT_EQ(after.bytes_lost, 0u);
      expected += text + "\r\n";
    }
    EXPECT_EQ(kiwa_test::file_text(sink), expected);
  }
}

TEST_F(Trace, TenCharactersOneWait) {
  use(uart_kind::uart16550a);
  ASSERT_EQ(com_trace_start(1, 115200), 1);
  const emu::uart_counters before = emu::uart_counts(1);
  // The text "tcp_ti 123" is 10 characters, and the CR LF makes the returned count 12.
  EXPECT_EQ(__trace2com("%s %d", "tcp_ti", 123), 12);
  EXPECT_EQ(emu::uart_counts(1).lsr_reads - before.lsr_reads, 1u);
  EXPECT_EQ(kiwa_test::file_text(sink), "Kiwa-32 COM1 trace started\r\ntcp_ti 123\r\n");
}

TEST_F(Trace, LongerThan256IsRefused) {
  use(uart_kind::uart16550a);
  ASSERT_EQ(com_trace_start(1, 115200), 1);
  const std::string before = kiwa_test::file_text(sink);
  // Taken after the start, which uses the port itself. The refused line must not add even a status
  // read.
  const unsigned accesses = emu::uart_counts(1).accesses;
  EXPECT_EQ(__trace2com("%s", std::string(257, 'y').c_str()), 0);
  EXPECT_EQ(console, "ERROR: __trace2com() overrun\r\n");
  EXPECT_EQ(emu::uart_counts(1).accesses, accesses);
  // The limit applies to the text alone: 256 characters are accepted and return 258 with the line
  // end.
  EXPECT_EQ(__trace2com("%s", std::string(256, 'y').c_str()), 258);
  EXPECT_EQ(kiwa_test::file_text(sink), before + std::string(256, 'y') + "\r\n");
}

// A transmitter that stops emptying cuts the line at the wait that times
// out; the call returns what was sent, and the next line is cut at once.
TEST_F(Trace, StallCutsTheLine) {
  use(uart_kind::uart16550a);
  ASSERT_EQ(com_trace_start(1, 115200), 1);
  const std::string before = kiwa_test::file_text(sink);
  // The threshold is one full burst beyond what the start line has already sent. Of the 40
  // characters 16 go out, the next wait times out, and neither the rest nor the CR LF follows.
  struct cut { unsigned after; } at{emu::uart_counts(1).bytes_sent + 16};
  const int id = emu::device_register({"stall", [](void* ctx) {
    if (emu::uart_counts(1).bytes_sent >= static_cast<cut*>(ctx)->after) emu::uart_stall(1, true);
  }, nullptr, &at});
  EXPECT_EQ(__trace2com("%s", std::string(40, 'z').c_str()), 16);
  EXPECT_EQ(__trace2com("next"), 0);
  // The device holds a pointer to the local variable at, so it must be gone before this test
  // returns.
  emu::device_unregister(id);
  EXPECT_EQ(kiwa_test::file_text(sink), before + std::string(16, 'z'));
  // a port that never empties: the start line is given up, nothing is sent
  trace2com_reset();
  use(uart_kind::stalled);
  // The start still succeeds, since the port was found; only its first line is lost.
  EXPECT_EQ(com_trace_start(1, 115200), 1);
  EXPECT_EQ(__trace2com("x"), 0);
  EXPECT_EQ(emu::uart_counts(1).bytes_sent, 0u);
}

TEST_F(Trace, DivisorForTheSpeed) {
  // The divisor is 115200 divided by the speed, so 9600 gives 12 and 300 gives 384. Speed 1 would
  // need 115200, which doesn't fit in 16 bits, and gets the largest value instead.
  const struct { long speed; uint16_t divisor; } cases[] = {
      {115200, 1}, {9600, 12}, {300, 384}, {2, 57600}, {1, 0xFFFF},
  };
  for (const auto& c : cases) {
    use(uart_kind::uart16550a);
    ASSERT_EQ(com_trace_start(1, c.speed), 1);
    // Bit 7 of the line control register switches the two lowest ports to the divisor latch, low
    // byte first. It has to be cleared again before the checks below, or 0x3F9 would give the
    // divisor's high byte and not the interrupt enable register.
    emu::outportb(0x3FB, 0x80);
    const uint16_t d = uint16_t(emu::inportb(0x3F8) | emu::inportb(0x3F9) << 8);
    emu::outportb(0x3FB, 0x03);
    EXPECT_EQ(d, c.divisor) << c.speed;
    EXPECT_EQ(emu::inportb(0x3FC), 0x03);   // DTR and RTS
    EXPECT_EQ(emu::inportb(0x3F9), 0x00);   // no interrupts
  }
}

// The stack's routines announce themselves once the trace runs.
TEST_F(Trace, StackRoutinesSendTheirNames) {
  // The link has to be open and the addresses set before the ARP calls, which go down to the
  // Ethernet send whose trace is expected below.
  ASSERT_EQ(kiwa_test::open_wire_link(), 0);
  my_ip_addr = 0x0A000002;
  my_netmask = 0xFFFFFF00;
  use(uart_kind::uart16550a);
  ASSERT_EQ(com_trace_start(1, 115200), 1);
  tcp_tick(nullptr);
  uint8_t mac[6];
  arp_lookup(0x0A000001, mac);
  _arp_send_request(0x0A000001);
  _udp_Socket udp{};
  _tcp_close(reinterpret_cast<_tcp_Socket*>(&udp));
  const std::string text = kiwa_test::file_text(sink);
  // Each text may stand anywhere in the file, but names joined in one text must follow each other
  // directly, which shows one routine calling the next. The two lengths agree: 28 bytes of ARP
  // plus the 14-byte Ethernet header make 42.
  for (const char* line : {"Kiwa-32 COM1 trace started\r\n", "tcp_tick\r\n", "_eth_arrived\r\n",
                           "arp_lookup\r\nLAN_lookup\r\n", "_arp_send_request\r\n",
                           "_eth_formatpacket, type 0806\r\neth_mac_format\r\n",
                           "_eth_send, len 28\r\neth_mac_xmit, len 42\r\n",
                           "_tcp_close\r\n_tcp_close~0\r\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " not in\n" << text;
}

}  // namespace
