#include "core/language.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/crc.h"
#include "core/pcconfig.h"
#include "core/strings.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using namespace kiwa;

std::string console;
void capture_char(int c) { console.push_back(char(c)); }

struct Language : testing::Test {
  void SetUp() override {
    console.clear();
    char_out_hook = capture_char;
    ASSERT_EQ(crc_table_init(), 1);
  }
  void TearDown() override { char_out_hook = default_char_out; }

  // Reads the bytes as a language file for the code.
  static lang_load_status load(const std::string& text, const char* code, lang_load_error* error) {
    std::string bytes = text;
    FILE* f = bytes.empty() ? std::tmpfile()
                            : fmemopen(bytes.data(), bytes.size(), "rb");
    EXPECT_NE(f, nullptr);
    const lang_load_status s = lang_load_stream(code, f, error);
    std::fclose(f);
    return s;
  }
};

uint32_t hash(const std::string& s) { return crc_string_hash(s.data(), s.size()); }

// A text as a language file's string writes it.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '"' || c == '\\') out += std::string("\\") + c;
    else out += c;
  }
  return out;
}

TEST_F(Language, CrcVectors) {
  EXPECT_EQ(hash("abc"), 0xD8AE29D1u);
  EXPECT_EQ(hash(""), 0u);
  EXPECT_EQ(crc_table[1], CRC_GENERATOR);
  crc_reset();
  EXPECT_EQ(hash("abc"), 0u);   // no table, no hash
}

// Debian's crcmod computes the same CRC independently of the table above.
TEST_F(Language, CrcAgainstCrcmod) {
  std::mt19937 rng(14);
  std::vector<std::string> inputs = {"", "a", std::string(1, '\0'), std::string("\xff\x00\x80", 3)};
  for (int i = 0; i < 300; ++i) {
    std::string s(rng() % 600, '\0');
    for (char& c : s) c = char(rng());
    inputs.push_back(s);
  }
  kiwa_test::temp_dir dir("kiwa-crc-");
  std::string hex_lines;
  for (const auto& s : inputs) {
    for (unsigned char c : s) {
      char h[3];
      std::snprintf(h, sizeof h, "%02x", c);
      hex_lines += h;
    }
    hex_lines += "\n";
  }
  const std::string in = dir.write("in.txt", hex_lines);
  const std::string script =
      "import crcmod,sys\n"
      "f=crcmod.mkCrcFun(0x100864CFB, initCrc=0, rev=False, xorOut=0)\n"
      "for l in open(sys.argv[1]):\n"
      "  print('%08x' % f(bytes.fromhex(l.strip())))\n";
  const std::string py = dir.write("crc.py", script);
  FILE* p = popen(("/usr/bin/python3 " + py + " " + in).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[32];
  size_t i = 0;
  while (std::fgets(line, sizeof line, p)) {
    ASSERT_LT(i, inputs.size());
    char mine[16];
    std::snprintf(mine, sizeof mine, "%08x\n", hash(inputs[i]));
    EXPECT_STREQ(line, mine) << "input " << i << " of length " << inputs[i].size();
    ++i;
  }
  EXPECT_EQ(pclose(p), 0) << "python3-crcmod missing? (scripts/setup installs it)";
  EXPECT_EQ(i, inputs.size());
}

// A file's text against the rows it loads for "de" (English -> translation),
// or the error that stops it with the line it names.
TEST_F(Language, Grammar) {
  using rows = std::vector<std::pair<std::string, std::string>>;
  const std::string s600 = std::string(600, 'x');
  const struct {
    std::string file;
    rows loaded;
    const char* message;   // null: loads
    std::string detail;
    unsigned line;
  } cases[] = {
      {"\"Hello\"\nde: \"Hallo\"\nno: \"Hei\"\nsv: \"Hej\"\n", {{"Hello", "Hallo"}}, nullptr, "", 5},
      {"\"Hello\"\nsv: \"Hej\"\nno: \"Hei\"\nde: \"Hallo\"\n", {{"Hello", "Hallo"}}, nullptr, "", 5},
      // prefix on an earlier line, comments, blanks, tabs and CR LF between
      {"# header\r\n; more\n\"Hello\"\r\nde:\r\n\t# why\n  \r\n \"Hallo\"\r\n", {{"Hello", "Hallo"}},
       nullptr, "", 8},
      {"\"A\"\tignored \" text\nde:\"B\"   x\n\"C\"\n de: \"D\"\n", {{"A", "B"}, {"C", "D"}}, nullptr, "", 5},
      // an English text with \n matches only the message with the newline
      {"\"Line\\n\"\nde: \"Zeile\\n\"\n", {{"Line\n", "Zeile\n"}, {"Line", "Line"}}, nullptr, "", 3},
      // the escapes
      {"\"E\"\nde: \"\\a\\b\\t\\n\\f\\r\\e\\\"\\\\\"\n", {{"E", "\a\b\t\n\f\r\x1b\"\\"}}, nullptr, "", 3},
      {"\"N\"\nde: \"\\012|\\08|\\123|\\1234|\\0123|\\x41\\x4|\\x4G|\\0779\"\n",
       {{"N", "\n|\b|{|{4|S|A\x04|\x04G|?9"}}, nullptr, "", 3},
      {"\"Z\"\nde: \"ab\\0cd\"\n", {{"Z", "ab"}}, nullptr, "", 3},       // \0 ends the text
      {"\"Y\"\nde: \"\\0777\\0400x\"\n", {{"Y", "\xff"}}, nullptr, "", 3},  // low 8 bits
      {"\"K\\255\"\nde: \"k\"\n", {{"K\xff", "k"}}, nullptr, "", 3},
      {"\"P\"\nde: \"a\\256\"\n", {}, "Illegal decimal", "", 2},
      {"\"P\"\nde: \"a\\999\"\n", {}, "Illegal decimal", "", 2},
      {"\"\\v\"\n", {}, "Unknown ESC code: ", "\\v", 1},
      {"\n\"a\\ b\"\n", {}, "Unknown ESC code: ", "\\ ", 2},
      {"\"a\\o\"\n", {}, "Unknown ESC code: ", "\\o", 1},
      {"\"a\\x\"\n", {}, "Unknown ESC code: ", "\\x", 1},
      {"\"a\\\r\n\"\n", {}, "Unknown ESC code: ", "\\\r", 1},
      {"\"a\\\n\"\n", {}, "unterminated line", "", 1},
      // line ends inside strings; a lone CR is a character
      {"\"abc\n\"\n", {}, "unterminated line", "", 1},
      {"\n\n\"abc\r\n", {}, "unterminated line", "", 3},
      {"\"a\rb\"\nde: \"c\"\n", {{"a\rb", "c"}}, nullptr, "", 3},
      // the end of the file in the wrong places
      {"\"abc", {}, "Unexpected end-of-file", "", 1},
      {"\"abc\\", {}, "Unexpected end-of-file", "", 1},
      {"\"A\"\nde: \"B\"", {}, "Unexpected end-of-string", "", 2},
      {"\"A\"\nde: \"B\" \\\\ more", {}, "Unexpected end-of-string", "", 2},
      {"\"A\"\n# no line end", {}, "unknown language prefix: ", "#", 2},
      {"\"A\"\n; no line end", {}, "unknown language prefix: ", ";", 2},
      // prefixes
      {"\"A\"\nen: \"B\"\n", {}, "unknown language prefix: ", "en:", 2},
      {"\"A\"\nDE: \"B\"\n", {}, "unknown language prefix: ", "DE:", 2},
      {"\"A\"\nde : \"B\"\n", {}, "unknown language prefix: ", "d", 2},
      {"x", {}, "unknown language prefix: ", "x", 1},
      {"\"A\"\n\r \"B\"\n", {}, "unknown language prefix: ", "\r", 2},
      {std::string("\"A\"\n\0\n", 6), {}, "unknown language prefix: ", "", 2},
      {"\xff\xfe\x01", {}, "unknown language prefix: ", "\xff", 1},
      // strings of other languages leave the key alone
      {"\"A\"\nno: \"x\"\nsv: \"y\"\nde: \"z\"\n", {{"A", "z"}}, nullptr, "", 5},
      // continuations: "\\" after a string appends the next string met
      {"\"Hel\" \\\\\n\"lo\"\nde: \"Hal\" \\\\ x\n# c\n\n  \"lo\"\n", {{"Hello", "Hallo"}}, nullptr, "", 7},
      {"\"a\" \\ b\nde: \"c\"\n", {{"a", "c"}}, nullptr, "", 3},
      // a raw NUL byte stores 0: the text ends there
      {std::string("\"A\0B\"\nde: \"c\"\n", 14), {{"A", "c"}}, nullptr, "", 3},
      {"\"Q\"\nde: \"q\"\n\"R\"\nde: \"r\"\n", {{"Q", "q"}, {"R", "r"}}, nullptr, "", 5},
      // 600 characters keep 499
      {"\"L\"\nde: \"" + s600 + "\"\n", {{"L", s600.substr(0, 499)}}, nullptr, "", 3},
      {"", {}, nullptr, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.file));
    language_reset();
    lang_load_error error{};
    const lang_load_status s = load(c.file, "de", &error);
    if (!c.message) {
      ASSERT_EQ(s, LANG_LOADED) << error.message << error.detail;
      int translated = 0;
      for (const auto& [english, translation] : c.loaded) {
        EXPECT_EQ(std::string(lang_translate(english.c_str())), translation);
        translated += english != translation;
      }
      EXPECT_EQ(lang_count, translated);
    } else {
      ASSERT_EQ(s, LANG_MALFORMED);
      EXPECT_STREQ(error.message, c.message);
      EXPECT_EQ(std::string(error.detail), c.detail);
      EXPECT_EQ(lang_count, 0);
    }
    EXPECT_EQ(lang_line, c.line);
  }
}

// The 500th character of a string and each after it are warned about.
TEST_F(Language, StringTooLarge) {
  for (const size_t length : {499u, 500u, 600u}) {
    language_reset();
    console.clear();
    lang_load_error error{};
    const std::string file = "\"L\"\n\nde: \"" + std::string(length, 'x') + "\"\n";
    ASSERT_EQ(load(file, "de", &error), LANG_LOADED);
    const std::string warning = "string too large at line 3\r\n";
    std::string expected;
    for (size_t i = 499; i < length; ++i) expected += warning;
    EXPECT_EQ(console, expected) << length;
    EXPECT_EQ(std::strlen(lang_translate("L")), 499u);
  }
  // a string of another language is skipped without a word
  language_reset();
  console.clear();
  lang_load_error error{};
  ASSERT_EQ(load("\"L\"\nno: \"" + std::string(700, 'x') + "\"\n", "de", &error), LANG_LOADED);
  EXPECT_EQ(console, "");
}

TEST_F(Language, SameRowsForEachLanguage) {
  const std::string file =
      "\"One\"\nsv: \"Ett\"\nde: \"Eins\"\nno: \"En\"\n"
      "\"Two\"\nno: \"To\"\nsv: \"Tva\"\nde: \"Zwei\"\n";
  const struct { const char* code; const char* one; const char* two; } cases[] = {
      {"de", "Eins", "Zwei"}, {"DE", "Eins", "Zwei"}, {"no", "En", "To"}, {"sv", "Ett", "Tva"},
      {"fr", "One", "Two"},
  };
  for (const auto& c : cases) {
    language_reset();
    lang_load_error error{};
    ASSERT_EQ(load(file, c.code, &error), LANG_LOADED);
    EXPECT_STREQ(lang_translate("One"), c.one) << c.code;
    EXPECT_STREQ(lang_translate("Two"), c.two) << c.code;
    EXPECT_EQ(lang_count, std::strcmp(c.code, "fr") ? 2 : 0);
  }
}

// Callers print translations as formats: one whose conversions differ from
// the English text's would read arguments that were never passed.
TEST_F(Language, TranslationKeepsTheConversions) {
  const struct { const char* english; const char* translation; bool used; } cases[] = {
      {"Failed to open %s: %s\n", "Konnte %s nicht oeffnen: %s\n", true},
      {"Failed to open %s: %s\n", "Konnte %s nicht oeffnen: %d\n", false},
      {"Failed to open %s: %s\n", "Konnte %s nicht oeffnen\n", false},
      {"Failed to open %s: %s\n", "%s %s %s\n", false},
      {"Failed to open %s: %s\n", "%s %n %s\n", false},
      {"COM%d", "COM %-4d", true},
      {"COM%d", "COM %*d", false},
      {"%lu MHz", "%u MHz", false},
      {"%.3f s", "%8.1f s %%", true},
      {"100%%", "100 %%", true},
      {"plain", "%s", false},
      {"plain", "ohne", true},
      {"%2$s %1$s", "%1$s %2$s", false},
      {"trailing %", "hinten %", true},
  };
  for (const auto& c : cases) {
    language_reset();
    const std::string file = "\"" + escaped(c.english) + "\"\nde: \"" + escaped(c.translation) + "\"\n";
    lang_load_error error{};
    ASSERT_EQ(load(file, "de", &error), LANG_LOADED) << file;
    ASSERT_EQ(lang_count, 1);
    EXPECT_STREQ(lang_translate(c.english), c.used ? c.translation : c.english) << c.translation;
  }
}

// The same English text translated twice: either translation is found.
TEST_F(Language, TwoTranslationsOfOneText) {
  lang_load_error error{};
  ASSERT_EQ(load("\"Q\"\nde: \"q1\"\n\"P\"\nde: \"p\"\n\"Q\"\nde: \"q2\"\n", "de", &error),
            LANG_LOADED);
  EXPECT_EQ(lang_count, 3);
  const std::string q = lang_translate("Q");
  EXPECT_TRUE(q == "q1" || q == "q2") << q;
  EXPECT_STREQ(lang_translate("P"), "p");
}

TEST_F(Language, NullEmptyAndUnknownTexts) {
  EXPECT_EQ(lang_translate(nullptr), nullptr);
  const char* empty = "";
  EXPECT_EQ(lang_translate(empty), empty);
  const char* text = "not in any file";
  EXPECT_EQ(lang_translate(text), text);    // nothing loaded
  lang_load_error error{};
  ASSERT_EQ(load("\"\"\nde: \"leer\"\n\"Blank\"\nde: \"\"\n", "de", &error), LANG_LOADED);
  EXPECT_EQ(lang_count, 2);
  EXPECT_EQ(lang_translate(empty), empty);
  EXPECT_EQ(lang_translate(text), text);
  const char* blank = "Blank";
  EXPECT_EQ(lang_translate(blank), blank);  // an empty translation is none
}

struct LanguageSetting : Language {
  kiwa_test::temp_dir dir{"kiwa-lang-"};
  int set(const std::string& value) { return cfg_set_language(value.c_str(), int(value.size())); }
};

TEST_F(LanguageSetting, SecondFileReplacesTheFirst) {
  const std::string first = dir.write("first.lng", "\"One\"\nde: \"Eins\"\n\"Two\"\nde: \"Zwei\"\n");
  const std::string second = dir.write("second.lng", "\"Two\"\nde: \"Zwo\"\n");
  EXPECT_EQ(set("de," + first), 1);
  EXPECT_STREQ(lang_translate("One"), "Eins");
  EXPECT_EQ(set("DE," + second), 1);
  EXPECT_STREQ(lang_translate("One"), "One");
  EXPECT_STREQ(lang_translate("Two"), "Zwo");
  EXPECT_EQ(lang_count, 1);
  // English is built in: no file is opened, nothing changes
  EXPECT_EQ(set("en," + dir.file("absent.lng")), 1);
  EXPECT_EQ(set("EN,"), 1);
  EXPECT_STREQ(lang_translate("Two"), "Zwo");
  EXPECT_EQ(console, "");
  EXPECT_EQ(cfg_set_language(nullptr, 0), 0);
}

TEST_F(LanguageSetting, FileThatCannotBeOpened) {
  EXPECT_EQ(set("de," + dir.file("absent.lng")), 0);
  EXPECT_EQ(console, "Cannot open language file " + dir.file("absent.lng") + "\r\n");
  EXPECT_EQ(lang_count, 0);
}

// The key in the configuration file reaches the loader.
TEST_F(LanguageSetting, ThroughTheConfiguration) {
  const std::string lang = dir.write("k.lng", "\"No error\"\nsv: \"Inget fel\"\n");
  const std::string cfg = dir.write("KIWANO.CFG", "LANGUAGE = sv," + lang + "\n");
  cfg_table = cfg_main_table;
  ASSERT_GT(cfg_read_file(cfg.c_str()), 0);
  EXPECT_STREQ(lang_translate("No error"), "Inget fel");
}

TEST_F(LanguageSetting, FatalErrorsEndTheProgram) {
  const std::string bad = dir.write("bad.lng", "\"A\"\n\nde: \"B\"");
  const struct { std::string value; std::string out; } cases[] = {
      {"de," + bad, "\r\nline 3: Unexpected end-of-string\r\n"},
      {"deu," + bad, "\r\nIllegal LANGUAGE syntax\r\n"},
      {"d," + bad, "\r\nIllegal LANGUAGE syntax\r\n"},
      {"de", "\r\nIllegal LANGUAGE syntax\r\n"},
  };
  for (const auto& c : cases) {
    const auto r = kiwa_test::run_child([&] { char_out_hook = default_char_out; set(c.value); });
    EXPECT_EQ(r.exit_code, 1) << c.value;
    EXPECT_EQ(r.out, c.out) << c.value;
  }
  // the line counter of the previous file shows in a later syntax error
  const auto r = kiwa_test::run_child([&] {
    char_out_hook = default_char_out;
    const std::string good = dir.write("good.lng", "\"A\"\nde: \"B\"\n\n");
    set("de," + good);
    set("german," + good);
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "\r\nline 4: Illegal LANGUAGE syntax\r\n");
}

}  // namespace
