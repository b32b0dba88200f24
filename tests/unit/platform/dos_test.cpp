/*
 * Drives the emulated DOS and BIOS interrupts the way a real-mode caller would: a dpmi_regs is
 * filled, dpmi_int() runs the service, and the results and flags are read from the same structure.
 * Data that needs an address goes through the transfer buffer in conventional memory. The answers
 * also depend on state outside the registers, namely the dos_set_ functions, the virtual clock,
 * the pushed keys, the yield hook and the process's own handles 0 and 1, so a test prepares these
 * before it calls.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/clock.h"
#include "platform/dos.h"
#include "platform/dpmi.h"
#include "platform/memory.h"
#include "support/temp_dir.h"

namespace {

using namespace emu;

// DS is the transfer buffer's segment, so DX is an offset into that buffer and the default 0 means
// its start. Carry is in the returned flags.
dpmi_regs int21(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
  dpmi_regs r{};
  r.x.ax = ax; r.x.bx = bx; r.x.cx = cx; r.x.dx = dx;
  r.x.ds = transfer_buffer_segment();
  dpmi_int(0x21, &r);
  return r;
}

// Function 30h returns major and minor in AL and AH, function 3306h in BL and BH. 6.22 is
// therefore 6 * 256 + 22 = 0x0616.
TEST(Int21, VersionDefaultsAndSettings) {
  dpmi_regs r = int21(0x3000);
  EXPECT_EQ(r.h.al, 6);
  EXPECT_EQ(r.h.ah, 22);
  r = int21(0x3306);
  EXPECT_EQ(r.h.bl * 256 + r.h.bh, 0x0616);
  dos_set_version(7, 10);
  r = int21(0x3306);
  EXPECT_EQ(r.h.bl, 7);
  EXPECT_EQ(r.h.bh, 10);
}

// The part after the point is a decimal number: "3.30" gives AH = 30, not 0x30.
TEST(Int21, VersionFromTheEnvironment) {
  setenv("KIWA_DOS_VERSION", "3.30", 1);
  dpmi_regs r = int21(0x3000);
  EXPECT_EQ(r.h.al, 3);
  EXPECT_EQ(r.h.ah, 30);
}

TEST(Int21, BreakFlagFunctions) {
  EXPECT_EQ(int21(0x3300).h.dl, 0);
  int21(0x3301, 0, 0, 1);
  EXPECT_EQ(int21(0x3300).h.dl, 1);
  EXPECT_TRUE(dos_break_flag());
  // Function 3302h swaps: it stores the new flag and hands back the old one in one call.
  dpmi_regs r = int21(0x3302, 0, 0, 0);       // set 0, old value back in DL
  EXPECT_EQ(r.h.dl, 1);
  EXPECT_EQ(int21(0x3300).h.dl, 0);
  EXPECT_EQ(int21(0x3302, 0, 0, 1).h.dl, 0);
  EXPECT_EQ(int21(0x3300).h.dl, 1);
}

TEST(Int21, MachineNameAbsentByDefault) {
  uint32_t buf = linear(transfer_buffer_segment(), 0);
  // The fill makes a stray write visible. CH = 0 tells the caller that there is no name, and the
  // buffer must then be left alone.
  dosmemset(buf, 0xEE, 16);
  dpmi_regs r = int21(0x5E00);
  EXPECT_FALSE(r.x.flags & flag_carry);
  EXPECT_EQ(r.h.ch, 0);
  EXPECT_EQ(peekb(buf), 0xEE);                 // nothing written
}

// The field is 15 characters and a zero byte. "KIWAPC" gets nine blanks, and the 24-character name
// is cut after "MAC".
TEST(Int21, MachineNameIsBlankPaddedTo15) {
  struct { const char* set; const char* want; } cases[] = {
      {"KIWAPC", "KIWAPC         "},
      {"A-VERY-LONG-MACHINE-NAME", "A-VERY-LONG-MAC"},
  };
  for (const auto& c : cases) {
    dos_set_machine_name(c.set);
    char got[16];
    dpmi_regs r = int21(0x5E00);
    EXPECT_NE(r.h.ch, 0);
    dosmemget(linear(transfer_buffer_segment(), 0), 16, got);
    EXPECT_EQ(std::string(got, 15), c.want);
    EXPECT_EQ(got[15], 0);
  }
}

TEST(Int21, CodePage) {
  dpmi_regs r = int21(0x6601);
  EXPECT_FALSE(r.x.flags & flag_carry);
  EXPECT_EQ(r.x.bx, 437);
  dos_set_code_page(1200);
  EXPECT_EQ(int21(0x6601).x.bx, 1200);
  // A code page of 0 makes the function fail with carry, as on a DOS that does not know the call.
  dos_set_code_page(0);
  EXPECT_TRUE(int21(0x6601).x.flags & flag_carry);
}

TEST(Int21, CountryInfoRecord) {
  uint32_t buf = linear(transfer_buffer_segment(), 0);
  dosmemset(buf, 0xEE, 40);
  dpmi_regs r = int21(0x3800);
  EXPECT_FALSE(r.x.flags & flag_carry);
  EXPECT_EQ(r.x.bx, 1);
  EXPECT_EQ(peekb(buf + 2), '$');
  EXPECT_EQ(peekb(buf + 7), ',');
  EXPECT_EQ(peekb(buf + 9), '.');
  EXPECT_EQ(peekb(buf + 33), 0);               // 34 bytes written
  EXPECT_EQ(peekb(buf + 34), 0xEE);            // and no more
  // The case-map routine is callable.
  dpmi_regs c{};
  // The record holds a far pointer at offset 18, offset word first and segment word second, which
  // is the order IP and CS are loaded in here.
  c.x.ip = peekw(buf + 18);
  c.x.cs = peekw(buf + 20);
  c.h.al = 0x84;
  dpmi_call_far(&c);
  EXPECT_EQ(c.h.al, 0x84);
}

TEST(Int21, DateFromTheHostOrSet) {
  setenv("TZ", "UTC", 1);
  tzset();
  clock_use_virtual(true);
  // A leap day in a century year checks the calendar arithmetic. Weekdays count from Sunday = 0,
  // so Tuesday is 2.
  clock_set_wall(951782400, 0);                // 2000-02-29, a Tuesday
  dpmi_regs r = int21(0x2A00);
  EXPECT_EQ(r.x.cx, 2000);
  EXPECT_EQ(r.h.dh, 2);
  EXPECT_EQ(r.h.dl, 29);
  EXPECT_EQ(r.h.al, 2);
  // A date that has been set wins over the clock, and the weekday is worked out from it:
  // 1970-01-01 gives 4.
  dos_set_date(1970, 1, 1);
  r = int21(0x2A00);
  EXPECT_EQ(r.x.cx, 1970);
  EXPECT_EQ(r.h.dh, 1);
  EXPECT_EQ(r.h.dl, 1);
  EXPECT_EQ(r.h.al, 4);                        // a Thursday
}

// Output through DOS and through stdio must keep the program's order. Were 'c' written straight to
// handle 1, it would land ahead of the "ab" still waiting in the buffer and the file would read
// "cabd".
TEST(Int21, CharacterOutputFollowsStdio) {
  // Empties the buffer first, or older output would end up in the file.
  fflush(stdout);
  int saved = dup(1);
  kiwa_test::temp_dir dir("kiwa-con-");
  int fd = open(dir.file("out").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  dup2(fd, 1);
  printf("ab");                                // still in stdio's buffer
  int21(0x0200, 0, 0, 'c');
  printf("d");
  // Has to come before handle 1 is put back, or the 'd' would go to the old output.
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  char got[8] = {};
  lseek(fd, 0, SEEK_SET);
  ASSERT_EQ(read(fd, got, sizeof got), 4);
  close(fd);
  EXPECT_STREQ(got, "abcd");
}

TEST(Int21, InputStatusFollowsPushedKeysOnly) {
  // Under the test runner stdin is not a terminal: never a key of its own.
  EXPECT_EQ(int21(0x0B00).h.al, 0x00);
  EXPECT_EQ(int21(0x4406, 0).h.al, 0x00);
  // A key is the scan code in the high byte and the character in the low byte: 0x1C and 0x0D are
  // Enter.
  key_push(0x1C0D);
  EXPECT_EQ(int21(0x0B00).h.al, 0xFF);
  EXPECT_EQ(int21(0x4406, 0).h.al, 0xFF);
}

// Redirected to a pipe or a file, handle 0 is ready while unread input
// waits, as DOS answers for a redirected handle; nothing is taken from it.
TEST(Int21, InputStatusOfRedirectedStdin) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  dup2(p[0], 0);
  // Handle 0 is now the only reading end of the pipe.
  close(p[0]);
  EXPECT_EQ(int21(0x4406, 0).h.al, 0x00);      // open, empty
  ASSERT_EQ(write(p[1], "ab", 2), 2);
  EXPECT_EQ(int21(0x4406, 0).h.al, 0xFF);
  EXPECT_EQ(int21(0x4406, 0).h.al, 0xFF);      // still there
  char got[2];
  ASSERT_EQ(read(0, got, 2), 2);
  EXPECT_EQ(int21(0x4406, 0).h.al, 0x00);
  ASSERT_EQ(write(p[1], "c", 1), 1);
  close(p[1]);
  EXPECT_EQ(int21(0x4406, 0).h.al, 0xFF);      // the last byte before the end
  ASSERT_EQ(read(0, got, 1), 1);
  // At the end of input a read would return at once, but with no data, so the status must be 0 and
  // not "ready".
  EXPECT_EQ(int21(0x4406, 0).h.al, 0x00);      // at its end
  EXPECT_FALSE(key_waiting());                 // input is no key

  kiwa_test::temp_dir dir("kiwa-stdin-");
  int fd = open(dir.write("in", "xyz").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  dup2(fd, 0);
  close(fd);
  EXPECT_EQ(int21(0x4406, 0).h.al, 0xFF);
  // A regular file never makes a reader wait, so readiness has to come from the position: at the
  // end nothing is left to read.
  lseek(0, 0, SEEK_END);
  EXPECT_EQ(int21(0x4406, 0).h.al, 0x00);
  unlink(dir.file("in").c_str());
}

TEST(Int21, InputStatusWithStdinClosed) {
  close(0);
  EXPECT_EQ(int21(0x4406, 0).h.al, 0x00);
  EXPECT_FALSE(key_waiting());
}

// Bit 7 of DX tells a character device from a file. A handle that is not open gives carry and
// error 6, invalid handle.
TEST(Int21, DeviceInformation) {
  int fd = open("/dev/null", O_RDONLY);
  dpmi_regs r = int21(0x4400, uint16_t(fd));
  EXPECT_TRUE(r.x.dx & 0x80);
  close(fd);
  fd = open("/proc/self/exe", O_RDONLY);
  r = int21(0x4400, uint16_t(fd));
  EXPECT_FALSE(r.x.dx & 0x80);
  close(fd);
  r = int21(0x4400, 999);
  EXPECT_TRUE(r.x.flags & flag_carry);
  EXPECT_EQ(r.x.ax, 6);
}

TEST(Int21, AttributesClearReadOnly) {
  kiwa_test::temp_dir dir("kiwa-attr-");
  const std::string path = dir.write("file", "");
  chmod(path.c_str(), 0444);
  uint32_t buf = linear(transfer_buffer_segment(), 0);
  // The path goes to the start of the buffer with its zero byte, where DS:DX points in the calls
  // below. It stays there, so the last call can use it again after the file is gone.
  dosmemput(path.c_str(), path.size() + 1, buf);
  dpmi_regs r = int21(0x4300);
  EXPECT_EQ(r.x.cx & 1, 1);
  // CX = 0 clears every attribute. Read-only is bit 0, and clearing it must give the owner write
  // permission on the host file. After the unlink the same call fails with error 2, file not
  // found.
  r = int21(0x4301, 0, 0);
  EXPECT_FALSE(r.x.flags & flag_carry);
  EXPECT_EQ(int21(0x4300).x.cx & 1, 0);
  struct stat st{};
  stat(path.c_str(), &st);
  EXPECT_TRUE(st.st_mode & S_IWUSR);
  unlink(path.c_str());
  r = int21(0x4301, 0, 0);
  EXPECT_TRUE(r.x.flags & flag_carry);
  EXPECT_EQ(r.x.ax, 2);
}

TEST(Int21, UnknownFunctionsSetCarry) {
  dpmi_regs r = int21(0x7300);
  EXPECT_TRUE(r.x.flags & flag_carry);
  EXPECT_EQ(r.x.ax, 1);
}

// The hook is a plain function, so its count is kept outside the test, which sets it to zero
// before use.
int yields = 0;
void count_yield(void*) { ++yields; }

TEST(Int2f, ReleaseTimeSliceYields) {
  yields = 0;
  clock_use_virtual(true);
  set_yield_hook(count_yield, nullptr);
  dpmi_regs r{};
  r.x.ax = 0x1680;
  dpmi_int(0x2F, &r);
  EXPECT_EQ(r.h.al, 0);
  EXPECT_EQ(yields, 1);
  dos_set_yield_supported(false);
  // The first call changed AL to 0, so AX is loaded again. Without support AL keeps the 0x80 of
  // the function number, which is how a caller learns that nothing was yielded.
  r.x.ax = 0x1680;
  dpmi_int(0x2F, &r);
  EXPECT_EQ(r.h.al, 0x80);
  EXPECT_EQ(yields, 1);
}

dpmi_regs int16(uint8_t ah) {
  dpmi_regs r{};
  r.h.ah = ah;
  dpmi_int(0x16, &r);
  return r;
}

// Functions 01h and 11h look at the first key and set the zero flag when there is none; 00h and
// 10h take it. The BIOS data area must agree: the words at 0x41A and 0x41C are the buffer's head
// and tail, equal when it is empty.
TEST(Int16, KeyTestDoesNotConsumeAndReadDoes) {
  for (uint8_t test : {uint8_t(0x01), uint8_t(0x11)}) {
    EXPECT_TRUE(int16(test).x.flags & flag_zero);
    EXPECT_EQ(peekw(0x41A), peekw(0x41C));       // BIOS buffer empty
    key_push(0x1E61);
    key_push(0x3062);
    EXPECT_NE(peekw(0x41A), peekw(0x41C));
    dpmi_regs r = int16(test);
    EXPECT_FALSE(r.x.flags & flag_zero);
    EXPECT_EQ(r.x.ax, 0x1E61);
    EXPECT_EQ(int16(test).x.ax, 0x1E61);         // still there
    EXPECT_EQ(int16(0x00).x.ax, 0x1E61);
    EXPECT_EQ(int16(0x10).x.ax, 0x3062);
    EXPECT_TRUE(int16(test).x.flags & flag_zero);
  }
}

// A program waiting for a key reads the buffer's head and tail words at a
// constant address, by word or as one dword; each form must see a key pushed
// since the last read, as a read at an address known only at run time does.
TEST(Int16, BufferWordsShowAKeyToEveryFormOfRead) {
  volatile uint32_t head_at = 0x41A;   // not a constant: the general read
  auto head_tail_differ = [&](int form) {
    switch (form) {
      case 0: return peekw(0x41A) != peekw(0x41C);
      // One dword read covers both words: the head is the low half and the tail the high half.
      case 1: return uint16_t(peekl(0x41A)) != uint16_t(peekl(0x41A) >> 16);
      default: {
        const uint32_t v = peekl(head_at);
        return uint16_t(v) != uint16_t(v >> 16);
      }
    }
  };
  for (int form = 0; form < 3; ++form) {
    SCOPED_TRACE(form);
    EXPECT_FALSE(head_tail_differ(form));
    key_push(0x1E61);
    EXPECT_TRUE(head_tail_differ(form));
    // Takes the key out, so that the next form starts from an empty buffer.
    EXPECT_EQ(int16(0x00).x.ax, 0x1E61);
    EXPECT_FALSE(head_tail_differ(form));
  }
  EXPECT_EQ(peekl(0x41A), peekl(head_at));
}

// Counts its calls through the context pointer and delivers the key on the third.
void push_after_three(void* ctx) {
  if (++*static_cast<int*>(ctx) == 3) key_push('q');
}

// The read has to yield while it waits, since the key comes from the yield hook alone. Exactly
// three calls also show that it stops yielding once the key is there.
TEST(Int16, ReadWaitsUntilAKeyComes) {
  clock_use_virtual(true);
  int calls = 0;
  set_yield_hook(push_after_three, &calls);
  EXPECT_EQ(int16(0x00).x.ax, 'q');
  EXPECT_EQ(calls, 3);
}

uint8_t from_bcd(uint8_t v) { return uint8_t((v >> 4) * 10 + (v & 15)); }

TEST(Int1a, TickCountAndClock) {
  setenv("TZ", "UTC", 1);
  tzset();
  clock_use_virtual(true);
  clock_set_wall(1700006400 + 86400 - 1, 0);   // 23:59:59 on 2023-11-15
  dpmi_regs r{};
  dpmi_int(0x1A, &r);
  // CX is the high half of the count and DX the low half. One second before midnight is 18.2 ticks
  // short of the day, which rounds down to 19 below the total.
  EXPECT_EQ(uint32_t(r.x.cx) << 16 | r.x.dx, bios_ticks_per_day - 19);
  EXPECT_EQ(r.h.al, 0);
  r = dpmi_regs{};
  r.h.ah = 0x02;
  dpmi_int(0x1A, &r);
  EXPECT_EQ(from_bcd(r.h.ch), 23);
  EXPECT_EQ(from_bcd(r.h.cl), 59);
  EXPECT_EQ(from_bcd(r.h.dh), 59);
  // Two seconds later it is 00:00:01 on the 16th. The first tick read reports the passed midnight
  // in AL and clears it, so the second gets 0.
  clock_advance_ms(2000);
  r = dpmi_regs{};
  dpmi_int(0x1A, &r);
  EXPECT_EQ(r.h.al, 1);                        // midnight passed, reported once
  r = dpmi_regs{};
  dpmi_int(0x1A, &r);
  EXPECT_EQ(r.h.al, 0);
  r = dpmi_regs{};
  r.h.ah = 0x04;
  dpmi_int(0x1A, &r);
  // The date comes back in BCD, so the hex digits read as the date itself: 20 23, month 11, day
  // 16.
  EXPECT_EQ(r.h.ch, 0x20);
  EXPECT_EQ(r.h.cl, 0x23);
  EXPECT_EQ(r.h.dh, 0x11);
  EXPECT_EQ(r.h.dl, 0x16);
}

TEST(TransferBuffer, LiesInConventionalMemory) {
  uint32_t lin = linear(transfer_buffer_segment(), 0);
  // Below 0x500 lie the interrupt vectors and the BIOS data, which a buffer there would overwrite.
  EXPECT_GE(lin, 0x500u);
  EXPECT_LE(lin + transfer_buffer_size(), dos_mem_top);
  EXPECT_GE(transfer_buffer_size(), 4096u);
}

}  // namespace
