// The checking heap allocator: each scenario is a short sequence of calls and
// the exact text the checker writes. "{N}" in an expected text stands for
// block N's address as the checker prints it ("%08lX"), "{N+k}"/"{N-k}" for
// an address k bytes after or before it.
#include "core/fortify.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace kiwa;

namespace {

// Tests that look at the text clear this first, since it is shared by all tests in the process.
std::vector<std::string> calls;   // every text handed to the output, in order

void capture(const char* text) { calls.emplace_back(text); }

// Joins the pieces so that the scenarios do not depend on how the checker splits a report into
// output calls.
std::string captured() {
  std::string all;
  for (const auto& c : calls) all += c;
  return all;
}

// Holds the block addresses a scenario wants in its expected text. A pointer stays here after its
// block is released, because reports about released blocks print that address too.
struct scene {
  char* p[4] = {};
};

// Turns the address marks of a pattern into printed addresses. For "{0-36}" the index is 0 and
// strtol reads -36, so the result is the address of block 0 less 36. The index is a single digit
// from 0 to 3, the size of the scene.
std::string expand(const char* pattern, const scene& s) {
  std::string out;
  for (const char* c = pattern; *c; ++c) {
    if (*c != '{') {
      out += *c;
      continue;
    }
    int index = c[1] - '0';
    long offset = 0;
    // Lands on the sign or on the closing brace. In both cases c ends on the brace, and the loop's
    // own increment steps over it.
    c += 2;
    if (*c == '+' || *c == '-') {
      char* end;
      offset = std::strtol(c, &end, 10);
      c = end;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08lX",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(s.p[index]) + offset));
    out += buf;
  }
  return out;
}

char* mem(size_t n, unsigned line) { return static_cast<char*>(fortify_malloc(n, "a.c", line)); }
void release(void* p, const char* file, unsigned line) { fortify_free(p, file, line); }

// The lambdas below capture nothing, so they convert to a plain function pointer. The expected
// text stays a pattern until run has filled the scene, as addresses are not known earlier.
struct scenario {
  const char* name;
  void (*run)(scene&);
  const char* expect;
};

// The numbers in these texts follow from the block layout: a header and a guard area take the 80
// bytes before the user's bytes, and 32 guard bytes follow them, which makes 112 bytes of overhead
// a block. Guards hold a3 before and a5 after, new memory holds a7 and released memory a9.
const scenario scenarios[] = {
  {"overwrite_past_end_reported_at_next_allocation_then_repaired",
   [](scene& s) {
     s.p[0] = mem(10, 1);
     // Index 10 is the first guard byte after a 10-byte block. 'X' is 58 in hex, so the first row
     // reads 58a5a5a5, and the intact second half of the 32 bytes is only counted as skipped.
     s.p[0][10] = 'X';
     // A damaged guard does not stop the allocation; it is reported and refilled, which is why the
     // check after it finds nothing.
     EXPECT_NE(fortify_malloc(4, "b.c", 2), nullptr);
     EXPECT_EQ(fortify_check_all("c.c", 3), 0);
   },
   "\nFortify: Overwrite detected after block ({0},10,a.c.1) at b.c.2\n"
   "         Memory integrity was last verified at a.c.1\n"
   "   Address   Offset Data (a5)"
   "\n{0+10}        0 58a5a5a5 a5a5a5a5 a5a5a5a5 a5a5a5a5    \"X...............\""
   "\n                        ...16 bytes skipped..."
   "\n"},

  {"overwrite_reported_at_release_of_another_block",
   [](scene& s) {
     s.p[0] = mem(10, 1);
     // This allocation also checks the first block, so the report gives a.c.2, not a.c.1, as the
     // last place where memory was intact.
     s.p[1] = mem(20, 2);
     s.p[0][10] = 'X';
     release(s.p[1], "b.c", 3);
     EXPECT_EQ(fortify_get_current(), 10u);
   },
   "\nFortify: Overwrite detected after block ({0},10,a.c.1) at b.c.3\n"
   "         Memory integrity was last verified at a.c.2\n"
   "   Address   Offset Data (a5)"
   "\n{0+10}        0 58a5a5a5 a5a5a5a5 a5a5a5a5 a5a5a5a5    \"X...............\""
   "\n                        ...16 bytes skipped..."
   "\n"},

  {"underwrite_reported_repaired_and_block_released",
   [](scene& s) {
     s.p[0] = mem(8, 1);
     // The last of the 36 guard bytes before the block. The dump begins at the start of that area,
     // so its rows lie at -36, -20 and -4, and the zero shows at the end of the third.
     s.p[0][-1] = 0;
     release(s.p[0], "a.c", 2);
     EXPECT_EQ(fortify_get_current(), 0u);
   },
   "\nFortify: Underwrite detected before block ({0},8,a.c.1) at a.c.2\n"
   "         Memory integrity was last verified at a.c.1\n"
   "   Address   Offset Data (a3)"
   "\n{0-36}        0 a3a3a3a3 a3a3a3a3 a3a3a3a3 a3a3a3a3    \"................\""
   "\n{0-20}       16 a3a3a3a3 a3a3a3a3 a3a3a3a3 a3a3a3a3    \"................\""
   "\n{0-4}       32 a3a3a300                               \"....\""
   "\n"},

  {"damaged_header_reported_and_block_kept_out_of_use",
   [](scene& s) {
     s.p[0] = mem(8, 1);
     // The header starts 80 bytes before the user's pointer. One flipped bit breaks its checksum,
     // and unlike guard bytes a header is not repaired, so each later call meets the damage again.
     s.p[0][-80 + 8] ^= 1;   // the line field
     EXPECT_EQ(fortify_check_all("c.c", 5), 1);
     // The release is refused, so the 8 bytes stay counted, and the next allocation fails as well.
     // Each of these two calls reports twice, which with the check before them makes five reports.
     release(s.p[0], "d.c", 6);
     EXPECT_EQ(fortify_get_current(), 8u);
     EXPECT_EQ(fortify_malloc(4, "e.c", 7), nullptr);
   },
   "\nFortify: Invalid pointer ({0}) or corrupted header detected at c.c.5\n"
   "         Memory integrity was last verified at a.c.1\n"
   "\nFortify: Invalid pointer ({0}) or corrupted header detected at d.c.6\n"
   "         Memory integrity was last verified at a.c.1\n"
   "\nFortify: Invalid pointer ({0}) or corrupted header detected at d.c.6\n"
   "         Memory integrity was last verified at a.c.1\n"
   "\nFortify: Invalid pointer ({0}) or corrupted header detected at e.c.7\n"
   "         Memory integrity was last verified at a.c.1\n"
   "\nFortify: Invalid pointer ({0}) or corrupted header detected at e.c.7\n"
   "         Memory integrity was last verified at a.c.1\n"},

  {"double_free_in_scope_names_first_release",
   [](scene& s) {
     // Released blocks are kept for later checks only inside a scope. That is how the second
     // release can name the first; without the scope, as in the next scenario, it is only a
     // possible double release.
     fortify_enter_scope();
     s.p[0] = mem(16, 1);
     release(s.p[0], "a.c", 2);
     release(s.p[0], "b.c", 3);
   },
   "\nFortify: \"free()\" twice of ({0},16,a.c.1) detected at b.c.3\n"
   "         Memory block was deallocated by \"free()\" at a.c.2\n"},

  {"double_free_outside_scope_is_a_possible_one",
   [](scene& s) {
     s.p[0] = mem(16, 1);
     release(s.p[0], "a.c", 2);
     release(s.p[0], "b.c", 3);
   },
   "\nFortify: Possible \"free()\" twice of ({0}) was detected at b.c.3\n"},

  {"write_after_free_reported_then_refilled",
   [](scene& s) {
     fortify_enter_scope();
     s.p[0] = mem(16, 1);
     release(s.p[0], "a.c", 2);
     // The block is kept by the checker at this point, so the write lands in memory it still
     // holds. The scope entered above is needed for that.
     s.p[0][3] = 'Z';
     // The first check counts the damaged block and refills it with a9, so the second one counts
     // none.
     EXPECT_EQ(fortify_check_all("c.c", 4), 1);
     EXPECT_EQ(fortify_check_all("c.c", 5), 0);
   },
   "\nFortify: Write to deallocated block ({0},16,a.c.1) detected at c.c.4\n"
   "         Memory block was deallocated by \"free()\" at a.c.2\n"
   "   Address   Offset Data (a9)"
   "\n{0}        0 a9a9a95a a9a9a9a9 a9a9a9a9 a9a9a9a9    \"...Z............\""
   "\n"},

  {"overwrite_after_released_block",
   [](scene& s) {
     fortify_enter_scope();
     s.p[0] = mem(4, 1);
     release(s.p[0], "a.c", 2);
     // The guard after a block is still watched once the block is released, and its damage is
     // reported apart from damage to the block's own bytes.
     s.p[0][4] = 'Q';
     EXPECT_EQ(fortify_check_all("c.c", 3), 1);
   },
   "\nFortify: Overwrite detected after deallocated block ({0},4,a.c.1) at c.c.3\n"
   "         Memory block was deallocated by \"free()\" at a.c.2\n"
   "   Address   Offset Data (a5)"
   "\n{0+4}        0 51a5a5a5 a5a5a5a5 a5a5a5a5 a5a5a5a5    \"Q...............\""
   "\n                        ...16 bytes skipped..."
   "\n"},

  {"damage_in_both_lists_counts_two",
   [](scene& s) {
     fortify_enter_scope();
     s.p[0] = mem(4, 1);
     s.p[1] = mem(4, 2);
     release(s.p[0], "a.c", 3);
     // One fault is in a released block and one before a live block, so the count of 2 shows that
     // both lists are walked.
     s.p[0][0] = 0;
     s.p[1][-1] = 0;
     // Without an output the faults are still counted and repaired, and the expected text is
     // empty. The fixture sets the output again for the next scenario.
     fortify_set_output(nullptr);
     EXPECT_EQ(fortify_check_all("c.c", 4), 2);
     EXPECT_EQ(fortify_check_all("c.c", 5), 0);
   },
   ""},

  {"fail_rate_100_fails_every_allocation",
   [](scene&) {
     fortify_set_fail_rate(100);
     EXPECT_EQ(fortify_malloc(5, "a.c", 1), nullptr);
     EXPECT_EQ(fortify_calloc(2, 3, "a.c", 2), nullptr);
     // The reported size includes the terminating zero, so a one-character string asks for 2
     // bytes.
     EXPECT_EQ(fortify_strdup("x", "a.c", 3), nullptr);
     EXPECT_EQ(fortify_realloc(nullptr, 7, "a.c", 4), nullptr);
   },
   "\nFortify: A \"malloc()\" of 5 bytes failed at a.c.1\n"
   "\nFortify: A \"calloc()\" of 6 bytes failed at a.c.2\n"
   "\nFortify: A \"strdup()\" of 2 bytes failed at a.c.3\n"
   "\nFortify: A \"realloc()\" of 7 bytes failed at a.c.4\n"},

  {"fail_rate_0_fails_none",
   [](scene&) {
     // The call returns the rate that was set before, so this also requires the test to start with
     // a rate of 0.
     EXPECT_EQ(fortify_set_fail_rate(0), 0);
     for (unsigned i = 0; i < 200; ++i) {
       void* p = mem(3, i);
       ASSERT_NE(p, nullptr);
       release(p, "a.c", i);
     }
   },
   ""},

  {"malloc_of_zero_bytes_fails",
   [](scene&) { EXPECT_EQ(mem(0, 1), nullptr); },
   "\nFortify: A \"malloc()\" of 0 bytes attempted at a.c.1\n"
   "\nFortify: A \"malloc()\" of 0 bytes failed at a.c.1\n"},

  {"calloc_product_beyond_32_bits_fails",
   [](scene&) {
     // The product has to be formed in more than 32 bits: cut to 32, the first would be 65536 and
     // the second 0, and the first would look like a fair request.
     EXPECT_EQ(fortify_calloc(0x10000, 0x10001, "a.c", 1), nullptr);
     EXPECT_EQ(fortify_calloc(0x10000, 0x10000, "a.c", 2), nullptr);
     EXPECT_EQ(fortify_get_current(), 0u);
   },
   "\nFortify: A \"calloc()\" of 4295032832 bytes has overflowed size_t at a.c.1\n"
   "\nFortify: A \"calloc()\" of 4294967296 bytes has overflowed size_t at a.c.2\n"},

  {"size_plus_overhead_beyond_32_bits_fails",
   [](scene&) { EXPECT_EQ(mem(0xFFFFFFF0u, 1), nullptr); },
   "\nFortify: A \"malloc()\" of 4294967280 bytes has overflowed size_t at a.c.1\n"},

  {"realloc_shrink_copies_only_the_new_size",
   [](scene& s) {
     s.p[0] = mem(8, 1);
     std::memcpy(s.p[0], "ABCDEFGH", 8);
     s.p[1] = static_cast<char*>(fortify_realloc(s.p[0], 4, "a.c", 2));
     ASSERT_NE(s.p[1], nullptr);
     EXPECT_EQ(std::memcmp(s.p[1], "ABCD", 4), 0);
     // The byte after the new 4-byte block must be guard. Copying the old 8 bytes would have put
     // 'E' here.
     EXPECT_EQ(uint8_t(s.p[1][4]), FORTIFY_AFTER_VALUE);
     EXPECT_EQ(fortify_get_current(), 4u);
     EXPECT_EQ(fortify_check_all("c.c", 3), 0);
   },
   ""},

  {"realloc_grow_keeps_contents_and_fills_the_rest",
   [](scene& s) {
     s.p[0] = mem(4, 1);
     std::memcpy(s.p[0], "ABCD", 4);
     s.p[1] = static_cast<char*>(fortify_realloc(s.p[0], 8, "a.c", 2));
     ASSERT_NE(s.p[1], nullptr);
     // The four added bytes hold the fill value of new memory, not zeros.
     EXPECT_EQ(std::memcmp(s.p[1], "ABCD\xA7\xA7\xA7\xA7", 8), 0);
     EXPECT_EQ(fortify_get_current(), 8u);
     EXPECT_EQ(fortify_check_all("c.c", 3), 0);
   },
   ""},

  {"realloc_of_unknown_pointer_fails",
   [](scene& s) {
     static char outside[128];
     // The report prints the address where the header would start, 100 - 80 = 20, and not the
     // pointer that was passed. The buffer is large enough for a header to be read there.
     s.p[0] = outside + 20;   // where its header would be
     EXPECT_EQ(fortify_realloc(outside + 100, 8, "a.c", 1), nullptr);
   },
   "\nFortify: Invalid pointer ({0}) passed to realloc at a.c.1\n"},

  {"realloc_of_released_block_fails",
   [](scene& s) {
     fortify_enter_scope();
     s.p[0] = mem(8, 1);
     release(s.p[0], "a.c", 2);
     EXPECT_EQ(fortify_realloc(s.p[0], 16, "b.c", 3), nullptr);
   },
   "\nFortify: Deallocated memory block passed to \"realloc()\" at b.c.3\n"
   "         Memory block ({0},8,a.c.1) was deallocated by \"free()\" at a.c.2\n"},

  {"leaving_scope_lists_its_two_leaks",
   [](scene& s) {
     // Made before the scope is entered, so it is missing from the leak list but is part of the 35
     // bytes still allocated at the end.
     s.p[2] = mem(5, 0);   // allocated outside the scope: not a leak of it
     EXPECT_EQ(fortify_enter_scope(), 1);
     s.p[0] = mem(10, 1);
     s.p[1] = mem(20, 2);
     // Entering returns the new depth and leaving returns the depth left, here 1 and then 0. Leaks
     // are listed newest first, and 224 is twice the overhead of 112.
     EXPECT_EQ(fortify_leave_scope("s.c", 9), 0);
     EXPECT_EQ(fortify_get_current(), 35u);   // leaks stay allocated
   },
   "\nFortify: Memory leak detected leaving scope at s.c.9\n"
   " Address     Size Allocator\n"
   "{1}       20 a.c.2  \n"
   "{0}       10 a.c.1  \n"
   "   total       30 bytes in 2 blocks with 224 bytes overhead\n"},

  {"kept_bytes_capped_at_one_mebibyte",
   [](scene& s) {
     fortify_enter_scope();
     for (auto& p : s.p) p = mem(300000, 1);
     // Four blocks make 1200000 bytes, more than 1048576, so the last release pushes out the
     // oldest kept block. The 900000 bytes of the other three fit.
     for (auto& p : s.p) release(p, "a.c", 2);
     EXPECT_EQ(fortify_check_pointer(s.p[0], "c.c", 3), 0);   // given back
     EXPECT_EQ(fortify_check_pointer(s.p[1], "c.c", 4), 0);   // still kept
   },
   "\nFortify: Invalid pointer ({0}) detected at c.c.3\n"
   "\nFortify: Deallocated pointer ({1}) detected at c.c.4\n"
   "         Memory block was deallocated by \"free()\" at a.c.2\n"},

  {"leaving_scope_gives_back_its_kept_blocks",
   [](scene& s) {
     fortify_enter_scope();
     s.p[0] = mem(8, 1);
     release(s.p[0], "a.c", 2);
     fortify_leave_scope("s.c", 3);
     // The address is now unknown to the checker, so the report says invalid, where a block still
     // kept would be called deallocated.
     EXPECT_EQ(fortify_check_pointer(s.p[0], "c.c", 4), 0);
   },
   "\nFortify: Invalid pointer ({0}) detected at c.c.4\n"},

  {"limit_fails_what_would_exceed_it",
   [](scene&) {
     fortify_set_limit(100);
     EXPECT_NE(mem(60, 1), nullptr);
     // 60 + 41 is 101 and goes over the limit, while 60 + 40 is exactly 100 and is allowed. The
     // refused request is not counted, nor is overhead.
     EXPECT_EQ(mem(41, 2), nullptr);
     EXPECT_NE(mem(40, 3), nullptr);
   },
   "\nFortify: A \"malloc()\" of 41 bytes \"false failed\" at a.c.2\n"},

  {"limit_test_does_not_wrap_around",
   [](scene&) {
     fortify_set_limit(1000);
     EXPECT_NE(mem(100, 1), nullptr);
     // With 112 bytes of overhead this is 4294967280 and still fits 32 bits, so the limit and not
     // the overflow check has to refuse it. Adding the 100 bytes in use as well would wrap to 84,
     // which is below the limit.
     EXPECT_EQ(mem(0xFFFFFF80u, 2), nullptr);
   },
   "\nFortify: A \"malloc()\" of 4294967168 bytes \"false failed\" at a.c.2\n"},

  {"leaving_inner_scope_gives_back_blocks_of_the_outer_one_released_inside",
   [](scene& s) {
     fortify_enter_scope();
     s.p[0] = mem(8, 1);
     EXPECT_EQ(fortify_enter_scope(), 2);
     // A kept block belongs to the scope in which it was released, not the one in which it was
     // allocated, so leaving depth 2 gives it back.
     release(s.p[0], "a.c", 2);
     EXPECT_EQ(fortify_leave_scope("s.c", 3), 1);
     EXPECT_EQ(fortify_check_pointer(s.p[0], "c.c", 4), 0);
   },
   "\nFortify: Invalid pointer ({0}) detected at c.c.4\n"},

  {"free_of_null_is_reported",
   [](scene&) { release(nullptr, "a.c", 1); },
   "\nFortify: freeing of NULL ptr at a.c.1\n"},

  {"statistics",
   [](scene& s) {
     s.p[0] = mem(10, 1);
     s.p[1] = mem(20, 2);
     // The release lowers only the current figures. The maximum stays at 30 bytes in 2 blocks, and
     // the average is 30 / 2. With no allocations, as in the next scenario, the average line is
     // left out.
     release(s.p[1], "a.c", 3);
     fortify_output_statistics("s.c", 4);
   },
   "\nFortify: Statistics at s.c.4\n"
   "         Memory currently allocated: 10 bytes in 1 blocks\n"
   "         Maximum memory allocated at one time: 30 bytes in 2 blocks\n"
   "         There have been 2 allocations and 1 deallocations\n"
   "         There was a total of 30 bytes allocated\n"
   "         The average allocation was 15 bytes\n"},

  {"statistics_without_allocations",
   [](scene&) { fortify_output_statistics("s.c", 1); },
   "\nFortify: Statistics at s.c.1\n"
   "         Memory currently allocated: 0 bytes in 0 blocks\n"
   "         Maximum memory allocated at one time: 0 bytes in 0 blocks\n"
   "         There have been 0 allocations and 0 deallocations\n"
   "         There was a total of 0 bytes allocated\n"},

  {"memory_list_with_label",
   [](scene& s) {
     s.p[0] = mem(10, 1);
     s.p[1] = mem(20, 2);
     // The label is printed after the allocation place, and a block without one keeps the two
     // spaces there.
     fortify_set_label(s.p[1], "rx", "a.c", 3);
     fortify_list_all("l.c", 4);
   },
   "\n\nFortify: Memory List at l.c.4\n"
   " Address     Size Allocator\n"
   "{1}       20 a.c.2  rx\n"
   "{0}       10 a.c.1  \n"
   "   total       30 bytes in 2 blocks and 224 bytes overhead\n"},

  {"memory_list_empty_prints_nothing",
   [](scene&) { fortify_list_all("l.c", 1); },
   ""},

  {"label_names_the_block_in_reports",
   [](scene& s) {
     s.p[0] = mem(2, 1);
     // Setting a label does not count as a check of memory: the report still gives a.c.1 as the
     // last verified place.
     fortify_set_label(s.p[0], "arp", "a.c", 2);
     s.p[0][2] = 0;
     fortify_check_all("c.c", 3);
   },
   "\nFortify: Overwrite detected after block ({0},2,a.c.1,arp) at c.c.3\n"
   "         Memory integrity was last verified at a.c.1\n"
   "   Address   Offset Data (a5)"
   "\n{0+2}        0 00a5a5a5 a5a5a5a5 a5a5a5a5 a5a5a5a5    \"................\""
   "\n                        ...16 bytes skipped..."
   "\n"},

  {"hex_dump_of_live_blocks",
   [](scene& s) {
     s.p[0] = fortify_strdup("hello", "a.c", 1);
     fortify_dump_all("d.c", 2);
   },
   "\nFortify: Hex Dump of ({0},6,a.c.1) at d.c.2\n"
   "   Address   Offset Data"
   "\n{0}        0 68656c6c 6f00                          \"hello.\""
   "\n"},

  {"check_pointer_of_live_and_unknown",
   [](scene& s) {
     s.p[0] = mem(4, 1);
     EXPECT_EQ(fortify_check_pointer(s.p[0], "c.c", 2), 1);
     // One byte into a live block is not a known pointer; only the exact start of a block is
     // accepted.
     s.p[1] = s.p[0] + 1;
     EXPECT_EQ(fortify_check_pointer(s.p[1], "c.c", 3), 0);
   },
   "\nFortify: Invalid pointer ({1}) detected at c.c.3\n"},

  {"disabled_checker_hands_over_to_the_c_library",
   [](scene& s) {
     // Covers blocks made while the checker was on and handled after it is off: one released, one
     // reallocated and one already kept.
     s.p[0] = mem(8, 1);                  // checked, outlives the switch
     s.p[3] = mem(4, 2);
     std::memcpy(s.p[3], "WXYZ", 4);
     fortify_enter_scope();
     s.p[1] = mem(8, 3);
     release(s.p[1], "a.c", 4);           // kept
     // Writes nothing itself: the first expected line comes from the pointer check after it, and
     // the single "disabled" line from the calls that follow.
     fortify_disable("x.c", 5);
     EXPECT_EQ(fortify_check_pointer(s.p[1], "c.c", 6), 0);   // given back
     EXPECT_EQ(fortify_check_all("c.c", 7), -1);
     s.p[2] = mem(0, 8);                  // the C library's, no report
     // The block was never given a header, so it goes back to the C library directly; a null from
     // malloc(0) is fine here too.
     std::free(s.p[2]);
     // The old block still has its header and guards, so its contents move into a plain block,
     // which std::free can then take.
     char* moved = static_cast<char*>(fortify_realloc(s.p[3], 16, "a.c", 9));
     ASSERT_NE(moved, nullptr);
     EXPECT_EQ(std::memcmp(moved, "WXYZ", 4), 0);
     moved[15] = 0;                       // a plain block now
     std::free(moved);
     // The block was allocated with a header, so its start is 80 bytes before this pointer, and
     // the release has to account for that even with the checker off.
     release(s.p[0], "a.c", 10);          // unlinked and given back
     fortify_output_statistics("s.c", 11);
     fortify_list_all("l.c", 12);
   },
   "\nFortify: Invalid pointer ({1}) detected at c.c.6\n"
   "Fortify: disabled\n"},
};

// Names the scenario in test listings.
void PrintTo(const scenario& sc, std::ostream* os) { *os << sc.name; }

// Resets only the captured text and the output. The heap, its counters, the limit and the scope
// depth are left alone, while scenarios such as statistics_without_allocations need them to start
// at zero.
class fortify_scenario : public ::testing::TestWithParam<scenario> {
 protected:
  void SetUp() override {
    calls.clear();
    fortify_set_output(capture);
  }
};

TEST_P(fortify_scenario, writes_exactly) {
  const scenario& sc = GetParam();
  scene s;
  // Must come before expand, which reads the addresses that the scenario stores in the scene.
  sc.run(s);
  EXPECT_EQ(captured(), expand(sc.expect, s));
}

// The scenario's name becomes part of the test's name, so it has to be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(fortify, fortify_scenario, ::testing::ValuesIn(scenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// A label of any length is cut to the description and output buffers.
TEST(fortify, long_label_is_cut_to_the_buffers) {
  calls.clear();
  fortify_set_output(capture);
  std::string label(6000, 'L');
  char* p = mem(4, 1);
  fortify_set_label(p, label.c_str(), "a.c", 2);
  p[4] = 0;
  fortify_check_all("c.c", 3);
  ASSERT_FALSE(calls.empty());
  char head[32];
  std::snprintf(head, sizeof head, "(%08lX,4,a.c.1,", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
  // The description is cut to 511 characters, so the label runs to the end and the closing
  // parenthesis is lost.
  std::string description = head + std::string(511 - std::strlen(head), 'L');
  EXPECT_EQ(calls[0], "\nFortify: Overwrite detected after block " + description + " at c.c.3\n");

  // Cleared so that the list's output starts at index 0; the block's own line is then the third of
  // four calls.
  calls.clear();
  fortify_list_all("l.c", 4);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].size(), FORTIFY_OUTPUT_SIZE - 1);
  // The 26 characters are 8 address digits and the 18 up to the first letter of the label, so this
  // expects an address that prints in 8 digits.
  EXPECT_EQ(calls[2].substr(0, 26), std::string(head + 1, 8) + "        4 a.c.1  L");
}

TEST(fortify, calloc_zeroes_and_strdup_copies) {
  fortify_set_output(capture);
  auto* z = static_cast<unsigned char*>(fortify_calloc(5, 7, "a.c", 1));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 35; ++i) EXPECT_EQ(z[i], 0);
  char* d = fortify_strdup("kiwa", "a.c", 2);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d, "kiwa");
  // 35 bytes from the 5 by 7 request and 5 for "kiwa" with its terminating zero.
  EXPECT_EQ(fortify_get_current(), 40u);
}

TEST(fortify, fail_rate_is_clamped) {
  // Each call returns the rate in force before it, so a clamped value shows up one call later: 150
  // comes back as 100 and -5 as 0.
  EXPECT_EQ(fortify_set_fail_rate(150), 0);
  EXPECT_EQ(fortify_set_fail_rate(-5), 100);
  EXPECT_EQ(fortify_set_fail_rate(0), 0);
}

TEST(fortify, header_seal_and_layout) {
  fortify_set_output(capture);
  char* p = mem(3, 1);
  auto* h = reinterpret_cast<const uint8_t*>(p) - FORTIFY_USER_OFFSET;
  uint32_t sum = 0;
  // Adds the header as 16-bit words, low byte first. The low 16 bits of the sum must equal the
  // fixed checksum value, so code that changes a header field has to seal the header again.
  for (unsigned i = 0; i < FORTIFY_HEADER_SIZE; i += 2) sum += uint32_t(h[i] | h[i + 1] << 8);
  EXPECT_EQ(sum & 0xFFFF, FORTIFY_CHECKSUM_VALUE);
  for (unsigned i = FORTIFY_HEADER_SIZE; i < FORTIFY_USER_OFFSET; ++i) EXPECT_EQ(h[i], 0xA3);
  for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(uint8_t(p[i]), 0xA7);
  for (unsigned i = 0; i < FORTIFY_AFTER_SIZE; ++i) EXPECT_EQ(uint8_t(p[3 + i]), 0xA5);
  uint32_t size;
  // Offset 24 is where the header keeps the user's size; the copy avoids reading raw bytes through
  // a pointer of another type.
  std::memcpy(&size, h + 24, 4);
  EXPECT_EQ(size, 3u);
}

TEST(fortify, silenced_checker_still_repairs) {
  // The call returns the output it replaces, so this also requires that the default output is in
  // place when the test starts.
  EXPECT_EQ(fortify_set_output(nullptr), &fortify_default_output);
  char* p = mem(4, 1);
  p[4] = 1;
  EXPECT_EQ(fortify_check_all("c.c", 2), 1);
  EXPECT_EQ(fortify_check_all("c.c", 3), 0);
}

}  // namespace

namespace {

// The macros stack code allocates with name the calling file and line.
TEST(fortify, macros_pass_the_callers_place) {
  calls.clear();
  fortify_set_output(capture);
  // Nothing may be inserted between here and the KIWA_FREE below: the expected texts count on the
  // allocation being on the next line and the release two lines after that.
  unsigned line = __LINE__ + 1;
  void* p = KIWA_MALLOC(0);
  EXPECT_EQ(p, nullptr);
  KIWA_FREE(p);
  char* t = KIWA_STRDUP("abc");
  char* c = static_cast<char*>(KIWA_CALLOC(2, 2));
  t = static_cast<char*>(KIWA_REALLOC(t, 8));
  ASSERT_NE(t, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(t, "abc");
  KIWA_FREE(t);
  KIWA_FREE(c);
  // The reported place is the source's base name without its extension, followed by the line.
  std::string at = "fortify_test." + std::to_string(line);
  std::string next = "fortify_test." + std::to_string(line + 2);
  EXPECT_EQ(captured(), "\nFortify: A \"malloc()\" of 0 bytes attempted at " + at + "\n"
                        "\nFortify: A \"malloc()\" of 0 bytes failed at " + at + "\n"
                        "\nFortify: freeing of NULL ptr at " + next + "\n");
  EXPECT_EQ(fortify_get_current(), 0u);
}

}  // namespace

#include "core/pcconfig.h"
#include "support/child_process.h"

#include <cstdlib>

namespace {

// The start-up takes the simulated failure rate from the environment.
struct fail_case {
  const char* name;
  const char* value;   // null: unset
  bool fails;
};

// Has no set-up of its own, so the test body clears the captured text and chooses the output.
class fortify_fail_env : public ::testing::TestWithParam<fail_case> {};

void PrintTo(const fail_case& c, std::ostream* os) { *os << c.name; }

TEST_P(fortify_fail_env, decides_every_allocation) {
  const fail_case& c = GetParam();
  // The variable has to be settled before fortify_setup reads it. It is removed for the null case,
  // since an earlier case may have left a value.
  if (c.value) setenv("FORTIFY_FAIL", c.value, 1);
  else unsetenv("FORTIFY_FAIL");
  calls.clear();
  fortify_set_output(capture);
  fortify_setup();
  for (unsigned i = 0; i < 50; ++i) {
    void* p = mem(8, i);
    EXPECT_EQ(p == nullptr, c.fails);
    if (p) release(p, "a.c", i);
  }
  // Line numbers count from 0, so the first failure is at a.c.0. When nothing should fail this is
  // empty, and the pointers checked in the loop decide alone.
  std::string first = c.fails ? "\nFortify: A \"malloc()\" of 8 bytes failed at a.c.0\n" : "";
  EXPECT_EQ(captured().substr(0, first.size()), first);
}

const fail_case fail_cases[] = {
  {"rate_100", "100", true},
  {"rate_0", "0", false},
  {"unset", nullptr, false},
  {"above_100_is_100", "250", true},
};

INSTANTIATE_TEST_SUITE_P(fortify, fortify_fail_env, ::testing::ValuesIn(fail_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// At exit the statistics and the leaks of the stack's scope go to standard
// output at debug level 2 and above, and nowhere below.
TEST(fortify, exit_report_on_standard_output_when_asked) {
  for (int level : {1, 2}) {
    // A child process runs the exit work, so the test's own heap and exit handlers stay untouched
    // and its standard output can be read as a whole.
    auto r = kiwa_test::run_child([level] {
      unsetenv("FORTIFY_FAIL");
      fortify_set_output(nullptr);   // as the socket debug log would have it, closed by now
      // Set before the start-up and the exit work, so both see the level under test.
      debug_level = level;
      fortify_setup();
      (void)KIWA_MALLOC(10);
      rundown_run();
    });
    EXPECT_EQ(r.exit_code, 0);
    if (level < 2) {
      EXPECT_EQ(r.out, "");
      continue;
    }
    // Searched for piece by piece, because the reports carry a line number of another source that
    // the test does not fix.
    EXPECT_NE(r.out.find("\nFortify: Statistics at misc."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("         Memory currently allocated: 10 bytes in 1 blocks\n"), std::string::npos);
    EXPECT_NE(r.out.find("\nFortify: Memory leak detected leaving scope at misc."), std::string::npos);
    // One block, so the overhead is 80 bytes before it and 32 after it.
    EXPECT_NE(r.out.find("   total       10 bytes in 1 blocks with 112 bytes overhead\n"), std::string::npos);
  }
}

}  // namespace
