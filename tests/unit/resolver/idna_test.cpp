// International names: Punycode against RFC 3492's samples, the conversions
// of whole names through the code-page converters, and the choice of the
// converter from DOS.
#include <gtest/gtest.h>
#include <iconv.h>

#include <clocale>
#include <cwctype>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/misc.h"
#include "core/pcconfig.h"
#include "platform/dos.h"
#include "platform/machine.h"
#include "resolver/idna.h"
#include "resolver/punycode.h"
#include "support/link_wire.h"

namespace kiwa {
namespace {

// UTF-8 text of the tests as code points.
std::vector<uint32_t> code_points(const std::string& utf8) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < utf8.size();) {
    auto c = uint8_t(utf8[i]);
    int more = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    uint32_t cp = more == 0 ? c : c & (0x3F >> more);
    for (int k = 1; k <= more; ++k) cp = cp << 6 | (uint8_t(utf8[i + k]) & 0x3F);
    out.push_back(cp);
    i += size_t(more) + 1;
  }
  return out;
}

std::string encode(const std::vector<uint32_t>& cps, int* status = nullptr,
                   const std::vector<unsigned char>* flags = nullptr) {
  std::vector<char> out(256);
  size_t len = out.size();
  int st = punycode_encode(cps.size(), cps.data(), flags ? flags->data() : nullptr, &len, out.data());
  if (status) *status = st;
  return st == PUNYCODE_SUCCESS ? std::string(out.data(), len) : std::string();
}

// RFC 3492, section 7.1, (A) to (S); (I) carries an upper-case flag below.
struct sample {
  const char* id;
  const char* text;
  const char* ace;
};
const sample rfc_samples[] = {
    {"A", "ليهمابتكلموشعربي؟", "egbpdaj6bu4bxfgehfvwxn"},
    {"B", "他们为什么不说中文", "ihqwcrb4cv8a8dqg056pqjye"},
    {"C", "他們爲什麽不說中文", "ihqwctvzc91f659drss3x8bo0yb"},
    {"D", "Pročprostěnemluvíčesky", "Proprostnemluvesky-uyb24dma41a"},
    {"E", "למההםפשוטלאמדבריםעברית", "4dbcagdahymbxekheh6e0a7fei0b"},
    {"F", "यहलोगहिन्दीक्योंनहींबोलसकतेहैं", "i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd"},
    {"G", "なぜみんな日本語を話してくれないのか", "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa"},
    {"H", "세계의모든사람들이한국어를이해한다면얼마나좋을까",
     "989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c"},
    {"I", "почемужеонинеговорятпорусски", "b1abfaaepdrnnbgefbadotcwatmq2g4l"},
    {"J", "PorquénopuedensimplementehablarenEspañol", "PorqunopuedensimplementehablarenEspaol-fmd56a"},
    {"K", "TạisaohọkhôngthểchỉnóitiếngViệt", "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g"},
    {"L", "3年B組金八先生", "3B-ww4c5e180e575a65lsy2b"},
    {"M", "安室奈美恵-with-SUPER-MONKEYS", "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
    {"N", "Hello-Another-Way-それぞれの場所", "Hello-Another-Way--fc4qua05auwb3674vfr0b"},
    {"O", "ひとつ屋根の下2", "2-u9tlzr9756bt3uc0v"},
    {"P", "MajiでKoiする5秒前", "MajiKoi5-783gue6qz075azm5e"},
    {"Q", "パフィーdeルンバ", "de-jg4avhby1noc0d"},
    {"R", "そのスピードで", "d9juau41awczczp"},
    {"S", "-> $1.00 <-", "-> $1.00 <--"},
};

TEST(Punycode, EncodesAndDecodesTheRfcSamples) {
  for (const sample& s : rfc_samples) {
    std::vector<uint32_t> cps = code_points(s.text);
    EXPECT_EQ(encode(cps), s.ace) << s.id;
    std::vector<uint32_t> back(cps.size() + 4);
    size_t n = back.size();
    ASSERT_EQ(punycode_decode(std::strlen(s.ace), s.ace, &n, back.data(), nullptr), PUNYCODE_SUCCESS) << s.id;
    back.resize(n);
    EXPECT_EQ(back, cps) << s.id;
  }
}

TEST(Punycode, CaseFlagsComeBackAsTheyWent) {
  // The sample as the RFC writes it: its first code point flagged upper case.
  const char* ace = "b1abfaaepdrnnbgefbaDotcwatmq2g4l";
  std::vector<uint32_t> cps(40);
  std::vector<unsigned char> flags(40, 9);
  size_t n = cps.size();
  ASSERT_EQ(punycode_decode(std::strlen(ace), ace, &n, cps.data(), flags.data()), PUNYCODE_SUCCESS);
  cps.resize(n);
  flags.resize(n);
  std::vector<unsigned char> want(n, 0);
  want[0] = 1;
  EXPECT_EQ(flags, want);
  EXPECT_EQ(encode(cps, nullptr, &flags), ace);
  // Basic code points follow their flags too.
  std::vector<unsigned char> mixed = {1, 0, 0, 0};
  EXPECT_EQ(encode(code_points("abcü"), nullptr, &mixed), "Abc-joa");
}

TEST(Punycode, BadInputOverflowAndRoomGiveTheirStatus) {
  struct decode_case {
    const char* input;
    size_t room;
    int status;
  } decodes[] = {
      {"bcher-kva", 6, PUNYCODE_SUCCESS},
      {"bcher-kva", 5, PUNYCODE_BIG_OUTPUT},   // room for the basic ones only
      {"bcher-kva", 3, PUNYCODE_BIG_OUTPUT},
      {"bcher-kv!", 6, PUNYCODE_BAD_INPUT},
      {"bcher-kv", 6, PUNYCODE_BAD_INPUT},     // ends inside a number
      {"b\xC3\xBC-kva", 9, PUNYCODE_BAD_INPUT},
      {"-kva", 6, PUNYCODE_BAD_INPUT},         // a leading delimiter is no delimiter
      {"99999999999999", 20, PUNYCODE_OVERFLOW},
      {"", 0, PUNYCODE_SUCCESS},
  };
  for (const auto& c : decodes) {
    // The output is exactly as large as its room: a write past it is caught.
    std::vector<uint32_t> out(c.room);
    std::vector<unsigned char> flags(c.room);
    size_t n = c.room;
    EXPECT_EQ(punycode_decode(std::strlen(c.input), c.input, &n, out.data(), flags.data()), c.status)
        << c.input;
  }

  struct encode_case {
    std::vector<uint32_t> input;
    size_t room;
    int status;
  } encodes[] = {
      {code_points("bücher"), 9, PUNYCODE_SUCCESS},
      {code_points("bücher"), 8, PUNYCODE_BIG_OUTPUT},
      {code_points("bücher"), 5, PUNYCODE_BIG_OUTPUT},
      {code_points("bücher"), 0, PUNYCODE_BIG_OUTPUT},
      {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 0xFFFFFFFFu}, 64, PUNYCODE_OVERFLOW},
      {{}, 0, PUNYCODE_SUCCESS},
  };
  for (const auto& c : encodes) {
    std::vector<char> out(c.room);
    size_t n = c.room;
    EXPECT_EQ(punycode_encode(c.input.size(), c.input.data(), nullptr, &n, out.data()), c.status)
        << c.room;
  }
}

TEST(Punycode, DigitsAndAdaptation) {
  EXPECT_EQ(punycode_digit(0, 0), 'a');
  EXPECT_EQ(punycode_digit(25, 1), 'Z');
  EXPECT_EQ(punycode_digit(26, 1), '0');
  EXPECT_EQ(punycode_digit(35, 0), '9');
  // The first adaptation damps by 700, later ones halve.
  EXPECT_EQ(punycode_adapt(0, 1, 1), 0u);
  EXPECT_EQ(punycode_adapt(700, 1, 1), punycode_adapt(2, 1, 0));
  EXPECT_GT(punycode_adapt(100000, 1, 0), 36u);
}

// --- Whole names through the code pages ---------------------------------------

// The conversion of a name in a buffer of `size` bytes: the result, or
// "FAIL" with the buffer checked to be as it was.
std::string convert(int (*fn)(char*, size_t*), const std::string& name, size_t size = 240) {
  std::vector<char> buf(std::max(size, name.size() + 1), '#');
  std::memcpy(buf.data(), name.c_str(), name.size() + 1);
  std::vector<char> before = buf;
  size_t n = size;
  if (!fn(buf.data(), &n)) {
    EXPECT_EQ(buf, before) << "a failed conversion changed the buffer";
    return "FAIL";
  }
  EXPECT_EQ(n, std::strlen(buf.data()));
  return buf.data();
}
std::string to_ace(const std::string& name, size_t size = 240) { return convert(IDNA_convert_to_ACE, name, size); }
std::string from_ace(const std::string& name, size_t size = 240) { return convert(IDNA_convert_from_ACE, name, size); }

struct name_case {
  uint16_t page;     // 0: no converter
  const char* name;  // what is converted
  const char* want;  // what it becomes; "FAIL" when the conversion fails
};

// Each case in its code page through one of the conversions.
template <size_t N> void check_cases(const name_case (&cases)[N], int (*fn)(char*, size_t*)) {
  for (const name_case& c : cases) {
    idna_reset();
    if (c.page) {
      ASSERT_EQ(iconv_init(c.page), 1) << c.page;
    }
    EXPECT_EQ(convert(fn, c.name), c.want) << c.page << " " << c.name;
  }
}

const name_case to_ace_cases[] = {
    {850, "\x84" "bc", "xn--bc-uia"},
    {437, "\x84" "bc", "xn--bc-uia"},
    {850, "b\x81" "cher.kiwa.test", "xn--bcher-kva.kiwa.test"},
    // Letters keep their case: no lowering, no normalisation.
    {850, "\x8E" "bc", "xn--bc-3fa"},
    {850, "\x8E" "BC", "xn--BC-3fa"},
    {850, "B\x9A" "CHER", "xn--BCHER-2pa"},
    {850, "WWW.Kiwa.TEST", "WWW.Kiwa.TEST"},
    // A trailing dot gives what the name without it gives.
    {850, "\x84" "bc.kiwa.test.", "xn--bc-uia.kiwa.test"},
    {850, "www.kiwa.test.", "www.kiwa.test"},
    // No label is lost, however many there are.
    {850, "a.b.c.d.e.f.g.h.\x84" "bc", "a.b.c.d.e.f.g.h.xn--bc-uia"},
    {850, "a.b.c.d.e.f.g.h.i.j", "a.b.c.d.e.f.g.h.i.j"},
    // A label in ACE form is left as it is.
    {850, "xn--bc-uia.\x84" "bc", "xn--bc-uia.xn--bc-uia"},
    {857, "\x98" "stanbul", "xn--stanbul-ifb"},
    {853, "\x86" "ielo", "xn--ielo-uta"},
    {853, "\x8F" "ielo", "xn--ielo-pta"},
    {932, "\x93\xFA\x96\x7B", "xn--wgv71a"},
    {943, "\x93\xFA\x96\x7B", "xn--wgv71a"},
    // Letters of CP1255 that a mark may follow are held back by the
    // converter: each label's end brings out the last one.
    {1255, "\xE0", "xn--4db"},
    {1255, "\xF9\xEC\xE5\xED", "xn--9dbne9b"},
    {1255, "\xE0\xC7", "xn--tn6c"},
    {1255, "\xE0.\xE0", "xn--4db.xn--4db"},
    {1258, "a\xEC" "b", "xn--b-tfa"},
    // Refused characters, and any such byte without a converter, fail: no
    // placeholder reaches the name.
    {1252, "a\x81" "b", "FAIL"},
    {0, "\x84" "bc", "FAIL"},
    {0, "plain.ascii", "plain.ascii"},
    // A control character would reach the query name.
    {850, "\x84\x01", "FAIL"},
    {850, "\x84\t", "FAIL"},
};

TEST(Idna, NamesToAsciiCompatibleForm) {
  check_cases(to_ace_cases, IDNA_convert_to_ACE);
}

const name_case from_ace_cases[] = {
    {850, "xn--bc-uia", "\x84" "bc"},
    {850, "xn--bcher-kva.kiwa.test", "b\x81" "cher.kiwa.test"},
    {850, "xn--BC-3fa", "\x8E" "BC"},
    {850, "WWW.Kiwa.TEST", "WWW.Kiwa.TEST"},
    {850, "a.b.c.d.e.f.g.h.xn--bc-uia", "a.b.c.d.e.f.g.h.\x84" "bc"},
    {850, "xn--.kiwa", "xn--.kiwa"},
    {857, "xn--stanbul-ifb", "\x98" "stanbul"},
    {853, "xn--ielo-pta", "\x8F" "ielo"},
    {932, "xn--wgv71a", "\x93\xFA\x96\x7B"},
    {1255, "xn--tn6c", "\xE0\xC7"},
    // A label the page cannot show whole stays in its ACE form.
    {437, "xn--ielo-pta.kiwa", "xn--ielo-pta.kiwa"},
    {850, "xn--wgv71a.xn--bc-uia", "xn--wgv71a.\x84" "bc"},
    {0, "xn--bc-uia.kiwa", "xn--bc-uia.kiwa"},
    // CP1046 writes the isolated form of sheen as the letter itself: shown,
    // that would name another host.
    {1046, "xn--me7c.kiwa", "xn--me7c.kiwa"},
    {1046, "xn--zgb.kiwa", "\xD4.kiwa"},
    // Punycode that does not decode fails the conversion.
    {850, "xn--bc-ui!", "FAIL"},
    {850, "xn--99999999999999.kiwa", "FAIL"},
};

TEST(Idna, NamesBackFromAsciiCompatibleForm) {
  check_cases(from_ace_cases, IDNA_convert_from_ACE);
}

TEST(Idna, ALabelOver79BytesStaysInAceForm) {
  ASSERT_EQ(iconv_init(850), 1);
  std::vector<uint32_t> cps(80, 0xFC);
  std::string ace = "xn--" + encode(cps);
  EXPECT_EQ(from_ace(ace + ".kiwa", 400), ace + ".kiwa");
  cps.resize(79);
  EXPECT_EQ(from_ace("xn--" + encode(cps), 400), std::string(79, '\x81'));
  // To ACE, a label of more characters than a label holds fails.
  EXPECT_EQ(to_ace(std::string(79, '\x81'), 400), "xn--" + encode(cps));
  EXPECT_EQ(to_ace(std::string(80, '\x81'), 400), "FAIL");
}

TEST(Idna, AResultThatDoesNotFitFails) {
  ASSERT_EQ(iconv_init(850), 1);
  // "xn--bc-uia.kiwa" is 15 characters and needs 16 bytes.
  EXPECT_EQ(to_ace("\x84" "bc.kiwa", 16), "xn--bc-uia.kiwa");
  EXPECT_EQ(to_ace("\x84" "bc.kiwa", 15), "FAIL");
  EXPECT_EQ(from_ace("xn--bc-uia", 4), "\x84" "bc");
  EXPECT_EQ(from_ace("xn--bc-uia.kiwa", 9), "\x84" "bc.kiwa");
  EXPECT_EQ(from_ace("xn--bc-uia.kiwa", 8), "FAIL");
}

TEST(Idna, SplitLabelsKeepsEightSlots) {
  char** labels = split_labels("a.b.c.d.e.f.g.h.i.");
  std::vector<std::string> got;
  for (char** l = labels; *l; ++l) got.push_back(*l);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
  EXPECT_EQ(split_labels("")[0], nullptr);
  got.clear();
  for (char** l = split_labels("www.kiwa."); *l; ++l) got.push_back(*l);
  EXPECT_EQ(got, (std::vector<std::string>{"www", "kiwa"}));
  EXPECT_EQ(std::strlen(split_labels(std::string(100, 'x').c_str())[0]), 79u);
}

TEST(Idna, IconvInitTakesTheRowsOfTheTable) {
  EXPECT_EQ(iconv_current(), nullptr);
  EXPECT_EQ(iconv_init(1252), 1);
  ASSERT_NE(iconv_current(), nullptr);
  EXPECT_STREQ(iconv_current()->name, "CP1252");
  EXPECT_EQ(iconv_init(1200), 0);
  EXPECT_STREQ(iconv_current()->name, "CP1252");
  EXPECT_EQ(iconv_init(853), 1);
  EXPECT_STREQ(iconv_current()->name, "CP853");
  EXPECT_EQ(iconv_init(943), 1);
  EXPECT_STREQ(iconv_current()->name, "CP943");
  // Every row of the table has its converter on this machine.
  int rows = 0;
  for (const codepage_desc* row = codepage_table; row->name; ++row, ++rows)
    EXPECT_EQ(iconv_init(row->number), 1) << row->name;
  EXPECT_EQ(rows, CODEPAGE_ROWS);
}

TEST(Idna, TheActiveCodePageComesFromDos) {
  struct {
    uint8_t major, minor;
    int page;
    uint16_t active;
    int chosen;
  } rows[] = {
      {6, 22, 850, 850, 1},
      {3, 30, 852, 852, 1},
      {3, 2, 850, 0, 0},     // DOS 3.2 has no global code page
      {6, 22, 0, 0, 0},      // DOS refuses the call
      {6, 22, 1200, 1200, 0},
  };
  for (const auto& r : rows) {
    idna_reset();
    emu::machine_stop();
    emu::dos_set_version(r.major, r.minor);
    emu::dos_set_code_page(r.page);
    misc_reset();
    misc_init();
    EXPECT_EQ(get_active_codepage(), r.active) << r.page;
    EXPECT_EQ(iconv_init(0), r.chosen) << r.page;
  }
}

TEST(Idna, CountryInfoFromDos) {
  emu::dos_set_version(6, 22);
  misc_init();
  EXPECT_EQ(get_country_info(), 1);
  EXPECT_EQ(country_info_copy[2], '$');
  EXPECT_EQ(country_info_copy[9], '.');
  emu::machine_stop();
  emu::dos_set_version(2, 11);
  misc_reset();
  misc_init();
  EXPECT_EQ(get_country_info(), 0);
}

TEST(Idna, DiagnosticsNameTheModuleAndLine) {
  debug_level = 3;
  ASSERT_EQ(iconv_init(850), 1);
  {
    kiwa_test::output_capture out;
    ASSERT_EQ(iconv_init(852), 1);
    EXPECT_EQ(iconv_init(850), 1);
    EXPECT_EQ(to_ace("\x84" "bc"), "xn--bc-uia");
    EXPECT_TRUE(out.contains("idna(")) << out.text();
    EXPECT_TRUE(out.contains("): iconv_init: codepage 850\n")) << out.text();
    EXPECT_TRUE(out.contains("): \x84 -> u+00E4\n")) << out.text();
    EXPECT_TRUE(out.contains("): punycode_encode: status 0, out_len 6, out_buf `bc-uia'\n")) << out.text();
    EXPECT_TRUE(out.contains("): IDNA_convert_to_ACE: `xn--bc-uia', 10 bytes\n")) << out.text();
  }
  {
    kiwa_test::output_capture out;
    EXPECT_EQ(from_ace("xn--bc-uia"), "\x84" "bc");
    EXPECT_TRUE(out.contains("): u+00E4 -> \x84\n")) << out.text();
    EXPECT_TRUE(out.contains("): IDNA_convert_from_ACE: `\x84" "bc', 3 bytes\n")) << out.text();
  }
  ASSERT_EQ(iconv_init(1252), 1);
  {
    kiwa_test::output_capture out;
    EXPECT_EQ(to_ace("\x81"), "FAIL");
    EXPECT_TRUE(out.contains("): iconv_to_unicode failed; -2, Illegal sequence\n")) << out.text();
  }
  debug_level = 0;
  kiwa_test::output_capture out;
  EXPECT_EQ(to_ace("\x81"), "FAIL");
  EXPECT_EQ(out.text(), "");
}

TEST(IconvStrerror, Texts) {
  const char* want[] = {"Unknown", "Illegal Unicode", "Illegal sequence", "Output buffer too small",
                        "Input sequence too short", "Input sequence 1 byte too short",
                        "Input sequence 2 bytes too short", "Input sequence 3 bytes too short", "Unknown"};
  for (int code = 0; code >= -8; --code) EXPECT_STREQ(iconv_strerror(code), want[-code]) << code;
}

// --- Code page 853, which the C library lacks ---------------------------------

TEST(Cp853, TheTableIsABijectionWithThePublishedPoints) {
  std::set<uint16_t> seen;
  int used = 0;
  for (uint16_t u : cp853_upper) {
    if (!u) continue;
    ++used;
    EXPECT_GE(u, 0xA0) << std::hex << u;
    EXPECT_TRUE(seen.insert(u).second) << "U+" << std::hex << u << " twice";
  }
  EXPECT_EQ(used, 121);
  EXPECT_EQ(cp853_upper[0x80 - 0x80], 0x00C7);
  EXPECT_EQ(cp853_upper[0x86 - 0x80], 0x0109);
  EXPECT_EQ(cp853_upper[0x8F - 0x80], 0x0108);
  EXPECT_EQ(cp853_upper[0x98 - 0x80], 0x0130);
  // Each byte and its code point convert into each other.
  cp_state none{};
  for (int b = 0; b < 256; ++b) {
    uint8_t in = uint8_t(b);
    uint32_t wc[2];
    int count = 0;
    int used_bytes = cp853_to_unicode(none, wc, &count, &in, 1);
    if (b >= 0x80 && !cp853_upper[b - 0x80]) {
      EXPECT_EQ(used_bytes, CP_ILLEGAL_SEQUENCE) << b;
      continue;
    }
    ASSERT_EQ(used_bytes, 1) << b;
    ASSERT_EQ(count, 1);
    uint8_t out[4];
    ASSERT_EQ(cp853_from_unicode(none, out, wc[0], 4), 1) << b;
    EXPECT_EQ(out[0], b);
  }
  uint8_t out[4];
  EXPECT_EQ(cp853_from_unicode(none, out, 0x00B7, 4), CP_ILLEGAL_UNICODE);
  EXPECT_EQ(cp853_from_unicode(none, out, 0x0108, 0), CP_OUTPUT_TOO_SMALL);
}

// The page serves the languages of ISO 8859-3: it holds every letter of it,
// as the C library's ISO-8859-3 converter lists them.
TEST(Cp853, HoldsEveryLetterOfLatin3) {
  const char* was = std::setlocale(LC_CTYPE, nullptr);
  std::string saved = was ? was : "C";
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  iconv_t cd = iconv_open("UCS-4LE", "ISO-8859-3");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  int letters = 0;
  for (int b = 0xA0; b < 0x100; ++b) {
    char in = char(b);
    char* ip = &in;
    size_t il = 1;
    uint32_t wc = 0;
    char* op = reinterpret_cast<char*>(&wc);
    size_t ol = sizeof wc;
    if (iconv(cd, &ip, &il, &op, &ol) == size_t(-1) || !std::iswalpha(wint_t(wc))) continue;
    ++letters;
    bool held = false;
    for (uint16_t u : cp853_upper) held = held || u == wc;
    EXPECT_TRUE(held) << "U+" << std::hex << wc;
  }
  iconv_close(cd);
  std::setlocale(LC_CTYPE, saved.c_str());
  EXPECT_GE(letters, 70);
}

}  // namespace
}  // namespace kiwa
