/*
 * Checks the support layer: the exit list and its assertions, random numbers, text helpers, dates,
 * address checks, idle yielding, processor detection, start-up and the heap checker. A case that
 * ends the process or needs its own start state runs as a lambda in run_child, and the parent
 * compares the child's output, exit code or signal. Other cases set the emulated machine through
 * emu:: calls or a global, then read the result directly. In the exit list tests, functions
 * without arguments leave their trace in calls and counted, which the fixture resets before each
 * test.
 */
#include "core/misc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <utility>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "core/fortify.h"
#include "core/pcbreak.h"
#include "core/pcconfig.h"
#include "link/pcpkt.h"
#include "platform/cpu.h"
#include "platform/dos.h"
#include "platform/dpmi.h"
#include "platform/machine.h"
#include "platform/memory.h"
#include "platform/random.h"
#include "support/child_process.h"

using namespace kiwa;
using kiwa_test::run_child;

namespace {

std::vector<std::string> calls;

void exit_a() { calls.push_back("a"); }
void exit_b() { calls.push_back("b"); }
void exit_c() { calls.push_back("c"); }

int counted = 0;
int hits[exit_list_rows + 1];
template <int I> void counting() {
  ++counted;
  ++hits[I];
}
template <int... I> constexpr auto make_counting(std::integer_sequence<int, I...>) {
  return std::array<void (*)(), sizeof...(I)>{counting<I>...};
}
// One function more than the list has rows: the first exit_list_rows fill it and the last is the
// one that no longer fits.
const auto counting_fns = make_counting(std::make_integer_sequence<int, exit_list_rows + 1>{});

// These print instead of adding to calls because the tests that use them compare the text a child
// leaves in r.out.
void say_a() { printf("a;"); }
void say_b() { printf("b;"); }
// Fails while the exit list is already running, since calls holds far fewer than 12345 entries.
// The macro prints the expression as text, so the expected output further down has to repeat it
// exactly.
void asserting_exit() {
  printf("asserting;");
  STACK_ASSERT(calls.size() == 12345);
}

// Each test starts with no exit function called yet.
class ExitList : public ::testing::Test {
 protected:
  // Only the records are reset, not the exit list. Tests that register functions in this process
  // therefore finish with a run that empties the list, or their rows would leak into the next
  // test.
  void SetUp() override {
    calls.clear();
    counted = 0;
    std::fill(std::begin(hits), std::end(hits), 0);
  }
};

}  // namespace

TEST_F(ExitList, RunsLowestOrderFirstAndEachOnce) {
  rundown_add(exit_c, "exit_c", 305, "t", 1);
  rundown_add(exit_a, "exit_a", -2, "t", 2);
  // The return value is the number of rows in use after the call: 3 here, for the third function.
  EXPECT_EQ(rundown_add(exit_b, "exit_b", 10, "t", 3), 3);
  rundown_run();
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(num_ins, 0);
  // The first run emptied the list, so a second one calls nothing and the size stays at 3.
  rundown_run();
  EXPECT_EQ(calls.size(), 3u);
}

TEST_F(ExitList, SameFunctionTwiceKeepsOneRowWithTheLatestNameAndOrder) {
  rundown_add(exit_b, "exit_b", 10, "t", 1);
  rundown_add(exit_a, "first", 20, "t", 2);
  // Registering exit_a again moves it from order 20 to 5, ahead of exit_b at 10. The count stays 2
  // and row 0 now belongs to exit_a.
  EXPECT_EQ(rundown_add(exit_a, "second", 5, "t", 3), 2);
  EXPECT_EQ(exit_list[0].fn, exit_a);
  EXPECT_STREQ(exit_list[0].name, "second");
  EXPECT_EQ(exit_list[0].order, 5);
  rundown_run();
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
}

TEST_F(ExitList, RowsEmptiedByARunAreUsedAgain) {
  for (int round = 0; round < 3; ++round) {
    // The orders must differ within a round, because two functions with the same order stop the
    // process.
    for (int i = 0; i < exit_list_rows; ++i) rundown_add(counting_fns[i], "f", i, "t", 1);
    rundown_run();
  }
  EXPECT_EQ(counted, 3 * exit_list_rows);
}

TEST_F(ExitList, FunctionRegisteredDuringARunWaitsForTheNextRun) {
  static bool added;
  // The flag is static so that a lambda without captures, which converts to a plain function
  // pointer, can reach it. Clearing it here keeps the test valid when it is repeated in one
  // process.
  added = false;
  rundown_add(
      [] {
        calls.push_back("first");
        if (!added) {
          added = true;
          rundown_add(exit_b, "exit_b", 50, "t", 1);
        }
      },
      "first", 1, "t", 1);
  // exit_b goes in at order 50, behind the function now running at order 1, and still isn't called
  // until the second run.
  rundown_run();
  EXPECT_EQ(calls, (std::vector<std::string>{"first"}));
  rundown_run();
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "b"}));
}

TEST_F(ExitList, SameOrderForAnotherFunctionStopsWithTheClashMessage) {
  auto r = run_child([] {
    // Both ask for order 7 with different functions. The message names the module and line of the
    // second caller, pcarp and 42, and the process ends with code 255.
    rundown_add(say_a, "say_a", 7, "mod", 11);
    rundown_add(say_b, "say_b", 7, "pcarp", 42);
  });
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.out, "pcarp(42): rundown_add (\"say_b\",7): order already in exit_list[]\n");
}

TEST_F(ExitList, FullListFailsTheAssertion) {
  auto r = run_child([] {
    for (int i = 0; i < exit_list_rows; ++i) rundown_add(counting_fns[i], "f", i, "t", 1);
    rundown_dump();
    rundown_add(counting_fns[exit_list_rows], "one too many", 100, "t", 2);
  });
  EXPECT_EQ(r.signal, SIGABRT);
  // The dump of a full list ends in a warning instead of "okay". The assertion text is searched
  // for in two pieces, so the line number between them may change freely.
  EXPECT_NE(r.out.find("  possible overflow\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("misc ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("): Assertion `num_ins < DIM(exit_list)' failed.\n\n"), std::string::npos)
      << r.out;
}

TEST_F(ExitList, DumpListsRowsInOrder) {
  auto r = run_child([] {
    rundown_add(say_b, "say_b", 305, "t", 1);
    rundown_add(say_a, "say_a", -2, "t", 2);
    rundown_dump();
  });
  // Orders are padded to three characters, hence two spaces before -2 and one before 305. The
  // exact match also shows that dumping calls neither function.
  EXPECT_EQ(r.out, "rundown_dump():\n  order  -2: say_a\n  order 305: say_b\n  okay\n");
}

TEST_F(ExitList, TracesEachCallAboveDebugLevelTwo) {
  auto r = run_child([] {
    // Level 3 is the lowest level above two. The trace line comes out before the function's own
    // "a;", so it would still name a function that never returned.
    debug_level = 3;
    rundown_add(say_a, "say_a", 4, "t", 1);
    rundown_run();
  });
  EXPECT_EQ(r.out, "Calling rundown-func `say_a' at order 4\na;");
}

TEST(Assertion, PrintsTheTextRunsTheExitListOnceAndAborts) {
  // The lambda and __LINE__ must share one source line: the assertion prints the line it stands
  // on, and the expected text is built from line. Wrapping this statement would break the match.
  auto body = [] { rundown_add(say_a, "say_a", 1, "t", 1); rundown_add(asserting_exit, "asserting_exit", 2, "t", 2); rundown_add(say_b, "say_b", 3, "t", 3); STACK_ASSERT(1 + 1 == 3); }; const unsigned line = __LINE__;
  auto r = run_child(body);
  EXPECT_EQ(r.signal, SIGABRT);
  // The first assertion's exit list reaches the failing exit function, whose
  // own assertion finishes the list: every function ran exactly once.
  std::string first = "misc_test (" + std::to_string(line) + "): Assertion `1 + 1 == 3' failed.\n\n";
  ASSERT_EQ(r.out.rfind(first, 0), 0u) << r.out;
  // After the first message the order is a, the failing function, then b. The second assertion's
  // line number isn't known here, so the rest is checked by its beginning and its end.
  std::string rest = r.out.substr(first.size());
  EXPECT_EQ(rest.rfind("a;asserting;misc_test (", 0), 0u) << rest;
  std::string tail = "): Assertion `calls.size() == 12345' failed.\n\nb;";
  // Without this check a short output would make the unsigned subtraction below wrap to a huge
  // position.
  ASSERT_GE(rest.size(), tail.size());
  EXPECT_EQ(rest.substr(rest.size() - tail.size()), tail) << rest;
}

TEST(UnfinishedCode, NamesThePlaceOnStandardErrorAndExits255) {
  struct row { const char* function; const char* expected; };
  // With a null function name the "In `...' " part is dropped and the text starts at the module.
  const row rows[] = {
      {"pkt_foo", "In `pkt_foo' pcpkt (77):\a Help! Unfinished code.\n"},
      {nullptr, "pcpkt (77):\a Help! Unfinished code.\n"},
  };
  for (const row& c : rows) {
    auto r = run_child([&] { unfinished_code(c.function, "pcpkt", 77); });
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, c.expected);
  }
}

TEST(RandomRange, StaysWithinTheBoundsInEitherOrder) {
  EXPECT_EQ(random_range(5, 5), 5u);
  std::set<uint32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    // The bounds are given high first, and the range includes both ends: 3 to 9 is seven values,
    // which 2000 draws are practically certain to cover.
    uint32_t v = random_range(9, 3);
    ASSERT_GE(v, 3u);
    ASSERT_LE(v, 9u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 7u);   // every value of the range turns up
  for (int i = 0; i < 2000; ++i) ASSERT_NE(random_range(1, 0xFFFFFFFF), 0u);
}

TEST(RandomRange, ReachesNumbersAboveWhatRandGives) {
  // Initial sequence numbers are drawn from 1 to 0xFFFFFFFF: half of that
  // range lies above RAND_MAX.
  int high = 0;
  for (int i = 0; i < 200; ++i) high += random_range(1, 0xFFFFFFFF) > 0x7FFFFFFFu;
  // About 100 of the 200 draws should be high, with a standard deviation near 7, so both limits
  // lie some seven deviations away and chance failures are negligible.
  EXPECT_GT(high, 50);
  EXPECT_LT(high, 150);
}

TEST(RandomRange, FollowsTheEntropySeededGenerator) {
  emu::good_random_seed_for_tests(1234);
  std::vector<uint32_t> first;
  for (int i = 0; i < 8; ++i) first.push_back(random_range(1, 65535));
  emu::good_random_seed_for_tests(1234);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(random_range(1, 65535), first[size_t(i)]);
  // ...and not the C library's generator.
  srand(1);
  emu::good_random_seed_for_tests(99);
  uint32_t a = random_range(0, 0xFFFFFFFE);
  srand(1);
  emu::good_random_seed_for_tests(100);
  EXPECT_NE(random_range(0, 0xFFFFFFFE), a);
}

TEST(TextHelpers, ThousandsSeparators) {
  struct row { uint32_t n; const char* text; };
  // The rows sit on both sides of each place where a comma is added, and end with the largest
  // 32-bit number.
  const row rows[] = {
      {0, "0"},           {999, "999"},           {1000, "1,000"},
      {999999, "999,999"}, {1000000, "1,000,000"}, {999999999, "999,999,999"},
      {1000000000, "1,000,000,000"}, {4294967295u, "4,294,967,295"},
  };
  for (const row& c : rows) EXPECT_STREQ(thousands_text(c.n), c.text) << c.n;
}

TEST(TextHelpers, TwoHardwareAddressesInOneLine) {
  const uint8_t a[6] = {0x00, 0x1b, 0x21, 0x0a, 0xbc, 0xff};
  const uint8_t b[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  char line[64];
  // Both calls finish before snprintf reads either result, so each needs its own buffer; with a
  // shared one the line would show the same address twice.
  snprintf(line, sizeof line, "%s %s", mac_to_text(a), mac_to_text(b));
  EXPECT_STREQ(line, "00:1B:21:0A:BC:FF FF:FF:FF:FF:FF:FF");
}

TEST(TextHelpers, Ax25AddressHasASeventhByte) {
  const uint8_t a[7] = {0x96, 0x70, 0x9A, 0x9A, 0x9E, 0x40, 0x61};
  // A global sets how many bytes are printed. It goes back to 6 afterwards because other callers
  // in this process expect six-byte addresses.
  mac_text_bytes = 7;
  EXPECT_STREQ(mac_to_text(a), "96:70:9A:9A:9E:40:61");
  mac_text_bytes = 6;
  EXPECT_STREQ(mac_to_text(a), "96:70:9A:9A:9E:40");
}

TEST(TextHelpers, IdToName) {
  // A search ends at the count or at the first null name. Looking up 7 meets the null name in the
  // second row and never reaches "seven", so the answer is the fallback "?7".
  const id_name_row table[] = {{1, "one"}, {7, nullptr}, {7, "seven"}, {3, "three"}};
  struct row { int id; int count; const char* text; };
  const row rows[] = {
      {1, 4, "one"},
      {3, 4, "?3"},   // the null name ends the table
      {7, 4, "?7"},
      {1, 0, "?1"},
  };
  for (const row& c : rows) EXPECT_STREQ(id_to_name(c.id, table, c.count), c.text) << c.id;
  const id_name_row plain[] = {{2, "two"}, {3, "three"}};
  EXPECT_STREQ(id_to_name(3, plain, 2), "three");
  // Without a null name only the count ends the table: one row holds just 2, so 3 isn't found.
  EXPECT_STREQ(id_to_name(3, plain, 1), "?3");
}

TEST(TextHelpers, PlatformName) { EXPECT_STREQ(platform_name(), "djgpp"); }

TEST(Bits, LowestSetBitAndSwaps) {
  struct row { uint32_t x; int bit; };
  // Bits are numbered from 1, which leaves 0 free to mean that no bit is set. For 0x30, binary
  // 110000, the lowest set bit is the fifth.
  const row rows[] = {{0, 0}, {1, 1}, {2, 2}, {0x30, 5}, {0x80000000u, 32}, {0xFFFFFFFFu, 1}};
  for (const row& c : rows) EXPECT_EQ(lowest_set_bit(c.x), c.bit) << c.x;
  EXPECT_EQ(byte_swap32(0x11223344u), 0x44332211u);
  EXPECT_EQ(byte_swap32_b(0x11223344u), 0x44332211u);
  EXPECT_EQ(byte_swap16(0x1122), 0x2211);
  EXPECT_EQ(byte_swap16_b(0x1122), 0x2211);
}

TEST(DayNumber, CountsRealCalendarDays) {
  struct row { int y, m, d, day; };
  // Days are counted from 1 January 1970 as day 0. For 29 February 1972: two years of 365 give
  // 730, January adds 31 and 28 more days make 789.
  const row rows[] = {
      {1970, 1, 1, 0},     {1970, 1, 31, 30},   {1970, 2, 1, 31},    {1970, 3, 1, 59},
      {1970, 12, 31, 364}, {1971, 1, 1, 365},   {1972, 2, 29, 789},  {1972, 3, 1, 790},
      {2000, 3, 1, 11017}, {2023, 12, 31, 19722}, {2024, 1, 1, 19723}, {2024, 3, 1, 19783},
  };
  for (const row& c : rows) {
    emu::dos_set_date(c.y, c.m, c.d);
    EXPECT_EQ(day_number(), c.day) << c.y << "-" << c.m << "-" << c.d;
  }
}

TEST(DayNumber, GoesUpByOneAtEveryMonthAndYearEnd) {
  const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int year : {2023, 2024}) {
    for (int m = 1; m <= 12; ++m) {
      // The comparison adds one day to February. Division by 4 is enough as a leap year rule for
      // 2023 and 2024.
      int last = month_days[m - 1] + (m == 2 && year % 4 == 0);
      emu::dos_set_date(year, m, last);
      int end = day_number();
      if (m < 12) emu::dos_set_date(year, m + 1, 1);
      else emu::dos_set_date(year + 1, 1, 1);
      EXPECT_EQ(day_number(), end + 1) << year << "-" << m;
    }
  }
}

TEST(Memory, ValidAddresses) {
  static char buffer[64];
  struct row { uintptr_t p; size_t len; int valid; };
  // The first 4096 bytes are refused. 0xFFFFFF00 plus 0xFF is 0xFFFFFFFF and still fits in 32
  // bits, while 0x101 goes past it. A length of size_t(-1) from 0x10000 would end at 0xFFFF, below
  // its start.
  const row rows[] = {
      {0, 1, 0},
      {4095, 1, 0},
      {4096, 0, 1},
      {reinterpret_cast<uintptr_t>(buffer), sizeof buffer, 1},
      {0xFFFFFF00u, 0xFF, 1},
      {0xFFFFFF00u, 0x101, 0},   // wraps around
      {0x10000, size_t(-1), 0},
  };
  for (const row& c : rows)
    EXPECT_EQ(is_valid_address(reinterpret_cast<const void*>(c.p), c.len), c.valid) << c.p;
}

namespace {
// It must not be inlined: local has to lie in a frame of its own, deeper than the mark, and
// volatile keeps it in memory. The two answers come back as decimal digits, local in the tens and
// outer in the units, so 10 means only local counts as on the stack.
__attribute__((noinline)) int deeper_frame(const int* outer, uintptr_t* used) {
  volatile int local = 0;
  *used = stack_bytes_used();
  return addr_on_stack(const_cast<int*>(&local)) * 10 + addr_on_stack(outer);
}
}  // namespace

TEST(Memory, StackAddresses) {
  int here = 0;
  static int not_on_stack = 0;
  misc_init();   // notes the mark in a frame at this depth
  uintptr_t used = 0;
  // Only frames deeper than the mark lie between the stack position and it.
  EXPECT_EQ(deeper_frame(&here, &used), 10);
  EXPECT_GT(used, 0u);
  EXPECT_LT(used, 65536u);
  EXPECT_EQ(addr_on_stack(&not_on_stack), 0);
}

TEST(Keyboard, KeyWaitingIsReportedWithoutTakingIt) {
  EXPECT_EQ(key_or_break_pending(), 0);
  emu::key_push(0x1C0D);
  // Asked twice on purpose: the second 1 shows that the first call left the key in place.
  EXPECT_EQ(key_or_break_pending(), 1);
  EXPECT_EQ(key_or_break_pending(), 1);
}

TEST(Keyboard, CountedBreakIsPendingWithoutAKey) {
  EXPECT_EQ(key_or_break_pending(), 0);
  ctrl_break_count = 1;
  EXPECT_EQ(key_or_break_pending(), 1);
}

namespace {
int yield_calls = 0;
void unsupported_yield(emu::dpmi_regs& r, void*) {
  ++yield_calls;
  // AX holds 0x1680 on entry, so its low byte is already 0x80 and this store leaves AL as the
  // caller set it.
  if (r.x.ax == 0x1680) r.h.al = 0x80;   // AL unchanged: not supported
}
}  // namespace

TEST(IdleYield, StopsAskingAHostThatDoesNotSupportIt) {
  yield_calls = 0;
  emu::machine_init();
  // The handler is bound to a real-mode address and vector 0x2F is pointed at that address, so the
  // interrupt made by idle_yield ends up in unsupported_yield. Three yields but one handler call
  // show that the refusal is remembered.
  emu::rm_bind(0xF000, 0x1234, unsupported_yield, nullptr);
  emu::set_rm_vector(0x2F, 0xF000, 0x1234);
  idle_yield();
  idle_yield();
  idle_yield();
  EXPECT_EQ(yield_calls, 1);
}

TEST(Cpu, IdentifiesTheProcessorThroughCpuid) {
  cpu_detect();
  ASSERT_TRUE(emu::cpuid_supported());
  emu::cpuid_result l0 = emu::cpuid(0), l1 = emu::cpuid(1);
  EXPECT_EQ(cpuid_present, 1);
  // Type, model and stepping are four-bit fields of EAX from leaf 1. A value of 0x6A9 would give
  // type 6, model 10 and stepping 9.
  EXPECT_EQ(cpu_type, (l1.eax >> 8) & 0x0F);
  EXPECT_EQ(cpu_model, (l1.eax >> 4) & 0x0F);
  EXPECT_EQ(cpu_stepping, l1.eax & 0x0F);
  EXPECT_EQ(cpu_features, l1.edx);
  char vendor[13];
  // The twelve characters are spread over EBX, EDX and ECX in that order, not in register order;
  // the thirteenth byte ends the string.
  memcpy(vendor, &l0.ebx, 4);
  memcpy(vendor + 4, &l0.edx, 4);
  memcpy(vendor + 8, &l0.ecx, 4);
  vendor[12] = 0;
  EXPECT_STREQ(cpu_vendor, vendor);
  EXPECT_EQ(have_fpu, 1);
}

TEST(Cpu, OlderProcessors) {
  struct row { emu::cpu_profile profile; int type; int cpuid; };
  const row rows[] = {
      {{false, false, true, false, 3}, 3, 0},   // 80386: AC does not toggle
      {{false, false, true, false, 4}, 4, 0},   // 80486 without CPUID
      {{false, false, false, false, 4}, 4, 0},
  };
  for (const row& c : rows) {
    // A child for each profile keeps the override away from the processor tests that expect the
    // real one.
    auto r = run_child([&] {
      emu::cpu_override(&c.profile);
      cpu_detect();
      printf("%d %d %d", cpu_type, cpuid_present, have_fpu);
    });
    EXPECT_EQ(r.out, std::to_string(c.type) + " " + std::to_string(c.cpuid) + " " +
                         std::to_string(c.profile.has_fpu ? 1 : 0));
  }
}

TEST(MiscInit, TimeStampCounterOnlyWhenAskedForAndPresent) {
  struct row { const char* env; bool has_tsc; int requested; int in_use; };
  // Only a positive number asks for the counter; "0" and "-3" count as not asked. The last row
  // asks on a processor without one: the request is noted but the counter isn't used.
  const row rows[] = {
      {nullptr, true, 0, 0}, {"0", true, 0, 0}, {"-3", true, 0, 0},
      {"1", true, 1, 1},     {"1", false, 1, 0},
  };
  for (const row& c : rows) {
    auto r = run_child([&] {
      if (c.env) setenv("USE_RDTSC", c.env, 1);
      else unsetenv("USE_RDTSC");
      if (!c.has_tsc) {
        emu::cpu_profile p{true, false, true, false, 6};
        emu::cpu_override(&p);
      }
      misc_init();
      printf("%d %d", rdtsc_requested, rdtsc_in_use);
    });
    EXPECT_EQ(r.out, std::to_string(c.requested) + " " + std::to_string(c.in_use))
        << (c.env ? c.env : "unset");
  }
}

TEST(MiscInit, WindowsDosBoxByTheTrueDosVersion) {
  struct row { int major, minor; uint16_t version; int box; };
  // The version holds major and minor in one byte each, so 6.22 becomes 0x0616. With major 5 the
  // minor number decides: 5.0 is plain DOS, 5.1 and 5.50 are taken as a DOS box.
  const row rows[] = {
      {6, 22, 0x0616, 0}, {7, 10, 0x070A, 1}, {5, 1, 0x0501, 1}, {5, 50, 0x0532, 1}, {5, 0, 0x0500, 0},
  };
  for (const row& c : rows) {
    auto r = run_child([&] {
      emu::dos_set_version(uint8_t(c.major), uint8_t(c.minor));
      misc_init();
      printf("%04X %d", true_dos_version, windows_dos_box);
    });
    char expected[16];
    snprintf(expected, sizeof expected, "%04X %d", c.version, c.box);
    EXPECT_EQ(r.out, expected);
  }
}

TEST(HeapChecker, ReportAtExitGoesToStandardOutputOnlyWhenAskedFor) {
  struct row { int debug; bool report; };
  const row rows[] = {{0, false}, {1, false}, {2, true}, {3, true}};
  for (const row& c : rows) {
    auto r = run_child([&] {
      fortify_setup();
      void* leaked = KIWA_MALLOC(10);
      (void)leaked;
      // Set after fortify_setup, so the rows can only differ if the level is looked at when the
      // report is made. The block above stays allocated to give the leak report something to show.
      debug_level = c.debug;
      rundown_run();
    });
    EXPECT_EQ(r.err, "") << c.debug;
    bool stats = r.out.find("\nFortify: Statistics at misc.") != std::string::npos;
    bool leak = r.out.find("\nFortify: Memory leak detected leaving scope") != std::string::npos;
    EXPECT_EQ(stats, c.report) << c.debug << ": " << r.out;
    EXPECT_EQ(leak, c.report) << c.debug << ": " << r.out;
    // Below level 2 not even the name may appear, which is stricter than the two searches above.
    if (!c.report) {
      EXPECT_EQ(r.out.find("Fortify"), std::string::npos) << r.out;
    }
  }
}

TEST(HeapChecker, FailureRateFromTheEnvironment) {
  struct row { const char* env; int failures; };
  // Rates 0 and 100 are the two ends where chance plays no part: none or all of the 20 allocations
  // fail.
  const row rows[] = {{nullptr, 0}, {"0", 0}, {"100", 20}};
  for (const row& c : rows) {
    auto r = run_child([&] {
      if (c.env) setenv("FORTIFY_FAIL", c.env, 1);
      fortify_setup();
      fortify_set_output(nullptr);
      int failed = 0;
      for (int i = 0; i < 20; ++i) {
        void* p = KIWA_MALLOC(16);
        if (!p) ++failed;
        // At rate 100 each p is null, so KIWA_FREE has to accept a null pointer.
        KIWA_FREE(p);
      }
      printf("%d", failed);
    });
    EXPECT_EQ(r.out, std::to_string(c.failures)) << (c.env ? c.env : "unset");
  }
}
