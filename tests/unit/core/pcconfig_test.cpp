/*
 * Checks the configuration code from raw bytes up to stored values, comparing results and whole
 * messages with literal expectations. A lexed line becomes an upper-cased keyword and a value, is
 * offered to the table passed in, and goes on to the hook chain when no row takes it; here that
 * chain normally ends in a recorder. Messages are caught through the print and character hooks.
 * Hooks, debug_level, the current file and line, and the target variables are globals, so the
 * fixture sets hooks, captures and level anew before each test. The last group works on real files
 * in a temporary directory to cover the file search, includes and the nesting limit.
 */
#include "core/pcconfig.h"
#include "startup/sock_ini.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/strings.h"
#include "support/link_wire.h"
#include "support/temp_dir.h"

namespace {

using namespace kiwa;

std::string printed;  // everything that went through print_hook
std::string console;  // everything that went through char_out_hook
std::vector<std::string> pairs;  // pairs that reached the end of the hook chain

// Text beyond 2047 characters is cut before it is appended, while the return value is still the
// full length, as printf would report it. The buffer is terminated either way.
int capture_print(const char* fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  printed += buf;
  return n;
}
// Characters are kept unaltered, so console messages show their \r\n endings in the expectations,
// unlike the plain \n of printed messages.
void capture_char(int c) { console.push_back(char(c)); }
// Answers 1, which a hook uses to say that it took the pair; arp_hook and dhcp_hook below follow
// the same convention.
int record_pair(const char* keyword, const char* value) {
  pairs.push_back(std::string(keyword) + "=" + value);
  return 1;
}

// Holds nothing but the terminating row with its null keyword, so no pair can match and each one
// moves on to cfg_hook.
const config_table_entry no_rows[] = {{nullptr, ARG_ATOI, nullptr}};

struct Config : testing::Test {
  void SetUp() override {
    printed.clear();
    console.clear();
    pairs.clear();
    print_hook = capture_print;
    char_out_hook = capture_char;
    // Tests replace cfg_hook with their own chain or with null and do not put it back, so it has
    // to be set again here.
    cfg_hook = record_pair;
    // Level 0 lets the lexer's warnings through but keeps out the traces that later tests switch
    // on with levels 2 to 4.
    debug_level = 0;
  }
  // Puts the normal output routines back, so text written between tests does not land in the
  // captures.
  void TearDown() override {
    print_hook = std::printf;
    char_out_hook = default_char_out;
  }
  // Lexes the bytes as the file "t.cfg" and applies them to `table`.
  int lex(const std::string& bytes, const config_table_entry* table = no_rows) {
    // An empty input gets a temporary file because fmemopen may refuse a size of zero. Otherwise
    // the stream reads the string's own memory; it is opened for reading, so the const_cast leads
    // to no write, and the string outlives the fclose below.
    FILE* f = bytes.empty() ? std::tmpfile()
                            : fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and do not
    // compile in a function that returns int.
    EXPECT_NE(f, nullptr);
    // Name and line form the "t.cfg (1): " prefix of the messages. Counting starts from 0 so that
    // the first line is reported as 1.
    cfg_current_file = "t.cfg";
    cfg_current_line = 0;
    const int n = cfg_parse_stream(f, table);
    std::fclose(f);
    // Without a current file, messages start with "CONFIG: " instead of a position, which the
    // tests that call the table code directly expect.
    cfg_current_file = nullptr;
    return n;
  }
};

// Brackets around each pair make the number of pairs and any blanks at the ends of a value
// visible: two pairs give "[A=1][B=2]", none gives an empty string.
std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& e : v) s += "[" + e + "]";
  return s;
}

// Quotes protect comment characters and leading blanks, but trailing blanks go even inside them: "
// padded  " yields "  padded". A doubled quote stands for one literal quote. A pair lacking its
// keyword or its value is dropped silently, and a warning appears when a line has just the equals
// sign.
TEST_F(Config, LexerLines) {
  // Both strings exceed the limit of 80 characters, so the cases using them expect exactly 80 to
  // survive in keyword and value.
  const std::string k100(100, 'k');
  const std::string v100(100, 'v');
  const struct { std::string in; std::string pairs; std::string diag; } cases[] = {
      {"MY_IP=10.0.0.1\n", "[MY_IP=10.0.0.1]", ""},
      {"my_ip = 10.0.0.1 ; comment\n", "[MY_IP=10.0.0.1]", ""},
      {"\t My_Ip\t=\t 10.0.0.1 \t# comment\n", "[MY_IP=10.0.0.1]", ""},
      {"NAME = \"a#b;c\"\n", "[NAME=a#b;c]", ""},
      {"V = say \"\"hi\"\"\n", "[V=say \"hi\"]", ""},
      {"V = \"  padded  \"\n", "[V=  padded]", ""},
      {"V = \"a\" # not part\n", "[V=a]", ""},
      {"V = \"abc\n", "[V=abc]", "t.cfg (1): Missing right \" in quoted string: `abc'\n"},
      {"K\"EY\" = v\n", "[KEY=v]", ""},
      {"URL = a=b\n", "[URL=a=b]", ""},
      {"k = MiXeD Case\n", "[K=MiXeD Case]", ""},
      {"KEY =\n", "", ""},
      {"= value\n", "", ""},
      {"=\n", "", "t.cfg (1): Both keyword and value missing\n"},
      {"  =  \n", "", "t.cfg (1): Both keyword and value missing\n"},
      {"# comment\n; another\n\n   \n", "", ""},
      {"JUSTKEY\n", "", ""},
      {k100 + " = x\n", "[" + std::string(80, 'K') + "=x]", ""},
      {"V = " + v100 + "\n", "[V=" + std::string(80, 'v') + "]", ""},
      {"A=1\nB=2", "[A=1][B=2]",
       "t.cfg (2): Missing line-termination could break old Kiwano programs.\n"},
      {"A=1\n\x1A" "B=2\n", "[A=1]", ""},
      {"A=1\rB=2\r\nC=3\n\n\r=\n", "[A=1][B=2][C=3]", "t.cfg (6): Both keyword and value missing\n"},
      {std::string("A=1\0 2\n", 7), "[A=1 2]",
       "t.cfg (1): Missing line-termination could break old Kiwano programs.\n"},
      {std::string("\0A=1\n", 5), "[A=1]", ""},
      {"\xE9t\xE9 = x\n", "[\xE9T\xE9=x]", ""},
      {"A = 1 \"\n", "[A=1]", "t.cfg (1): Missing right \" in quoted string: `1 '\n"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The fixture clears the captures once per test, not per case, so leftovers of the previous
    // case have to go here.
    pairs.clear();
    printed.clear();
    lex(c.in);
    EXPECT_EQ(join(pairs), c.pairs);
    EXPECT_EQ(printed, c.diag);
  }
}

// The result counts bytes taken from the stream, not characters stored: \r\n adds two, and each
// quote of a doubled pair counts. The \x1A ends the input and is not counted, so "A=1\n" followed
// by it gives 4.
TEST_F(Config, LexerCountsBytesUpToEndOfInput) {
  const struct { std::string in; int bytes; } cases[] = {
      {"A=1\n", 4}, {"A=1\r\n", 5}, {"A=1\n\x1A" "B=2\n", 4}, {"\x1A", 0}, {"A=\"\"\"x\"\n", 8},
  };
  for (const auto& c : cases) EXPECT_EQ(lex(c.in), c.bytes) << c.in;
}

// Each of the three lines would warn at level 0: no keyword and value, an open quote, no line end.
// At -1 the messages vanish, yet the two usable pairs still arrive.
TEST_F(Config, QuietLevelSuppressesLexerWarnings) {
  debug_level = -1;
  lex("=\nV = \"abc\nA=1");
  EXPECT_EQ(printed, "");
  EXPECT_EQ(join(pairs), "[V=abc][A=1]");
}

// ---- tables -----------------------------------------------------------------

int32_t atoi_v = 7, hex32_v = 7;
// Targets start at 7, a value that no case stores, so a 7 left afterwards shows that a failed
// conversion did not touch the variable.
uint8_t atob_v = 7, atox_b_v = 7;
uint16_t atow_v = 7, atox_w_v = 7;
uint32_t atoip_v = 7, resolve_v = 7;
char* strdup_v = nullptr;
// The size matches what ARG_STRCPY fills at most: 79 characters and the terminator.
char strcpy_v[80];
std::string func_got;
// Joins text and length, so "hello" is seen as "hello/5". Its return value of 0 does not undo the
// match: parse_config_table still reports 1.
int handler(const char* value, int len) {
  func_got = std::string(value) + "/" + std::to_string(len);
  return 0;
}

// Rows accept pointers to variables of different widths, so the type given in a row has to agree
// with its variable, or the store would hit the wrong number of bytes. NOWHERE has a null target
// on purpose, and the null keyword ends the search.
const config_table_entry all_types[] = {
    {"ATOI", ARG_ATOI, &atoi_v},         {"ATOB", ARG_ATOB, &atob_v},
    {"ATOW", ARG_ATOW, &atow_v},         {"ATOIP", ARG_ATOIP, &atoip_v},
    {"ATOX_B", ARG_ATOX_B, &atox_b_v},   {"ATOX_W", ARG_ATOX_W, &atox_w_v},
    {"HEX32", ARG_HEX32, &hex32_v},      {"STRDUP", ARG_STRDUP, &strdup_v},
    {"STRCPY", ARG_STRCPY, strcpy_v},    {"RESOLVE", ARG_RESOLVE, &resolve_v},
    {"FUNC", ARG_FUNC, cfg_handler(handler)}, {"NOWHERE", ARG_ATOI, nullptr},
    {nullptr, ARG_ATOI, nullptr},
};

// Leading blanks and trailing text are ignored, so " 42abc" gives 42. Hex needs a leading "0x" or
// "x" in lower case: "x20" is 32, but "1F" stops after the 1 and "0X1F" after the 0. Values out of
// range are clamped and reported, as with 300 and -1 for one byte, which become 255 and 0. The hex
// 0xFFFFFFFF is printed as -1 yet clamps to the upper bound.
TEST_F(Config, NumberTypesAndBounds) {
  const struct { const char* key; const char* value; int64_t stored; const char* diag; } cases[] = {
      {"ATOI", "123", 123, ""},
      {"ATOI", "-5", -5, ""},
      {"ATOI", " 42abc", 42, ""},
      {"ATOI", "abc", 7, "CONFIG: failed to match `abc' as decimal.\n"},
      {"ATOI", "0x10", 0, ""},
      {"ATOB", "255", 255, ""},
      {"ATOB", "300", 255, "CONFIG: Value 300 exceedes range [0 - 255]\n"},
      {"ATOB", "-1", 0, "CONFIG: Value -1 exceedes range [0 - 255]\n"},
      {"ATOB", "x", 7, "CONFIG: failed to match `x' as decimal.\n"},
      {"ATOW", "65535", 65535, ""},
      {"ATOW", "65536", 65535, "CONFIG: Value 65536 exceedes range [0 - 65535]\n"},
      {"ATOW", "0x20", 0, ""},
      {"ATOX_B", "0x1F", 31, ""},
      {"ATOX_B", "0x1f", 31, ""},
      {"ATOX_B", "x20", 32, ""},
      {"ATOX_B", "1F", 1, ""},
      {"ATOX_B", "10", 10, ""},
      {"ATOX_B", "0X1F", 0, ""},
      {"ATOX_B", "0x100", 255, "CONFIG: Value 256 exceedes range [0 - 255]\n"},
      {"ATOX_B", "zz", 7, "CONFIG: failed to match `zz' as hex or decimal.\n"},
      {"ATOX_W", "0x1F", 31, ""},
      {"ATOX_W", "1F", 1, ""},
      {"ATOX_W", "0xFFFF", 65535, ""},
      {"ATOX_W", "0x10000", 65535, "CONFIG: Value 65536 exceedes range [0 - 65535]\n"},
      {"ATOX_W", "0xFFFFFFFF", 65535, "CONFIG: Value -1 exceedes range [0 - 65535]\n"},
      {"HEX32", "0xFFFFFFFF", -1, ""},
      {"HEX32", "12", 12, ""},
      {"HEX32", "x7fffffff", 0x7FFFFFFF, ""},
      {"ATOIP", "10.0.0.1", 0x0A000001, ""},
      {"ATOIP", "[10.1.2.3]", 0x0A010203, ""},
      {"ATOIP", "1.2.3", 0, ""},
      {"ATOIP", "a.host", 0, ""},
      {"RESOLVE", "10.0.0.9", 0x0A000009, ""},
      {"RESOLVE", "1.2.3", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    atoi_v = hex32_v = 7;
    atob_v = atox_b_v = 7;
    atow_v = atox_w_v = 7;
    atoip_v = resolve_v = 7;
    printed.clear();
    // The result is 1 even where the conversion fails, because it tells that a row claimed the
    // keyword, not that a value was stored.
    EXPECT_EQ(parse_config_table(all_types, nullptr, c.key, c.value), 1);
    int64_t got = 0;
    const std::string k = c.key;
    if (k == "ATOI") got = atoi_v;
    if (k == "HEX32") got = hex32_v;
    if (k == "ATOB") got = atob_v;
    if (k == "ATOX_B") got = atox_b_v;
    if (k == "ATOW") got = atow_v;
    if (k == "ATOX_W") got = atox_w_v;
    if (k == "ATOIP") got = atoip_v;
    if (k == "RESOLVE") got = resolve_v;
    EXPECT_EQ(got, c.stored);
    EXPECT_EQ(printed, c.diag);
  }
}

// The first argument chooses whether hex is accepted and the last is the size of the target in
// bytes. Failure returns 0 and leaves the target alone, so w stays 31 after "nope".
TEST_F(Config, NumberConversionOnItsOwn) {
  uint16_t w = 9;
  EXPECT_EQ(cfg_parse_number(1, "0x1F", &w, 2), 1);
  EXPECT_EQ(w, 31);
  EXPECT_EQ(cfg_parse_number(0, "nope", &w, 2), 0);
  EXPECT_EQ(w, 31);
  EXPECT_EQ(printed, "CONFIG: failed to match `nope' as decimal.\n");
  printed.clear();
  debug_level = -1;
  EXPECT_EQ(cfg_parse_number(0, "nope", &w, 2), 0);
  // Clamping does not depend on the message: 70000 still becomes 65535, the limit for two bytes,
  // while level -1 keeps the report away.
  EXPECT_EQ(cfg_parse_number(0, "70000", &w, 2), 1);
  EXPECT_EQ(w, 65535);
  EXPECT_EQ(printed, "");
  debug_level = 4;
  int32_t d = 0;
  EXPECT_EQ(cfg_parse_number(0, "26", &d, 4), 1);
  EXPECT_EQ(printed, "CONFIG: got value 26/0x1a from `26'\n");
}

TEST_F(Config, TextAndHandlerTypes) {
  EXPECT_EQ(parse_config_table(all_types, nullptr, "STRDUP", "first"), 1);
  // The next match overwrites strdup_v, so the first pointer is kept to check that its text is
  // neither freed nor reused.
  char* first = strdup_v;
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "first");
  EXPECT_EQ(parse_config_table(all_types, nullptr, "STRDUP", "second"), 1);
  EXPECT_STREQ(strdup_v, "second");
  EXPECT_STREQ(first, "first");  // the previous copy is left alone

  const std::string v100(100, 'v');
  EXPECT_EQ(parse_config_table(all_types, nullptr, "STRCPY", v100.c_str()), 1);
  EXPECT_EQ(std::string(strcpy_v), std::string(79, 'v'));

  EXPECT_EQ(parse_config_table(all_types, nullptr, "FUNC", "hello"), 1);
  EXPECT_EQ(func_got, "hello/5");

  // With 7 in place, the 0 found afterwards shows that a failed lookup overwrites the target.
  resolve_v = 7;
  // As while the start-up reads the file: a name looked up does not start it.
  sock_init_called = 1;
  EXPECT_EQ(parse_config_table(all_types, nullptr, "RESOLVE", "no.such.host.invalid"), 1);
  EXPECT_EQ(resolve_v, 7u);
  // The resolver says why first: no name server is configured here.
  EXPECT_EQ(console, "No nameserver defined\r\nRESOLVE: Cannot resolve \"no.such.host.invalid\"\r\n");
}

// A section acts as a required prefix: with "SEC." the keyword "SEC.ATOW" reaches row ATOW, while
// plain "ATOW" does not. A row without storage still counts as matched, so the pair goes no
// further.
TEST_F(Config, MatchingRowsAndTraces) {
  debug_level = 3;
  const struct { const char* section; const char* key; const char* value; int matched; const char* out; } cases[] = {
      {nullptr, "ATOI", "5", 1, "ARG_ATOI   , matched `ATOI' = `5'\n"},
      {nullptr, "HEX32", "5", 1, "ARG_??, matched `HEX32' = `5'\n"},
      {nullptr, "ATOX_W", "5", 1, "ARG_ATOX_W , matched `ATOX_W' = `5'\n"},
      {nullptr, "RESOLVE", "1.2.3.4", 1, "ARG_RESOLVE, matched `RESOLVE' = `1.2.3.4'\n"},
      {nullptr, "atoi", "5", 0, ""},  // case-sensitive
      {nullptr, "ATO", "5", 0, ""},
      {"SEC.", "SEC.ATOW", "5", 1, "ARG_ATOW   , matched `SEC.ATOW' = `5'\n"},
      {"SEC.", "ATOW", "5", 0, ""},
      {nullptr, "NOWHERE", "5", 1, "CONFIG: No storage for \"NOWHERE\", type 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    printed.clear();
    EXPECT_EQ(parse_config_table(all_types, c.section, c.key, c.value), c.matched);
    EXPECT_EQ(printed, c.out);
  }
  // A null table and one holding just the terminator both count as no match, so a caller may go on
  // to the hook chain.
  EXPECT_EQ(parse_config_table(nullptr, nullptr, "ATOI", "1"), 0);
  EXPECT_EQ(parse_config_table(no_rows, nullptr, "ATOI", "1"), 0);

  // A full name beyond 79 characters is never matched.
  const std::string section(70, 'S');
  const std::string full = section + "ATOX_B";  // 76: fits
  EXPECT_EQ(parse_config_table(all_types, section.c_str(), full.c_str(), "1"), 1);
  const std::string section2(75, 'S');
  const std::string full2 = section2 + "ATOX_B";  // 81: skipped
  EXPECT_EQ(parse_config_table(all_types, section2.c_str(), full2.c_str(), "1"), 0);
}

// Type 42 belongs to no known kind, and the mismatch ends the process instead of being skipped.
// EXPECT_EXIT runs the call in a child process and matches its standard error as a regular
// expression, hence the escaped parentheses.
TEST_F(Config, UndefinedTypeEndsTheProgram) {
  static int target;
  static const config_table_entry bad[] = {{"BAD", 42, &target}, {nullptr, 0, nullptr}};
  EXPECT_EXIT(parse_config_table(bad, "X.", "X.BAD", "v"), testing::ExitedWithCode(255),
              "Something wrong in parse_config_table\\(\\).\nSection X.; `X.BAD' = `v'");
}

// The line number is matched as [0-9]+ so that moving the assertion within its source does not
// break the test.
TEST_F(Config, NullPairIsAnAssertion) {
  kiwa_test::print_to_stderr();  // death tests match standard error
  EXPECT_DEATH(cfg_apply_pair(no_rows, nullptr, "x"),
               "pcconfig \\([0-9]+\\): Assertion `keyword != NULL' failed");
  EXPECT_DEATH(cfg_apply_pair(no_rows, "K", nullptr),
               "pcconfig \\([0-9]+\\): Assertion `value != NULL' failed");
}

// ---- the hook chain ---------------------------------------------------------

int arp_timeout = 0, dhcp_tries = 0;
// Rows carry names without their section, since the hooks pass "ARP." and "DHCP." separately to
// parse_config_table.
const config_table_entry arp_rows[] = {{"TIMEOUT", ARG_ATOI, &arp_timeout}, {nullptr, 0, nullptr}};
const config_table_entry dhcp_rows[] = {{"TRIES", ARG_ATOI, &dhcp_tries}, {nullptr, 0, nullptr}};
config_hook prev_arp, prev_dhcp;
std::string order;
// Tries its own rows first and otherwise hands the pair to the hook that was installed before it;
// with none before it, 0 says that nobody took the pair. The trail in order shows which hooks were
// asked.
int arp_hook(const char* k, const char* v) {
  order += "arp ";
  if (parse_config_table(arp_rows, "ARP.", k, v)) return 1;
  return prev_arp ? prev_arp(k, v) : 0;
}
int dhcp_hook(const char* k, const char* v) {
  order += "dhcp ";
  if (parse_config_table(dhcp_rows, "DHCP.", k, v)) return 1;
  return prev_dhcp ? prev_dhcp(k, v) : 0;
}

TEST_F(Config, HookChainLastInstalledFirst) {
  cfg_hook = cfg_unhandled_key;
  // The old hook has to be saved before the new one is installed. In the opposite order prev_arp
  // would point to arp_hook itself, and an unmatched pair would recurse without end. After these
  // steps a pair travels from dhcp_hook to arp_hook to cfg_unhandled_key.
  prev_arp = cfg_hook;
  cfg_hook = arp_hook;
  prev_dhcp = cfg_hook;
  cfg_hook = dhcp_hook;
  debug_level = 2;
  const struct { const char* line; const char* order; const char* diag; } cases[] = {
      {"DHCP.TRIES = 3\n", "dhcp ", ""},
      {"ARP.TIMEOUT = 9\n", "dhcp arp ", ""},
      {"DNS.X = y\n", "dhcp arp ", "t.cfg (1): unhandled key/value: \"DNS.X = y\"\n"},
  };
  for (const auto& c : cases) {
    order.clear();
    printed.clear();
    lex(c.line);
    EXPECT_EQ(order, c.order) << c.line;
    EXPECT_EQ(printed, c.diag) << c.line;
  }
  EXPECT_EQ(dhcp_tries, 3);
  EXPECT_EQ(arp_timeout, 9);

  // A table row wins over the chain.
  order.clear();
  // Row ATOI takes the pair before any hook is asked, so order stays empty.
  lex("ATOI = 12\n", all_types);
  EXPECT_EQ(order, "");
  EXPECT_EQ(atoi_v, 12);
}

// ---- secrets ----------------------------------------------------------------

char passwd[80];
config_hook prev_dynip;
// PIN is a one-byte number so that 1234 provokes the range message and x1 the conversion message,
// two places where the value would normally be shown.
const config_table_entry dynip_rows[] = {{"PASSWD", ARG_STRCPY, passwd},
                                         {"PIN", ARG_ATOB, &atob_v},
                                         {nullptr, 0, nullptr}};
int dynip_hook(const char* k, const char* v) {
  if (parse_config_table(dynip_rows, "DYNIP.", k, v)) return 1;
  return prev_dynip ? prev_dynip(k, v) : 0;
}

// The same secrets pass through the lexer warning, the unhandled-key report, the match trace and
// both number messages. Names are marked with their section, exactly as they appear in the file.
TEST_F(Config, SecretValuesAreNeverPrinted) {
  ASSERT_EQ(cfg_mark_secret("DYNIP.PASSWD"), 1);
  ASSERT_EQ(cfg_mark_secret("DYNIP.PIN"), 1);
  ASSERT_EQ(cfg_mark_secret("DYNIP.PASSWD"), 1);  // marking twice is harmless
  EXPECT_EQ(cfg_key_is_secret("DYNIP.PASSWD"), 1);
  EXPECT_EQ(cfg_key_is_secret("DYNIP.USER"), 0);
  // Level 4 turns on the most detailed trace these tests use, the one that shows converted
  // numbers.
  debug_level = 4;

  // Unhandled (no module for the section yet), then with the module's row.
  cfg_hook = cfg_unhandled_key;
  // Standard error is captured as well, so that a message bypassing both hooks would also be
  // noticed.
  testing::internal::CaptureStderr();
  lex("DYNIP.PASSWD = hunter2\nDYNIP.PASSWD = \"hunter2\nDYNIP.PIN = 1234\n");
  prev_dynip = cfg_hook;
  cfg_hook = dynip_hook;
  lex("DYNIP.PASSWD = hunter2\nDYNIP.PASSWD = \"hunter2\nDYNIP.PIN = 1234\nDYNIP.PIN = x1\n");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_STREQ(passwd, "hunter2");
  // 1234 was clamped to 255, and the later x1 failed to convert and left that result in place.
  EXPECT_EQ(atob_v, 255);
  for (const std::string& out : {printed, console, err}) {
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
    EXPECT_EQ(out.find("1234"), std::string::npos) << out;
    EXPECT_EQ(out.find("x1"), std::string::npos) << out;
  }
  EXPECT_NE(printed.find("unhandled key/value: \"DYNIP.PASSWD = ********\""), std::string::npos);
  EXPECT_NE(printed.find("matched `DYNIP.PASSWD' = `********'"), std::string::npos);
  EXPECT_NE(printed.find("Missing right \" in quoted string: `********'"), std::string::npos);
  EXPECT_NE(printed.find("Value ******** exceedes range [0 - 255]"), std::string::npos);
  // Keys not marked keep their values in the trace.
  printed.clear();
  // Marking goes by the whole keyword: DYNIP.PASSWD is hidden, but the same last part under OTHER
  // is not.
  lex("OTHER.PASSWD = visible\n");
  EXPECT_NE(printed.find("visible"), std::string::npos);
}

// Sixteen names fit; the next one is refused with 0, and the last accepted name can still be
// found.
TEST_F(Config, SecretListIsBounded) {
  static char names[17][16];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(names[i], sizeof(names[i]), "K%d", i);
    EXPECT_EQ(cfg_mark_secret(names[i]), 1);
  }
  EXPECT_EQ(cfg_mark_secret("ONE.MORE"), 0);
  EXPECT_EQ(cfg_key_is_secret("K15"), 1);
}

// ---- environment references -------------------------------------------------

TEST_F(Config, EnvironmentExpansion) {
  setenv("TEMP", "C:\\TMP", 1);
  unsetenv("KIWA_UNSET_VAR");
  const std::string name40(40, 'N');
  // Variable names are cut to 29 characters. The 40-character reference below therefore finds this
  // variable and expands to "cut".
  setenv(std::string(29, 'N').c_str(), "cut", 1);
  // Sized to run into the limit of the result: "x", 300 characters from the variable and 34 of the
  // 100 trailing ones make 335.
  setenv("LONGVAL", std::string(300, 'L').c_str(), 1);
  // One reference per value is expanded, so the second $(TEMP) stays as text. Names are looked up
  // in upper case, an unset variable becomes nothing, and an incomplete reference is left as it
  // stands.
  const struct { std::string in; std::string out; } cases[] = {
      {"$(TEMP)\\x.tmp", "C:\\TMP\\x.tmp"},
      {"$(temp)\\x.tmp", "C:\\TMP\\x.tmp"},
      {"a$(KIWA_UNSET_VAR)b", "ab"},
      {"$(TEMP)$(TEMP)", "C:\\TMP$(TEMP)"},
      {"no reference", "no reference"},
      {"$(", "$("},
      {"$()", "$()"},
      {"$(X", "$(X"},
      {"a$()b)", "a"},  // the ')' is looked for from the fourth character: the name is ")b"
      {"$(" + name40 + ")!", "cut!"},
      {"x$(LONGVAL)" + std::string(100, 'y'),
       "x" + std::string(300, 'L') + std::string(34, 'y')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(std::string(cfg_expand_env(c.in.c_str())), c.out);
  }
  const char* plain = "plain";
  EXPECT_EQ(cfg_expand_env(plain), plain);  // the value itself when nothing expands
}

TEST_F(Config, PairsAreExpandedBeforeTheyApply) {
  setenv("TEMP", "C:\\TMP", 1);
  lex("LOG = $(TEMP)\\k.log\n");
  EXPECT_EQ(join(pairs), "[LOG=C:\\TMP\\k.log]");
}

// ---- application entries ----------------------------------------------------

TEST_F(Config, InjectPair) {
  // Blanks around both parts are removed and the keyword is put in upper case, as the lexer does.
  // Without that, "atoi" would miss its row, because the table search is case-sensitive.
  cfg_inject_pair(all_types, "  atoi  ", " 77 ");
  EXPECT_EQ(atoi_v, 77);
  cfg_inject_pair(no_rows, " my_ip ", "  10.0.0.1\t");
  EXPECT_EQ(join(pairs), "[MY_IP=10.0.0.1]");

  // Level 1 brings out the complaints about incomplete pairs. Null and blank are told apart for
  // keyword and value alike, and the keyword is already in upper case when it is printed.
  debug_level = 1;
  printed.clear();
  cfg_inject_pair(no_rows, nullptr, "x");
  cfg_inject_pair(no_rows, "key", nullptr);
  cfg_inject_pair(no_rows, "", "x");
  cfg_inject_pair(no_rows, "key", "   ");
  EXPECT_EQ(printed,
            "CONFIG: NULL keyword\n"
            "CONFIG: keyword `KEY' with NULL value\n"
            "CONFIG: empty keyword\n"
            "CONFIG: keyword `KEY' with no value\n");

  // Diagnostics of an injected pair say CONFIG: even while a file is read.
  cfg_current_file = "outer.cfg";
  // A position other than the reset state shows that the injection puts back both file name and
  // line afterwards.
  cfg_current_line = 4;
  printed.clear();
  cfg_inject_pair(all_types, "atob", "999");
  EXPECT_EQ(printed, "CONFIG: Value 999 exceedes range [0 - 255]\n");
  EXPECT_STREQ(cfg_current_file, "outer.cfg");
  EXPECT_EQ(cfg_current_line, 4u);
}

int reader_pass = 0;
const config_table_entry* reader_table = nullptr;
// Keeps its arguments for inspection and returns 42, so the caller's result can be recognised as
// coming from here.
int my_reader(int pass, const config_table_entry* table) {
  reader_pass = pass;
  reader_table = table;
  return 42;
}

TEST_F(Config, ReplacementReader) {
  no_config_file = 1;
  EXPECT_EQ(cfg_read_file(nullptr), 0);  // no reader installed
  // Installing returns the previous reader, null at first. The last line of the test relies on
  // this to remove my_reader and confirm that it was the one installed.
  EXPECT_EQ(set_config_reader(my_reader), nullptr);
  cfg_table = all_types;
  EXPECT_EQ(cfg_read_file(nullptr), 42);
  EXPECT_EQ(reader_pass, 2);
  EXPECT_EQ(reader_table, all_types);
  // The pass number follows from the hook chain: 2 while a hook is installed, 1 without one.
  cfg_hook = nullptr;
  EXPECT_EQ(cfg_read_file(nullptr), 42);
  EXPECT_EQ(reader_pass, 1);
  EXPECT_EQ(set_config_reader(nullptr), my_reader);
}

TEST_F(Config, SmallHelpers) {
  testing::internal::CaptureStderr();
  warn_not_found("/etc/networks");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: `/etc/networks' not found\n");
  set_debug_level(3);
  EXPECT_EQ(debug_level, 3);
  ASSERT_NE(program_path(), nullptr);
  // Ties the test to a program whose path contains unit_core; renaming the test binary would make
  // this fail.
  EXPECT_NE(std::string(program_path()).find("unit_core"), std::string::npos);
  EXPECT_STREQ(cfg_file_name, "KIWANO.CFG");
}

// ---- files ------------------------------------------------------------------

struct ConfigFiles : Config {
  kiwa_test::temp_dir tmp{"kiwa-cfg-"};
  // Has to be declared after tmp, because members are initialised in order of declaration and this
  // one reads the path from it.
  std::string dir = tmp.path();
  void SetUp() override {
    // The override replaces the base version, so the hooks and captures are not set unless it is
    // called explicitly.
    Config::SetUp();
    // Either variable could redirect the search to a directory of the surrounding environment, so
    // both are removed.
    unsetenv("KIWANO.CFG");
    unsetenv("KIWANO_CFG");
  }
  std::string write(const std::string& name, const std::string& text) { return tmp.write(name, text); }
};

// KIWANO.CFG takes precedence over KIWANO_CFG when both are set. A missing separator is added and
// the whole path is lower-cased. The directory need not exist: the path is built from the text
// alone.
TEST_F(ConfigFiles, FindFile) {
  char buf[256];
  const struct { const char* dotcfg; const char* underscore; const char* path; } cases[] = {
      {nullptr, "C:\\NET", "c:\\net\\kiwano.cfg"},
      {nullptr, "C:\\NET\\", "c:\\net\\kiwano.cfg"},
      {nullptr, "/Net/", "/net/kiwano.cfg"},
      {"D:\\KIWA", "C:\\NET", "d:\\kiwa\\kiwano.cfg"},
      {"", "C:\\NET", "c:\\net\\kiwano.cfg"},  // set but empty counts as unset
  };
  for (const auto& c : cases) {
    if (c.dotcfg) setenv("KIWANO.CFG", c.dotcfg, 1);
    else unsetenv("KIWANO.CFG");
    setenv("KIWANO_CFG", c.underscore, 1);
    ASSERT_EQ(cfg_find_file(buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, c.path);
  }
  // A short buffer takes as much of the base name as fits.
  setenv("KIWANO_CFG", "C:\\NET", 1);
  unsetenv("KIWANO.CFG");
  // Room for 11 characters and the terminator: "c:\net\" takes 7, which leaves 4 for "kiwa".
  char small[12];
  ASSERT_EQ(cfg_find_file(small, sizeof(small)), 1);
  EXPECT_STREQ(small, "c:\\net\\kiwa");
}

TEST_F(ConfigFiles, FindFileInCurrentThenProgramDirectory) {
  char buf[256];
  ASSERT_EQ(chdir(dir.c_str()), 0);
  // No file here: the program's directory, in DOS form and lower case.
  ASSERT_EQ(cfg_find_file(buf, sizeof(buf)), 1);
  std::string expect = program_path();
  expect = expect.substr(0, expect.rfind('/') + 1) + "KIWANO.CFG";
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char may hold.
  for (char& ch : expect) ch = ch == '/' ? '\\' : char(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(std::string(buf), expect);

  // A buffer that the directory text alone fills gets no path.
  const std::string prog = program_path();
  const size_t slash = prog.find('/', 1);  // "/work/": the directory of the first 6 characters
  ASSERT_NE(slash, std::string::npos);
  // For "/work/" the slash is at index 5 and the buffer has 7 bytes: six characters and the
  // terminator, with no room for any of the base name.
  std::vector<char> tiny(slash + 2);
  EXPECT_EQ(cfg_find_file(tiny.data(), int(tiny.size())), 0);

  // The search looks here first, so creating the file changes the result from the program's
  // directory to the current one.
  write("kiwano.cfg", "A=1\n");  // found case-insensitively as "KIWANO.CFG"
  ASSERT_EQ(cfg_find_file(buf, sizeof(buf)), 1);
  EXPECT_STREQ(buf, ".\\kiwano.cfg");
}

TEST_F(ConfigFiles, ReadFileAndMissingFile) {
  const std::string path = write("main.cfg", "A = 1\nB = 2\n");
  debug_level = 2;
  cfg_table = cfg_main_table;
  // The result is the number of bytes read, two lines of 6 here.
  EXPECT_EQ(cfg_read_file(path.c_str()), 12);
  EXPECT_EQ(join(pairs), "[A=1][B=2]");
  EXPECT_EQ(printed, "Parsing `" + path + "' (pass 2)\n");
  EXPECT_EQ(cfg_current_file, nullptr);

  printed.clear();
  const std::string missing = dir + "/none.cfg";
  EXPECT_EQ(cfg_read_file(missing.c_str()), 0);
  EXPECT_EQ(console, missing + " not found\r\n");

  // Only the main pass reports a missing file.
  console.clear();
  // Any table other than cfg_main_table marks a different pass, in which the missing file is
  // passed over silently.
  cfg_table = all_types;
  EXPECT_EQ(cfg_read_file(missing.c_str()), 0);
  EXPECT_EQ(console, "");

  // The located file, read without a hook chain: pass 1.
  setenv("KIWANO_CFG", dir.c_str(), 1);
  write("kiwano.cfg", "ATOI = 5\n");
  cfg_hook = nullptr;
  printed.clear();
  // "ATOI = 5" and its line end are 9 bytes. The value lands through the table, so no hook is
  // needed for it.
  EXPECT_EQ(cfg_read_file(nullptr), 9);
  EXPECT_EQ(atoi_v, 5);
  EXPECT_NE(printed.find("(pass 1)"), std::string::npos);
}

// Just INCLUDE is handled by a row, so the other keywords of each file reach the recorder and show
// the order of reading.
const config_table_entry include_rows[] = {
    {"INCLUDE", ARG_FUNC, cfg_handler(cfg_set_include)}, {nullptr, 0, nullptr}};

TEST_F(ConfigFiles, IncludeReadsWithItsOwnPosition) {
  const std::string inc = write("inc.cfg", "\nC = 3\n=\n");
  const std::string main = write("main.cfg", "A = 1\nINCLUDE = " + inc + "\nB = 2\n=\n");
  cfg_table = include_rows;
  cfg_read_file(main.c_str());
  EXPECT_EQ(join(pairs), "[A=1][C=3][B=2]");
  EXPECT_EQ(printed, inc + " (3): Both keyword and value missing\n" + main +
                         " (4): Both keyword and value missing\n");
}

TEST_F(ConfigFiles, IncludeMissingOptionalAndInPacketDriverPass) {
  cfg_table = include_rows;
  const std::string missing = dir + "/gone.cfg";
  // Both lines name the same absent file; the leading "?" makes the second one optional, which is
  // why a single message is expected.
  const std::string main = write("main.cfg", "INCLUDE = " + missing + "\nINCLUDE = ?" + missing + "\n");
  cfg_read_file(main.c_str());
  EXPECT_EQ(console, "\r\nUnable to open \"" + missing + "\"\r\n");

  const std::string inc = write("inc.cfg", "C = 3\n");
  const std::string pass1 = write("pass1.cfg", "INCLUDE = " + inc + "\n");
  // A null hook makes this pass 1, where includes are skipped and noted at level 2 instead of
  // being read.
  cfg_hook = nullptr;
  debug_level = 2;
  printed.clear();
  cfg_read_file(pass1.c_str());
  EXPECT_NE(printed.find(pass1 + " (1): Skipping include file `" + inc + "'\n"), std::string::npos);
  EXPECT_EQ(join(pairs), "");
}

TEST_F(ConfigFiles, IncludeDepthIsLimited) {
  // f0 includes f1 ... f11: only eight levels below f0 are read.
  for (int i = 0; i < 12; ++i)
    write("f" + std::to_string(i) + ".cfg",
          "L" + std::to_string(i) + " = x\nINCLUDE = " + dir + "/f" + std::to_string(i + 1) + ".cfg\n");
  cfg_table = include_rows;
  cfg_read_file((dir + "/f0.cfg").c_str());
  EXPECT_EQ(join(pairs), "[L0=x][L1=x][L2=x][L3=x][L4=x][L5=x][L6=x][L7=x][L8=x]");
  EXPECT_EQ(printed, dir + "/f8.cfg (2): Include files nested deeper than 8; `" + dir +
                         "/f9.cfg' skipped\n");
}

// Each level applies S before descending and T after its include returns. With nine levels in all,
// the pairs come as nine S followed by nine T.
TEST_F(ConfigFiles, SelfIncludeEndsAtTheLimit) {
  const std::string self = dir + "/self.cfg";
  write("self.cfg", "S = 1\nINCLUDE = " + self + "\nT = 2\n");
  cfg_table = include_rows;
  cfg_read_file(self.c_str());
  std::string expect;
  for (int i = 0; i < 9; ++i) expect += "[S=1]";
  for (int i = 0; i < 9; ++i) expect += "[T=2]";
  EXPECT_EQ(join(pairs), expect);
  EXPECT_NE(printed.find("Include files nested deeper than 8"), std::string::npos);
  EXPECT_EQ(cfg_current_file, nullptr);
}

}  // namespace
