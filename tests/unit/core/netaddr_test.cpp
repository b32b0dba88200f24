// Address text against glibc's inet_pton, inet_ntop, inet_network and the
// class-based helpers as an independent oracle. Where the stack means to
// differ, the case says so and checks both sides.
#include "core/netaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "core/errtext.h"

namespace {

using namespace kiwa;

// inet_ntop writes hex digits in lower case and the stack in upper case. The cast matters because
// toupper is undefined for a negative char.
std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

uint32_t host_order(const uint8_t b[4]) {
  // The casts come before the shifts because a uint8_t is promoted to a signed int, where a first
  // byte of 128 or more shifted by 24 would overflow. The bytes 10, 2, 3, 4 give 0x0A020304.
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

TEST(NetAddr, Ip4ToTextCallerBufferAndAlternatingPair) {
  char buf[16];
  EXPECT_STREQ(ip4_to_text(buf, 0x0A000001), "10.0.0.1");
  EXPECT_STREQ(ip4_to_text(buf, 0xFFFFFFFF), "255.255.255.255");
  EXPECT_STREQ(ip4_to_text(buf, 0), "0.0.0.0");

  const char* a = ip4_to_text(nullptr, 0x0A000001);
  const char* b = ip4_to_text(nullptr, 0x0A000002);
  const char* c = ip4_to_text(nullptr, 0x0A000003);
  EXPECT_EQ(a, c);  // two buffers alternate: the third result reuses the first
  EXPECT_STREQ(b, "10.0.0.2");
  EXPECT_STREQ(c, "10.0.0.3");
}

TEST(NetAddr, DottedText) {
  // The two columns are separate questions. dotted goes by the characters used, so even an empty
  // text passes and a minus sign or letter doesn't; ip is the value read regardless of that
  // verdict. 300 is 0x12C, of which 0x2C remains, and a missing fourth number gives 0.
  const struct { const char* text; int dotted; uint32_t ip; } cases[] = {
      {"10.1.2.3", 1, 0x0A010203},
      {"[10.1.2.3]", 1, 0x0A010203},
      {"1.2.3", 1, 0},
      {"300.1.1.1", 1, 0x2C010101},  // atoi's value, low byte kept
      {"1.2.3.4.5", 1, 0x01020304},  // text after the fourth number ignored
      {" 1. 2. 3. 4", 1, 0x01020304},
      {"", 1, 0},
      {"1.2.3.x", 0, 0x01020300},
      {"-1.2.3.4", 0, 0xFF020304},
      {"99999999999.1.1.1", 1, 0xFF010101},  // overlong number: no overflow trap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_dotted_text(c.text), c.dotted);
    EXPECT_EQ(dotted_to_ip4(c.text), c.ip);
  }
}

// One decimal number; inet_aton (which also takes one number) agrees wherever
// the stack accepts. The stack refuses small numbers and a zero low byte on
// purpose (inet_aton accepts those).
TEST(NetAddr, DotlessDecimal) {
  // An ip of 0 means refused. 16777215 is 0x00FFFFFF and too small, 167772160 is 0x0A000000 with a
  // zero low byte, and 4294967553 is 2^32 + 257, which would come out as 0x0101 if it wrapped.
  const struct { const char* text; uint32_t ip; bool aton_agrees; } cases[] = {
      {"167772161", 0x0A000001, true},
      {"[167772161]", 0x0A000001, false},
      {"16777215", 0, false},
      {"16777217", 0x01000001, true},
      {"167772160", 0, false},
      {"4294967295", 0xFFFFFFFF, true},
      {"4294967296", 0, true},   // above 32 bits: refused, not wrapped to 0.0.0.0
      {"4294967553", 0, true},   // would wrap to 0.0.1.1
      {"9999999999", 0, true},
      {"00167772161", 0, false}, // an eleventh digit
      {"1.2", 0, false},
      {"12a45678", 0, true},
      {"", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A marker value: it must still be there after a refusal, so callers can keep a default in
    // their variable.
    uint32_t out = 0x12345678;
    EXPECT_EQ(parse_dotless_ip4(c.text, &out), c.ip ? 1 : 0);
    EXPECT_EQ(out, c.ip ? c.ip : 0x12345678u);
    // The result pointer may be null when only the verdict is wanted.
    EXPECT_EQ(parse_dotless_ip4(c.text, nullptr), c.ip ? 1 : 0);
    EXPECT_EQ(dotless_to_ip4(c.text), c.ip);
    EXPECT_EQ(text_to_ip4(c.text), c.ip);
    // inet_aton is asked only where both sides should decide alike. It stores network order, hence
    // ntohl before comparing.
    if (c.aton_agrees) {
      in_addr a{};
      const int ok = inet_aton(c.text, &a);
      EXPECT_EQ(ok != 0, c.ip != 0);
      if (ok) { EXPECT_EQ(ntohl(a.s_addr), c.ip); }
    }
  }
}

TEST(NetAddr, TextToIp4) {
  // Dotted and single-number forms both go through this one function. 0 stands for no address, so
  // a host name and an incomplete address give the same answer.
  const struct { const char* text; uint32_t ip; } cases[] = {
      {"10.0.0.1", 0x0A000001}, {"167772161", 0x0A000001}, {"host.example", 0},
      {"1.2.3", 0},             {"[10.0.0.1]", 0x0A000001}, {"255.255.255.255", 0xFFFFFFFF},
  };
  for (const auto& c : cases) EXPECT_EQ(text_to_ip4(c.text), c.ip) << c.text;
}

TEST(NetAddr, NetworkOrderForms) {
  const uint8_t bytes[4] = {192, 168, 7, 9};
  uint32_t net;
  // Copying the bytes gives network order whatever the byte order of the machine.
  std::memcpy(&net, bytes, 4);
  EXPECT_STREQ(ip4_net_to_text(net), "192.168.7.9");
  EXPECT_EQ(text_to_ip4_net("192.168.7.9"), net);
  // The failure value has the same bits as 255.255.255.255. The checked form below reports success
  // separately, so it can tell that address from a failure.
  EXPECT_EQ(text_to_ip4_net("no.such.host"), 0xFFFFFFFFu);

  const char* r[5];
  for (int i = 0; i < 5; ++i) r[i] = ip4_net_to_text(net);
  // The fifth result reuses the first buffer, so a text stays valid through three further calls.
  EXPECT_NE(r[0], r[3]);  // a ring of four
  EXPECT_EQ(r[0], r[4]);

  char buf[16];
  EXPECT_EQ(ip4_net_to_text_buf(net, buf, 16), buf);
  EXPECT_STREQ(buf, "192.168.7.9");
  // Fifteen bytes would hold this 11-character text, but the function asks for 16, enough for the
  // longest address with its end mark, before it writes anything.
  EXPECT_EQ(ip4_net_to_text_buf(net, buf, 15), nullptr);
  EXPECT_EQ(ip4_net_to_text_buf(net, nullptr, 16), nullptr);

  uint32_t out = 0;
  EXPECT_EQ(text_to_ip4_net_checked("255.255.255.255", &out), 1);
  EXPECT_EQ(out, 0xFFFFFFFFu);
  out = 7;
  // On failure the earlier value 7 stays in out.
  EXPECT_EQ(text_to_ip4_net_checked("a.host.name", &out), 0);
  EXPECT_EQ(out, 7u);
  EXPECT_EQ(text_to_ip4_net_checked("192.168.7.9", &out), 1);
  EXPECT_EQ(out, net);
}

// Against inet_pton(AF_INET). Intended difference: the stack allows leading
// zeros in a number (glibc refuses them).
TEST(NetAddr, StrictIp4AgainstInetPton) {
  // leading_zero marks only the cases where the verdicts differ. "1.2.3.0256" has a leading zero
  // too, but its value is above 255, so both sides refuse it and the flag is false.
  const struct { const char* text; bool leading_zero; } cases[] = {
      {"1.2.3.4", false},     {"255.255.255.255", false}, {"0.0.0.0", false},
      {"256.1.1.1", false},   {"1.2.3", false},           {"1.2.3.4.5", false},
      {"1..2.3", false},      {".1.2.3", false},          {"1.2.3.", false},
      {"1.2.3.4.", false},    {" 1.2.3.4", false},        {"1.2.3.4 ", false},
      {"1.2.3.a", false},     {"", false},                {"1.2.3.4000", false},
      {"01.2.3.4", true},     {"1.2.3.004", true},        {"0000000001.2.3.4", true},
      {"1.2.3.0255", true},   {"1.2.3.0256", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t ours[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    uint8_t theirs[4] = {};
    const int ok = text_to_ip4_strict(c.text, ours);
    const int glibc = inet_pton(AF_INET, c.text, theirs);
    // glibc refuses these texts and so has no bytes to compare with; the value read from such a
    // text is checked after the loop.
    if (c.leading_zero) {
      EXPECT_EQ(glibc, 0);
      ASSERT_EQ(ok, 1);
    } else {
      ASSERT_EQ(ok, glibc);
      if (ok) { EXPECT_EQ(0, std::memcmp(ours, theirs, 4)); }
    }
    if (!ok) { EXPECT_EQ(ours[0], 0xEE); }  // nothing stored on failure
    // The general entry point must reach the same verdict as the strict parser when given the IPv4
    // family.
    EXPECT_EQ(text_to_addr(addr_family_ip4, c.text, ours), ok);
  }
  uint8_t b[4];
  // The zeros are plain padding and don't switch to octal: 010 is read as 10, not 8.
  ASSERT_EQ(text_to_ip4_strict("010.002.003.004", b), 1);
  EXPECT_EQ(host_order(b), 0x0A020304u);
}

// Against inet_pton(AF_INET6). Intended difference: leading zeros in the
// dotted tail, as in the IPv4 form.
TEST(NetAddr, Ip6TextAgainstInetPton) {
  // The table holds no expected addresses: for unmarked rows inet_pton supplies both the verdict
  // and the bytes. Among the less obvious refusals, "00001::1" has a group of more than four
  // digits, and "1:2:3:4::5:6:7:8" already has eight words, leaving none for the double colon.
  const struct { const char* text; bool leading_zero; } cases[] = {
      {"::", false},
      {"::1", false},
      {"1::", false},
      {"1::2", false},
      {"fe80::1:2", false},
      {"FE80::ABCD:ef01", false},
      {"2001:db8:0:0:1:0:0:1", false},
      {"1:2:3:4:5:6:7:8", false},
      {"1:2:3:4:5:6:7::", false},
      {"::2:3:4:5:6:7:8", false},
      {"::ffff:1.2.3.4", false},
      {"::1.2.3.4", false},
      {"1:2:3:4:5:6:1.2.3.4", false},
      {"1::5:6:1.2.3.4", false},
      {"0000:0000::ffff", false},
      // malformed: every one refused
      {"1::2::3", false},
      {"::1::", false},
      {":::", false},
      {"1:::2", false},
      {"12345::1", false},
      {"00001::1", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1:2:3:4:5:6:7:8::", false},
      {"1:2:3:4::5:6:7:8", false},
      {"::1:2:3:4:5:6:7:8", false},
      {":1::", false},
      {":", false},
      {"1:", false},
      {"1::2:", false},
      {"1:2:3:4:5:6:7:8:", false},
      {"1:2:3:4:5:6:7", false},
      {"", false},
      {"1.2.3.4", false},
      {"::1.2.3", false},
      {"::1.2.3.4.5", false},
      {"::256.1.1.1", false},
      {"1:2:3:4:5:6:7:1.2.3.4", false},
      {"::ab.1.2.3", false},
      {"::1.2.3.4:5", false},
      {"g::1", false},
      {"1: :2", false},
      {" ::1", false},
      {"::1 ", false},
      {"::ffff:01.2.3.4", true},
      {"::001.002.003.004", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t ours[16];
    // Filled with 0xEE so that a refused text can be seen to have stored nothing in the first
    // byte.
    std::memset(ours, 0xEE, sizeof(ours));
    uint8_t theirs[16] = {};
    const int ok = text_to_addr(addr_family_ip6, c.text, ours);
    const int glibc = inet_pton(AF_INET6, c.text, theirs);
    if (c.leading_zero) {
      EXPECT_EQ(glibc, 0);
      EXPECT_EQ(ok, 1);
      continue;
    }
    ASSERT_EQ(ok, glibc);
    if (ok) {
      EXPECT_EQ(0, std::memcmp(ours, theirs, 16));
      // text_to_ip6 hands back a pointer to the address instead of filling a buffer, and null for
      // a refused text. It has to agree with text_to_addr both ways.
      const uint8_t* s = text_to_ip6(c.text);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(0, std::memcmp(s, theirs, 16));
    } else {
      EXPECT_EQ(ours[0], 0xEE);
      EXPECT_EQ(text_to_ip6(c.text), nullptr);
    }
  }
}

// Against inet_ntop(AF_INET6) over every pattern of zero words (and the two
// IPv4 forms). Intended difference: the stack prints hex digits upper-case.
TEST(NetAddr, Ip6ToTextAgainstInetNtop) {
  // A fixed seed makes a failing pattern come back on the next run.
  std::mt19937 rng(7);
  for (int pattern = 0; pattern < 256; ++pattern) {
    for (int variant = 0; variant < 4; ++variant) {
      uint8_t a[16];
      for (int w = 0; w < 8; ++w) {
        unsigned v = 0;
        // Bit w of pattern says whether word w is non-zero, so 256 patterns cover all arrangements
        // of zero words. The remainder is at most 0xFFFE, and adding 1 keeps the word between 1
        // and 0xFFFF, never zero by accident.
        if (pattern & (1 << w)) v = variant == 0 ? 1u : (rng() % 0xFFFF) + 1;
        a[2 * w] = uint8_t(v >> 8);
        a[2 * w + 1] = uint8_t(v);
      }
      // The mask tests words 0 to 4. When they are all zero, bytes 10 and 11, which are word 5,
      // become 0xFFFF and the address takes the mapped IPv4 form. The other IPv4 form needs no
      // help: pattern 0xC0 leaves words 0 to 5 zero.
      if (variant == 3 && (pattern & 0x1F) == 0) a[10] = a[11] = 0xFF;  // mapped
      char theirs[INET6_ADDRSTRLEN];
      ASSERT_NE(inet_ntop(AF_INET6, a, theirs, sizeof(theirs)), nullptr);
      char ours[50];
      ASSERT_EQ(addr_to_text(addr_family_ip6, a, ours, sizeof(ours)), ours);
      EXPECT_EQ(std::string(ours), upper(theirs)) << "pattern " << pattern;
      EXPECT_STREQ(ip6_to_text(a), ours);
      // and back again
      uint8_t back[16];
      // Reading the printed text back must give the same 16 bytes, which also covers upper-case
      // digits and dotted tails as input.
      ASSERT_EQ(text_to_addr(addr_family_ip6, ours, back), 1) << ours;
      EXPECT_EQ(0, std::memcmp(a, back, 16)) << ours;
    }
  }
}

TEST(NetAddr, Ip6ToTextForms) {
  // The double colon replaces the longest run of zero words. In 1:0:0:2:0:0:0:3 that is the second
  // run, three words against two. A single zero word is written out as 0.
  const struct { const char* text; const char* printed; } cases[] = {
      {"::1", "::1"},
      {"::ffff:10.0.0.1", "::FFFF:10.0.0.1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},  // of equal runs the first
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"::", "::"},
      {"abcd::", "ABCD::"},
  };
  for (const auto& c : cases) {
    uint8_t a[16];
    ASSERT_EQ(text_to_addr(addr_family_ip6, c.text, a), 1) << c.text;
    EXPECT_STREQ(ip6_to_text(a), c.printed);
  }
}

TEST(NetAddr, TextBuffersTooSmallOrFamilyUnknown) {
  uint8_t a[16];
  ASSERT_EQ(text_to_addr(addr_family_ip6, "1:0:0:2:0:0:0:3", a), 1);
  char buf[50];
  // The error code is cleared before each failing call, so a code left by an earlier one can't
  // satisfy the check.
  set_stack_errno(0);
  // The text has 10 characters, so a size of 10 leaves no room for the end mark and the call fails
  // instead of cutting the text short.
  EXPECT_EQ(addr_to_text(addr_family_ip6, a, buf, 10), nullptr);
  EXPECT_EQ(stack_errno, E_NOSPC);
  EXPECT_EQ(errno, E_NOSPC);
  EXPECT_STREQ(addr_to_text(addr_family_ip6, a, buf, 11), "1:0:0:2::3");  // 10 + NUL

  const uint8_t v4[4] = {10, 20, 30, 40};
  set_stack_errno(0);
  EXPECT_EQ(ip4_to_text_sized(v4, buf, 11), nullptr);
  EXPECT_EQ(stack_errno, E_NOSPC);
  EXPECT_STREQ(ip4_to_text_sized(v4, buf, 12), "10.20.30.40");
  EXPECT_STREQ(addr_to_text(addr_family_ip4, v4, buf, sizeof(buf)), "10.20.30.40");

  set_stack_errno(0);
  // An unknown family gives -1, which callers can tell from the 0 for a text that can't be read.
  EXPECT_EQ(text_to_addr(7, "1.2.3.4", a), -1);
  EXPECT_EQ(stack_errno, E_AFNOSUPPORT);
  set_stack_errno(0);
  EXPECT_EQ(addr_to_text(7, a, buf, sizeof(buf)), nullptr);
  EXPECT_EQ(stack_errno, E_AFNOSUPPORT);

  // ip6_to_text keeps four results apart
  const char* r[5];
  for (int i = 0; i < 5; ++i) r[i] = ip6_to_text(a);
  EXPECT_NE(r[0], r[3]);
  EXPECT_EQ(r[0], r[4]);
}

// Against inet_network. Intended differences: a part above 255 keeps its low
// byte (glibc refuses it), and white space ends the text whatever follows.
TEST(NetAddr, NetNumberAgainstInetNetwork) {
  const struct { const char* text; bool differs; uint32_t ours; } cases[] = {
      {"10", false, 0},         {"10.1", false, 0},       {"10.1.2", false, 0},
      {"10.1.2.3", false, 0},   {"10.1.2.3.4", false, 0}, {"", false, 0},
      {"10.", false, 0},        {"10..1", false, 0},      {".1", false, 0},
      {"0x", false, 0},         {"0xA", false, 0},        {"0X1f.010", false, 0},
      {"077", false, 0},        {"08", false, 0},         {"10x", false, 0},
      {" 10", false, 0},        {"1.2.3.4 ", false, 0},   {"0", false, 0},
      {"0xff.0XFF", false, 0},  {"255.255.255.254", false, 0},
      {"256", true, 0},         {"300.1", true, 0x2C01},  {"0x100", true, 0},
      {"10 x", true, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const uint32_t glibc = inet_network(c.text);
    if (c.differs) {
      EXPECT_EQ(glibc, 0xFFFFFFFFu);
      EXPECT_EQ(net_number_from_text(c.text), c.ours);
    } else {
      EXPECT_EQ(net_number_from_text(c.text), glibc);
    }
  }
  EXPECT_EQ(net_number_from_text("10"), 10u);
  // Each further part moves the earlier ones up by a byte: 10 * 256 + 1 = 2561. Short texts aren't
  // moved to the top of the address, so "10" stays 10.
  EXPECT_EQ(net_number_from_text("10.1"), 2561u);
}

TEST(NetAddr, ClassPartsAgainstGlibc) {
  std::mt19937 rng(11);
  // The fixed values are the first and last addresses around each class boundary, where a wrong
  // comparison would show; the random ones fill the space between.
  std::vector<uint32_t> addrs = {0,          0x7FFFFFFF, 0x80000000, 0xBFFFFFFF,
                                 0xC0000000, 0xDFFFFFFF, 0xE0000001, 0xFFFFFFFF};
  for (int i = 0; i < 2000; ++i) addrs.push_back(rng());
  for (uint32_t host : addrs) {
    // The stack's functions and glibc's both take network order, but the parts they return are
    // plain host-order numbers, so the results are compared without conversion.
    const uint32_t net = htonl(host);
    in_addr a{};
    a.s_addr = net;
    EXPECT_EQ(ip4_net_part(net), uint32_t(inet_netof(a))) << std::hex << host;
    EXPECT_EQ(ip4_host_part(net), uint32_t(inet_lnaof(a))) << std::hex << host;
  }
  // The size of the network number decides how many host bits are left, and these values lie on
  // both sides of each limit. The random host has bits above its share that must be masked:
  // network 0x80 with host 0x12345678 gives 0x00805678 before conversion to network order.
  const uint32_t nets[] = {0, 1, 0x7F, 0x80, 0xFFFF, 0x10000, 0xFFFFFF, 0x1000000, 0xFFFFFFFF};
  for (uint32_t n : nets) {
    for (int i = 0; i < 50; ++i) {
      const uint32_t h = rng();
      EXPECT_EQ(ip4_make_addr(n, h), inet_makeaddr(n, h).s_addr) << n << " " << h;
    }
  }
}

TEST(NetAddr, HardwareAddressThenRest) {
  // After the sixth byte a space, a comma or a comma and space is skipped, so rest starts right at
  // the next item, or at the end of the text. Bytes may have a single digit; five of them aren't
  // enough.
  const struct { const char* text; bool ok; const char* rest; uint8_t mac[6]; } cases[] = {
      {"00:11:22:aa:BB:cc", true, "", {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}},
      {"00:11:22:33:44:55 10.0.0.1", true, "10.0.0.1", {0, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"00:11:22:33:44:55, 10.0.0.1", true, "10.0.0.1", {0, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"0:1:2:3:4:5,fe80::1", true, "fe80::1", {0, 1, 2, 3, 4, 5}},
      {"00:11:22:33:44", false, nullptr, {}},
      {"zz:11:22:33:44:55", false, nullptr, {}},
      {"", false, nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t mac[6] = {};
    const char* rest = mac_from_text(c.text, mac);
    ASSERT_EQ(rest != nullptr, c.ok);
    if (!c.ok) continue;
    EXPECT_STREQ(rest, c.rest);
    EXPECT_EQ(0, std::memcmp(mac, c.mac, 6));
    // the rest is what the address parsers take
    if (*c.rest && std::strchr(c.rest, ':')) { EXPECT_NE(text_to_ip6(rest), nullptr); }
    if (*c.rest && !std::strchr(c.rest, ':')) { EXPECT_EQ(text_to_ip4(rest), 0x0A000001u); }
  }
}

}  // namespace
