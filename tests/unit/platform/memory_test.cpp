/*
 * Exercises the emulated first megabyte and the DOS memory pool inside it, then the near-pointer
 * switch. The access tests write through one function and read through another, so byte order and
 * bounds are checked from both sides. The pool tests count in 16-byte paragraphs: an allocation
 * returns a segment and hands back a selector, and the selector is what free and resize take.
 * Failures return -1 and leave their code in dpmi_last_error(), which is read right after the
 * failing call.
 */
#include <gtest/gtest.h>

#include "platform/memory.h"

namespace {

using namespace emu;

TEST(Memory, PeeksAndPokesAreLittleEndian) {
  pokel(0x12340, 0xDEADBEEF);
  EXPECT_EQ(peekb(0x12340), 0xEF);
  // Bytes lie as EF BE AD DE from 0x12340, so the word two bytes up is the high half.
  EXPECT_EQ(peekw(0x12342), 0xDEAD);
  EXPECT_EQ(peekl(0x12340), 0xDEADBEEFu);
  // This word fills 0xFFFFE and 0xFFFFF, so it must pass a bounds check that refuses a word at
  // 0xFFFFF.
  pokew(0xFFFFE, 0x1234);          // the last word of the megabyte
  EXPECT_EQ(peekw(0xFFFFE), 0x1234);
  EXPECT_EQ(conv_base()[0xFFFFF], 0x12);
}

TEST(Memory, CopiesInAndOut) {
  const char text[] = "PKT DRVR";
  dosmemput(text, sizeof text, linear(0x3000, 3));
  char back[sizeof text] = {};
  dosmemget(linear(0x3000, 3), sizeof back, back);
  EXPECT_STREQ(back, "PKT DRVR");
  // Four zeros cover "PKT " at offsets 3 to 6; the 'D' at offset 7 shows that the fill stops
  // there.
  dosmemset(linear(0x3000, 3), 0, 4);
  EXPECT_EQ(peekb(linear(0x3000, 3)), 0);
  EXPECT_EQ(peekb(linear(0x3000, 7)), 'D');
}

// The operations are lambdas without captures, since only those convert to a plain function
// pointer.
struct bad_access { const char* name; void (*op)(); };
const bad_access bad_accesses[] = {
    {"byte past the end", [] { peekb(0x100000); }},
    {"word straddling the end", [] { peekw(0xFFFFF); }},
    {"dword write straddling", [] { pokel(0xFFFFD, 1); }},
    {"copy past the end", [] { char b[32]; dosmemget(0xFFFF0, sizeof b, b); }},
    {"huge length", [] { dosmemset(0x10, 0, size_t(-1)); }},
};

TEST(Memory, AccessOutsideTheMegabyteIsFatal) {
  for (const auto& c : bad_accesses) {
    SCOPED_TRACE(c.name);
    // Each operation runs in a child process, because the fatal exit would otherwise end the test
    // program. The huge length matters because 0x10 + size_t(-1) wraps to 0xF, which a check on
    // the sum alone would accept.
    EXPECT_EXIT(c.op(), ::testing::ExitedWithCode(255), "emu: fatal: .*outside the first megabyte");
  }
}

TEST(DosMemory, AllocateBelow640KiBAndFree) {
  int sel1 = 0, sel2 = 0;
  int seg1 = dpmi_allocate_dos_memory(3987, &sel1);
  int seg2 = dpmi_allocate_dos_memory(16, &sel2);
  ASSERT_GT(seg1, 0);
  ASSERT_GT(seg2, 0);
  EXPECT_NE(sel1, sel2);
  // Segment plus paragraphs gives the end of the block; times 16 makes it a linear address to
  // compare with dos_mem_top.
  EXPECT_LE(uint32_t(seg1 + 3987) * 16, dos_mem_top);
  // The blocks do not overlap.
  EXPECT_TRUE(seg2 >= seg1 + 3987 || seg2 + 16 <= seg1);
  EXPECT_EQ(dpmi_free_dos_memory(sel1), 0);
  EXPECT_EQ(dpmi_free_dos_memory(sel2), 0);
}

TEST(DosMemory, TooLargeGivesInsufficientMemoryAndTheLargestBlock) {
  int sel = 0, largest = 0;
  // 0xFFFF paragraphs are nearly a megabyte, more than the space below 640 KiB can ever hold.
  EXPECT_EQ(dpmi_allocate_dos_memory(0xFFFF, &sel, &largest), -1);
  EXPECT_EQ(dpmi_last_error(), 0x8008);
  ASSERT_GT(largest, 0);
  ASSERT_LT(largest, 0xFFFF);
  // Exactly the reported size fits, one paragraph more does not.
  int seg = dpmi_allocate_dos_memory(largest, &sel);
  ASSERT_GT(seg, 0);
  int sel2 = 0, left = -1;
  EXPECT_EQ(dpmi_allocate_dos_memory(largest, &sel2, &left), -1);
  EXPECT_EQ(dpmi_last_error(), 0x8008);
}

TEST(DosMemory, FreedSpaceIsReused) {
  int a = 0, b = 0, c = 0;
  int seg_a = dpmi_allocate_dos_memory(100, &a);
  dpmi_allocate_dos_memory(100, &b);
  ASSERT_EQ(dpmi_free_dos_memory(a), 0);
  // The second block is still held, so the freed hole below it must be found again, not just space
  // at the end.
  EXPECT_EQ(dpmi_allocate_dos_memory(100, &c), seg_a);
}

TEST(DosMemory, FreeErrors) {
  int sel = 0;
  ASSERT_GT(dpmi_allocate_dos_memory(10, &sel), 0);
  struct { const char* name; int selector; } bad[] = {
      {"never allocated", sel + 8}, {"not a selector", sel + 1}, {"zero", 0}, {"negative", -8}};
  // Selectors of neighbouring descriptors lie 8 apart, so sel + 8 names another descriptor while
  // sel + 1 changes only the low bits of this one.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dpmi_free_dos_memory(c.selector), -1);
    EXPECT_EQ(dpmi_last_error(), 0x8022);
  }
  EXPECT_EQ(dpmi_free_dos_memory(sel), 0);
  EXPECT_EQ(dpmi_free_dos_memory(sel), -1);        // twice
  EXPECT_EQ(dpmi_last_error(), 0x8022);
}

TEST(DosMemory, InjectedFreeFailures) {
  int sel = 0;
  ASSERT_GT(dpmi_allocate_dos_memory(10, &sel), 0);
  // The count is used up by failing calls: two frees report 0x8023, the third goes through.
  dpmi_inject_free_failure(2, 0x8023);
  EXPECT_EQ(dpmi_free_dos_memory(sel), -1);
  EXPECT_EQ(dpmi_last_error(), 0x8023);
  EXPECT_EQ(dpmi_free_dos_memory(sel), -1);
  EXPECT_EQ(dpmi_free_dos_memory(sel), 0);         // the block was kept
}

TEST(DosMemory, ResizeInPlace) {
  int a = 0, b = 0, max = 0;
  int seg_a = dpmi_allocate_dos_memory(100, &a);
  int seg_b = dpmi_allocate_dos_memory(100, &b);
  // The second block must sit directly above the first, or growing to 101 paragraphs could
  // succeed. Shrinking to 50 opens a gap that growing back to 100 fills exactly, so 100 is the
  // reported maximum.
  ASSERT_EQ(seg_b, seg_a + 100);
  EXPECT_EQ(dpmi_resize_dos_memory(a, 50), 0);
  EXPECT_EQ(dpmi_resize_dos_memory(a, 100), 0);
  EXPECT_EQ(dpmi_resize_dos_memory(a, 101, &max), -1);
  EXPECT_EQ(dpmi_last_error(), 0x8008);
  EXPECT_EQ(max, 100);
  EXPECT_EQ(dpmi_resize_dos_memory(a + 8 * 7, 10), -1);
  EXPECT_EQ(dpmi_last_error(), 0x8022);
}

TEST(DosMemory, ResidentAreaLiesBelowThePool) {
  uint16_t r1 = reserve_resident(64);
  uint16_t r2 = reserve_resident(32);
  EXPECT_EQ(r2, r1 + 64);
  EXPECT_GE(linear(r1, 0), 0x500u);     // above the BIOS data area
  int sel = 0;
  int seg = dpmi_allocate_dos_memory(1, &sel);
  // The second reservation's last paragraph is r2 + 31, so the pool may start right after it.
  EXPECT_GT(seg, r2 + 32 - 1);
}

}  // namespace

TEST(NearPointers, EnableStaysOnAndAnInjectedRefusalReportsItsCode) {
  EXPECT_FALSE(nearptr_enabled());
  dpmi_inject_nearptr_failure(0x8025);
  EXPECT_EQ(nearptr_enable(), 0);
  EXPECT_EQ(dpmi_last_error(), 0x8025);
  EXPECT_FALSE(nearptr_enabled());
  EXPECT_EQ(nearptr_enable(), 1);                 // the refusal was for one call
  EXPECT_TRUE(nearptr_enabled());
}
