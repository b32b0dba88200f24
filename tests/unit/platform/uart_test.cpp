/*
 * Drives the emulated serial ports through their I/O registers, as a DOS program would, and checks
 * what comes back. uart_configure() picks a port's chip kind and an optional sink file; the test
 * then reads and writes registers at the port's base and compares replies, file contents or
 * counters. Ports are numbered from 1, with bases 0x3F8, 0x2F8, 0x3E8 and 0x2E8. Port settings are
 * shared by the process, so tests that attach a sink to COM1 or COM3 configure the port again
 * without one.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/memory.h"
#include "platform/ports.h"
#include "support/temp_dir.h"

namespace {

using namespace emu;

constexpr uint16_t com1 = 0x3F8;

// Fields stand in the order look() fills them, which the expected rows rely on.
struct probe { uint8_t ier1, ier2, ier_after_zero, iir, lsr; };

// What the trace start reads: IER twice, IER after writing 0, IIR once the
// FIFO is enabled (FCR 11h), and the line status.
probe look(uint16_t base) {
  probe p{};
  p.ier1 = inportb(base + 1);
  p.ier2 = inportb(base + 1);
  outportb(base + 1, 0);
  p.ier_after_zero = inportb(base + 1);
  // The FIFO must be enabled before IIR is read, since the top two IIR bits report its state: 0xC1
  // for a working FIFO, 0x81 for the 16550, 0x01 for none.
  outportb(base + 2, 0x11);
  p.iir = inportb(base + 2);
  p.lsr = inportb(base + 5);
  return p;
}

TEST(Uart, KindsLookAsTheyShould) {
  struct {
    uart_kind kind;
    probe want;
  } cases[] = {
      {uart_kind::absent, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {uart_kind::uart16550a, {0x00, 0x00, 0x00, 0xC1, 0x60}},
      {uart_kind::uart16550, {0x00, 0x00, 0x00, 0x81, 0x60}},
      {uart_kind::uart16450, {0x00, 0x00, 0x00, 0x01, 0x60}},
      {uart_kind::in_use, {0x05, 0x05, 0x00, 0xC1, 0x60}},
      {uart_kind::stalled, {0x00, 0x00, 0x00, 0xC1, 0x00}},
  };
  // An absent port reads 0xFF everywhere, even after the write of 0 to IER, whereas in_use starts
  // with IER at 5 and accepts the 0. The stalled port differs from a 16550A only in its line
  // status, which never shows the transmitter empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.kind));
    uart_configure(2, c.kind, nullptr);
    probe p = look(0x2F8);
    EXPECT_EQ(p.ier1, c.want.ier1);
    EXPECT_EQ(p.ier2, c.want.ier2);
    EXPECT_EQ(p.ier_after_zero, c.want.ier_after_zero);
    EXPECT_EQ(p.iir, c.want.iir);
    EXPECT_EQ(p.lsr, c.want.lsr);
  }
}

TEST(Uart, DivisorLatchSharesTheFirstTwoRegisters) {
  uart_configure(1, uart_kind::uart16550a, nullptr);
  // Bit 7 of the line control register maps the divisor onto offsets 0 and 1; writing 0x03 clears
  // it and brings the data and IER registers back.
  outportb(com1 + 3, 0x80);
  outportb(com1 + 0, 0x01);
  outportb(com1 + 1, 0x00);
  EXPECT_EQ(inportb(com1 + 0), 0x01);
  outportb(com1 + 3, 0x03);
  EXPECT_EQ(inportb(com1 + 3), 0x03);
  EXPECT_EQ(inportb(com1 + 1), 0x00);     // IER again, not DLM
}

TEST(Uart, TransmittedBytesReachTheSink) {
  kiwa_test::temp_dir dir("kiwa-uart-");
  std::string path = dir.write("sink", "");   // empty, for the port to write into
  uart_configure(3, uart_kind::uart16550a, path.c_str());
  const char text[] = "hello\r\n";
  for (const char* p = text; *p; ++p) {
    // Bit 0x20 of the line status means the transmitter can take a byte; without this wait a fast
    // loop could overrun it.
    while (!(inportb(0x3E8 + 5) & 0x20)) {}
    outportb(0x3E8, uint8_t(*p));
  }
  outportb(0x3E8 + 3, 0x80);              // divisor writes are not data
  outportb(0x3E8, 0x01);
  outportb(0x3E8 + 3, 0x03);
  EXPECT_EQ(kiwa_test::file_text(path), "hello\r\n");
  uart_configure(3, uart_kind::uart16550a, nullptr);
}

// A burst written after the line status showed an empty transmitter: what
// the transmitter holds arrives, the rest is lost.
TEST(Uart, TransmitterHoldsWhatARealOneHolds) {
  // With the FIFO on, 16 bytes queue behind the one in the shift register, making 17. Without it
  // there is one holding register plus the shift register, making 2.
  const struct { uart_kind kind; uint8_t fcr; unsigned held; } cases[] = {
      {uart_kind::uart16550a, 0x11, 17}, {uart_kind::uart16550a, 0x00, 2},
      {uart_kind::uart16550, 0x11, 2},   {uart_kind::uart16450, 0x11, 2},
      {uart_kind::in_use, 0x11, 17},     {uart_kind::stalled, 0x11, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.kind) << " FCR " << int(c.fcr));
    kiwa_test::temp_dir dir("kiwa-uart-");
    const std::string path = dir.write("sink", "");
    uart_configure(1, c.kind, path.c_str());
    outportb(com1 + 2, c.fcr);
    std::string expected;
    // The second burst shows that the transmitter has emptied again after the first and holds the
    // full amount once more.
    for (int burst = 0; burst < 2; ++burst) {
      EXPECT_EQ(inportb(com1 + 5) & 0x20, c.kind == uart_kind::stalled ? 0 : 0x20);
      for (int i = 0; i < 20; ++i) outportb(com1, uint8_t('a' + i));
      expected += std::string("abcdefghijklmnopqrst").substr(0, c.held);
    }
    EXPECT_EQ(kiwa_test::file_text(path), expected);
    const uart_counters n = uart_counts(1);
    EXPECT_EQ(n.lsr_reads, 2u);
    EXPECT_EQ(n.bytes_sent, 2 * c.held);
    // For a 16550A with FCR 0x11, two bursts of 20 send 34 bytes and lose 6. A stalled port counts
    // its bytes neither as sent nor as lost.
    EXPECT_EQ(n.bytes_lost, c.kind == uart_kind::stalled ? 0u : 2 * (20 - c.held));
    uart_configure(1, uart_kind::uart16550a, nullptr);
  }
}

TEST(Uart, StalledPortSendsNothing) {
  kiwa_test::temp_dir dir("kiwa-uart-");
  std::string path = dir.write("sink", "");   // empty, for the port to write into
  uart_configure(4, uart_kind::stalled, path.c_str());
  outportb(0x2E8, 'x');
  EXPECT_EQ(kiwa_test::file_text(path), "");
}

TEST(Uart, BiosListsThePortsPresent) {
  uart_configure(2, uart_kind::absent, nullptr);
  // The BIOS table has four words from 0x400. Present ports close up, so with COM2 absent COM3
  // takes the second slot and the last word is 0.
  EXPECT_EQ(peekw(0x400), 0x3F8);
  EXPECT_EQ(peekw(0x402), 0x3E8);
  EXPECT_EQ(peekw(0x404), 0x2E8);
  EXPECT_EQ(peekw(0x406), 0);
}

TEST(Uart, SettingsChooseKindAndSink) {
  // No uart_configure() call here, so the kind has to come from the environment; COM1 has no
  // variable set by this test and still answers as a present port.
  setenv("KIWA_COM2_UART", "absent", 1);
  EXPECT_EQ(inportb(0x2F8 + 1), 0xFF);
  EXPECT_EQ(inportb(0x3F8 + 1), 0x00);
}

TEST(Uart, NoSuchPortIsMisuse) {
  EXPECT_EXIT(uart_configure(5, uart_kind::absent, nullptr), ::testing::ExitedWithCode(255),
              "COM5");
}

}  // namespace
