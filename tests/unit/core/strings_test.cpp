/*
 * Pins down the console writers and the string helpers, mostly through tables of input and
 * expected result. The Console fixture points char_out_hook at a recorder, so whatever the writers
 * send collects in one shared string. A separate test leaves the default hook in place and
 * redirects descriptor 1 to a file to see what really reaches standard output. The last test
 * checks which assertion stops each bad call.
 */
#include "core/strings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/pcconfig.h"
#include "support/link_wire.h"
#include "support/temp_dir.h"

namespace {

using namespace kiwa;

// The hook is a plain function pointer with no context argument, so the recorded text has to live
// at file scope.
std::string sent;
void capture(int c) { sent.push_back(char(c)); }

struct Console : testing::Test {
  void SetUp() override {
    sent.clear();
    char_out_hook = capture;
  }
  // Without this, console output from later tests in the same process would still go to the
  // recorder.
  void TearDown() override { char_out_hook = default_char_out; }
};

TEST_F(Console, WritersSendLineEndsAsCrLf) {
  // Lambdas without captures convert to function pointers, so a row can hold the call itself. The
  // count given to con_putsn is in source characters, not sent ones: "x\ny" with 2 sends three, x,
  // CR and LF.
  const struct { void (*write)(); const char* out; } cases[] = {
      {[] { con_puts("a\nb"); }, "a\r\nb"},
      {[] { con_puts("\n\n"); }, "\r\n\r\n"},
      {[] { con_puts("\r\n"); }, "\r\r\n"},  // a CR already there is kept
      {[] { con_puts(nullptr); }, ""},
      {[] { con_putsnl(""); }, "\r\n"},
      {[] { con_putsnl("ok"); }, "ok\r\n"},
      {[] { con_putsnl(nullptr); }, "\r\n"},
      {[] { con_putsn("abcdef", 3); }, "abc"},
      {[] { con_putsn("ab", 5); }, "ab"},
      {[] { con_putsn("x\ny", 2); }, "x\r\n"},
      {[] { con_putsn("abc", 0); }, ""},
      {[] { con_putsn("abc", -1); }, ""},
      {[] { con_puthex(0x0A); }, "0A"},
      {[] { con_puthex(0xF0); }, "F0"},
      {[] { const uint8_t b[] = {0x00, 0xFF}; con_puthexes(b, 2); }, "00 FF "},
      {[] { const uint8_t b[] = {0x12}; con_puthexes(b, 0); }, ""},
      {[] { const uint8_t b[] = {0x12}; con_puthexes(b, -3); }, ""},
      {[] { con_puts("\x1A"); }, "\x1A"},  // the hook sees every character; only DOS output drops ^Z
  };
  for (const auto& c : cases) {
    sent.clear();
    c.write();
    EXPECT_EQ(sent, c.out);
  }
}

TEST_F(Console, HookIsReadAtEveryCharacter) {
  // Static, because a lambda that captures nothing can't reach an automatic variable.
  static std::string other;
  other.clear();
  char_out_hook = [](int c) {
    other.push_back(char(c));
    char_out_hook = capture;  // switching mid-text takes effect at once
  };
  // The x goes to the first hook, which then installs the recorder. A writer that fetched the hook
  // once per string would send all three to the first.
  con_puts("xyz");
  EXPECT_EQ(other, "x");
  EXPECT_EQ(sent, "yz");
}

TEST(Strings, StripCrLf) {
  const struct { const char* in; const char* out; } cases[] = {
      {"abc\r\n", "abc"}, {"a\nb\n", "a\nb"}, {"abc", "abc"}, {"", ""},
      {"abc\r", "abc"},   {"a\rb\n", "a"},    {"\n", ""},
  };
  // A CR cuts the text wherever it stands, so "a\rb\n" becomes "a". An inner LF stays, and only
  // the one at the end goes.
  for (const auto& c : cases) {
    char buf[16];
    std::strcpy(buf, c.in);
    EXPECT_EQ(strip_crlf(buf), buf);
    EXPECT_STREQ(buf, c.out) << c.in;
  }
}

TEST(Strings, HexPair) {
  const struct { const char* in; uint8_t out; } cases[] = {
      {"0x1F", 0x1F}, {"0xab", 0xAB}, {"0X00", 0x00}, {"$$FF", 0xFF}, {"0x9a", 0x9A},
  };
  // The first two characters are skipped whatever they are, as "$$FF" shows; the digits are read
  // from positions 2 and 3 in either case.
  for (const auto& c : cases) EXPECT_EQ(hex_pair_to_byte(c.in), c.out) << c.in;
}

TEST(Strings, ReplaceChar) {
  char buf[] = "c:/net/kiwa/";
  EXPECT_EQ(str_replace_char('/', '\\', buf), buf);
  EXPECT_STREQ(buf, "c:\\net\\kiwa\\");
}

TEST(Strings, CopyBounded) {
  const struct { const char* src; size_t size; const char* out; } cases[] = {
      {"abcde", 3, "ab"}, {"ab", 3, "ab"}, {"abc", 3, "ab"}, {"", 1, ""}, {"x", 1, ""},
      {"abcdef", 7, "abcdef"},
  };
  // The size includes the terminator: "abcde" with 3 gives two characters and a zero. The fill of
  // '#' shows a write past the size, because buf[3] must still hold it.
  for (const auto& c : cases) {
    char buf[8];
    std::memset(buf, '#', sizeof(buf));
    EXPECT_EQ(str_copy_bounded(buf, c.src, c.size), buf);
    EXPECT_STREQ(buf, c.out);
    EXPECT_EQ(buf[c.size], '#') << "wrote past size for " << c.src;
  }
  // A source that is not terminated within size is never read past size.
  const char unterminated[3] = {'a', 'b', 'c'};
  char buf[3];
  EXPECT_STREQ(str_copy_bounded(buf, unterminated, 3), "ab");
}

TEST(Strings, SkipBlanks) {
  const struct { const char* in; size_t at; } cases[] = {
      {"   ", 2}, {"  x", 2}, {"", 0}, {"x", 0}, {" ", 0}, {"\t\r\n\v\f y", 6}, {" a b", 1},
  };
  // A run of blanks that reaches the end of the string stops on its last blank, not on the
  // terminator: three blanks give offset 2 and a single one gives 0.
  for (const auto& c : cases) EXPECT_EQ(str_skip_blanks(c.in), c.in + c.at) << '"' << c.in << '"';
}

TEST(Strings, TrimRight) {
  const struct { const char* in; const char* out; } cases[] = {
      {"ab  ", "ab"}, {"ab\t\r\n", "ab"}, {"   ", ""}, {"", ""}, {" a b ", " a b"},
  };
  for (const auto& c : cases) {
    char buf[16];
    std::strcpy(buf, c.in);
    EXPECT_EQ(str_trim_right(buf), buf);
    EXPECT_STREQ(buf, c.out);
  }
}

TEST(Strings, CopyTrimmed) {
  const struct { const char* src; size_t size; size_t n; const char* out; bool terminated; } cases[] = {
      {"  ab  ", 10, 2, "ab", true},
      {"  ab  ", 2, 2, "ab", false},  // exactly size characters: no terminator
      {"  abc  ", 2, 2, "ab", false},
      {"   ", 4, 0, "", true},
      {"", 4, 0, "", true},
      {"x", 0, 0, "", false},         // size 0 writes nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    char buf[12];
    std::memset(buf, '#', sizeof(buf));
    EXPECT_EQ(str_copy_trimmed(buf, c.src, c.size), c.n);
    // Built from the count because the buffer has no terminator when the trimmed text fills the
    // size. With size 2, "  ab  " leaves '#' in buf[2]; with size 10 it holds a zero.
    EXPECT_EQ(std::string(buf, c.n), c.out);
    EXPECT_EQ(buf[c.n], c.terminated ? '\0' : '#');
  }
}

}  // namespace

namespace {

// The default hook goes through DOS character output to standard output.
TEST(ConsoleDos, DefaultHookWritesCrLfAndDropsCtrlZ) {
  kiwa_test::temp_dir dir("kiwa-con-");
  const int fd = open(dir.file("out").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // Text still buffered from before must go to the real standard output, not into the file.
  std::fflush(stdout);
  const int saved = dup(1);
  ASSERT_EQ(dup2(fd, 1), 1);
  std::printf("<");  // stdio output before the console text keeps its place
  // The literal is split because a hex escape takes every hex digit that follows, and c is one.
  kiwa::con_puts("a\nb\x1A" "c");
  kiwa::con_putsnl("");
  kiwa::default_char_out('\r');
  kiwa::default_char_out(0x11A);  // only the low byte counts: also ^Z
  // Flushed while descriptor 1 is still the file, or buffered text would end up on the restored
  // output.
  std::fflush(stdout);
  ASSERT_EQ(dup2(saved, 1), 1);
  close(saved);
  char buf[64] = {};
  // pread takes its own offset, so the write position at the end of the file doesn't matter. The
  // byte held back keeps buf terminated.
  ASSERT_GE(pread(fd, buf, sizeof(buf) - 1, 0), 0);
  close(fd);
  EXPECT_EQ(std::string(buf), "<a\r\nbc\r\n\r");
}

}  // namespace

namespace {

// The assertions name this module and the condition, in the order they are checked.
TEST(StringsDeath, ArgumentsAreAsserted) {
  kiwa_test::print_to_stderr();  // death tests match standard error
  // Several rows break more than one condition, which fixes the order of the checks: a null src
  // with length 0 must report src, and a null dst with length 0 must report dst.
  const struct { void (*call)(); const char* condition; } cases[] = {
      {[] { char b[2]; kiwa::str_copy_bounded(b, nullptr, 0); }, "src != NULL"},
      {[] { kiwa::str_copy_bounded(nullptr, "x", 0); }, "dst != NULL"},
      {[] { char b[2]; kiwa::str_copy_bounded(b, "x", 0); }, "len > 0"},
      {[] { kiwa::str_skip_blanks(static_cast<const char*>(nullptr)); }, "s != NULL"},
      {[] { kiwa::str_trim_right(nullptr); }, "s != NULL"},
      {[] { kiwa::str_replace_char('/', '\\', nullptr); }, "str != NULL"},
      {[] { kiwa::str_copy_trimmed(nullptr, nullptr, 0); }, "src != NULL"},
      {[] { kiwa::str_copy_trimmed(nullptr, "x", 0); }, "dst != NULL"},
  };
  for (const auto& c : cases) {
    // The pattern is a regular expression, hence the escaped parentheses. It accepts any number in
    // them, so edits to the module don't break the test.
    const std::string expect = std::string("strings \\([0-9]+\\): Assertion `") + c.condition + "' failed";
    EXPECT_DEATH(c.call(), expect) << c.condition;
  }
}

}  // namespace
