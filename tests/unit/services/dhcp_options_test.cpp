// The option parser on messages as they arrive: what each option sets, the
// lengths an option needs, the walk's bounds, and the options that
// overflow into dh_file and dh_sname.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <tcp.h>

#include "core/hostid.h"
#include "core/netaddr.h"
#include "startup/sock_ini.h"
#include "net/ip4_out.h"
#include "net/pcarp.h"
#include "platform/machine.h"
#include "services/pcdhcp.h"
#include "services/syslog.h"
#include "services/tftp.h"
#include "support/dhcp_frames.h"
#include "support/link_wire.h"
#include "transport/pctcp.h"

namespace {

using namespace kiwa;
using kiwa_test::bytes;
using kiwa_test::cat;
using kiwa_test::dhcp_option;
using kiwa_test::dhcp_option_addr;
using kiwa_test::dhcp_option_text;
using kiwa_test::dhcp_option_u32;
using kiwa_test::ip4;

// The cases append it themselves, so a case can leave it out or put options behind it to test
// where the walk stops.
const bytes END = {kiwa_test::DHCP_END};
// The tests see only what differs after a parse, so a mask equal to the one already set would look
// like an option that was ignored.
const uint32_t MASK = ip4(255, 255, 240, 0);   // not the default netmask
const uint32_t A1 = ip4(10, 1, 1, 1), A2 = ip4(10, 1, 1, 2), A3 = ip4(10, 1, 1, 3);


// What the parse changed, as "name=value" words in a fixed order.
std::string state_text() {
  char a[20];
  std::string s;
  // The blank is the separator that changes() splits at, so a value with a blank in it would count
  // as two words and shift those behind it.
  auto add = [&](const std::string& w) { s += (s.empty() ? "" : " ") + w; };
  add("mask=" + std::string(ip4_to_text(a, my_netmask)));
  // An empty list still adds the word "gw=", which keeps each later word at the same position in
  // both snapshots.
  std::string gws;
  for (int i = 0; i < gateway_count; ++i) gws += std::string(i ? "," : "") + ip4_to_text(a, gateway_table[i].gateway);
  add("gw=" + gws);
  std::string ns;
  for (int i = 0; i < nameserver_count; ++i) ns += std::string(i ? "," : "") + ip4_to_text(a, nameserver_list[i]);
  add("ns=" + ns);
  add("syslog=" + std::string(syslog_host));
  add("host=" + std::string(host_name));
  // domain_name is a pointer that may be null, and a std::string must not be built from null. The
  // same goes for tftp_boot_file below.
  add("domain=" + std::string(domain_name ? domain_name : ""));
  add("ttl=" + std::to_string(_ip4_def_ttl));
  add("keep=" + std::to_string(tcp_keepalive_intvl));
  add("lease=" + std::to_string(dhcp_lease));
  add("t1=" + std::to_string(dhcp_renewal));
  add("t2=" + std::to_string(dhcp_rebind));
  add("server=" + std::string(ip4_to_text(a, dhcp_server)));
  add("offer=" + std::to_string(dhcp_got_offer));
  add("tftp=" + std::string(tftp_server_name));
  add("boot=" + std::string(tftp_boot_file ? tftp_boot_file : ""));
  return s;
}

// The words of after that differ from before.
std::string changes(const std::string& before, const std::string& after) {
  auto words = [](const std::string& t) {
    std::vector<std::string> w;
    size_t i = 0;
    // With <=, an empty word at the very end still counts: "a " gives "a" and "". After the last
    // word j is t.size(), so i becomes one more than that and the loop ends.
    while (i <= t.size()) {
      size_t j = t.find(' ', i);
      if (j == std::string::npos) j = t.size();
      w.push_back(t.substr(i, j - i));
      i = j + 1;
    }
    return w;
  };
  std::vector<std::string> b = words(before), a = words(after);
  std::string out;
  // Words are compared by position, not by name, and the new value is reported: "a=1 b=2" against
  // "a=1 b=3" gives "b=3". This relies on state_text() writing the same words in the same order
  // each time.
  for (size_t i = 0; i < a.size(); ++i)
    if (i >= b.size() || a[i] != b[i]) out += (out.empty() ? "" : " ") + a[i];
  return out;
}

struct option_case {
  const char* what;
  bytes options;          // after the cookie
  bytes file, sname;      // the two areas
  // Counted from the start of the message: 240 bytes of fixed header and cookie, then the options.
  // An address option takes 6 (code, length, four bytes), so 240 + 6 cuts right behind the first
  // one.
  size_t received = 0;    // bytes that arrived, 0: the whole message
  // An empty text means nothing may change. Null means that the test builds the expected text
  // itself, from a word in what.
  const char* expect;     // what changed
};

std::string text_of(size_t n, char c) { return std::string(n, c); }

// Both strings must be defined above the table: objects of one source file are initialized in the
// order of their definitions, and the table copies from them.
const std::string long_host = text_of(100, 'h');
// The longest domain that is taken. One more byte and the whole option is refused, whereas a host
// name that is too long is cut.
const std::string domain79 = text_of(79, 'd');

// Where order matters, the values tell it: with overload 3, dh_file gives a lease of 100 and
// dh_sname one of 200, and 200 remains because dh_sname is applied last. In the cases cut short,
// the options before the cut must still take effect.
const option_case option_cases[] = {
    {"a netmask", cat({dhcp_option_addr(1, MASK), END}), {}, {}, 0, "mask=255.255.240.0"},
    {"a netmask of 3 bytes is ignored", cat({dhcp_option(1, {255, 255, 255}), END}), {}, {}, 0, ""},
    {"a netmask of 5 bytes is ignored", cat({dhcp_option(1, {255, 255, 255, 0, 0}), END}), {}, {}, 0, ""},
    {"routers: the first", cat({dhcp_option(3, kiwa_test::dhcp_addrs({A1, A2})), END}), {}, {}, 0, "gw=10.1.1.1"},
    {"a router list of 6 bytes is ignored", cat({dhcp_option(3, {10, 1, 1, 1, 10, 1}), END}), {}, {}, 0, ""},
    {"a router list of 0 bytes is ignored", cat({dhcp_option(3, {}), END}), {}, {}, 0, ""},
    {"name servers: the first of three", cat({dhcp_option(6, kiwa_test::dhcp_addrs({A1, A2, A3})), END}), {}, {}, 0,
     "ns=10.1.1.1"},
    {"a name-server list of 2 bytes is ignored", cat({dhcp_option(6, {10, 1}), END}), {}, {}, 0, ""},
    {"a log server", cat({dhcp_option(7, kiwa_test::dhcp_addrs({A3})), END}), {}, {}, 0, "syslog=10.1.1.3"},
    {"a log server of 5 bytes is ignored", cat({dhcp_option(7, {10, 1, 1, 3, 0}), END}), {}, {}, 0, ""},
    {"a host name", cat({dhcp_option_text(12, "pc7"), END}), {}, {}, 0, "host=pc7"},
    {"a host name of 0 bytes is ignored", cat({dhcp_option(12, {}), END}), {}, {}, 0, ""},
    {"a host name of 100 bytes keeps 80", cat({dhcp_option_text(12, long_host), END}), {}, {}, 0,
     nullptr},
    {"a host name ends at a control byte", cat({dhcp_option_text(12, "pc\r\nMY_IP = 1.2.3.4"), END}), {},
     {}, 0, "host=pc"},
    {"a domain of 79 bytes", cat({dhcp_option_text(15, domain79), END}), {}, {}, 0, nullptr},
    {"a domain of 80 bytes is refused", cat({dhcp_option_text(15, domain79 + "d"), END}), {}, {}, 0, ""},
    {"a default TTL", cat({dhcp_option(23, {32}), END}), {}, {}, 0, "ttl=32"},
    {"a TTL of 0 bytes is ignored", cat({dhcp_option(23, {}), END}), {}, {}, 0, ""},
    {"a keep-alive interval", cat({dhcp_option_u32(38, 45), END}), {}, {}, 0, "keep=45"},
    {"a lease", cat({dhcp_option_u32(51, 3600), END}), {}, {}, 0, "lease=3600"},
    {"a lease of 2 bytes is ignored", cat({dhcp_option(51, {0, 1}), END}), {}, {}, 0, ""},
    {"T1 and T2", cat({dhcp_option_u32(58, 10), dhcp_option_u32(59, 20), END}), {}, {}, 0, "t1=10 t2=20"},
    {"an offer", cat({kiwa_test::dhcp_type(2), END}), {}, {}, 0, "offer=1"},
    {"a type of 0 bytes is ignored", cat({dhcp_option(53, {}), END}), {}, {}, 0, ""},
    {"a server", cat({dhcp_option_addr(54, A2), END}), {}, {}, 0, "server=10.1.1.2"},
    {"TFTP server and boot file (cut at a blank)",
     cat({dhcp_option_text(66, "tftp.lan"), dhcp_option_text(67, "pxe.0 -x"), END}), {}, {}, 0,
     "tftp=tftp.lan boot=pxe.0"},
    {"pads are skipped", cat({bytes{0, 0, 0}, dhcp_option_addr(1, MASK), END}), {}, {}, 0,
     "mask=255.255.240.0"},
    {"what follows the end option is not read", cat({END, dhcp_option_addr(1, MASK)}), {}, {}, 0, ""},
    {"an option running past the received end ends the walk",
     cat({dhcp_option_addr(1, MASK), bytes{51, 200, 0, 0, 14, 16}}), {}, {}, 240 + 6 + 6, "mask=255.255.240.0"},
    {"a length byte past the received end ends the walk", cat({dhcp_option_addr(1, MASK), bytes{51}}), {}, {},
     240 + 6 + 1, "mask=255.255.240.0"},
    // The message buffer holds more than arrived: those bytes are not this
    // message's.
    {"no end option, stale bytes behind", cat({dhcp_option_u32(51, 60), dhcp_option_addr(1, MASK), END}), {},
     {}, 240 + 6, "lease=60"},
    {"overload 1: dh_file's options", cat({dhcp_option(52, {1})}), cat({dhcp_option_addr(1, MASK), END}), {}, 0,
     "mask=255.255.240.0"},
    {"overload 2: dh_sname's options", cat({dhcp_option(52, {2})}), {}, cat({dhcp_option_u32(51, 77), END}), 0,
     "lease=77"},
    {"overload 3: both, dh_file first", cat({dhcp_option(52, {3})}), cat({dhcp_option_u32(51, 100)}),
     cat({dhcp_option_u32(51, 200)}), 0, "lease=200"},
    {"overload collected but not applied behind an end option", cat({dhcp_option(52, {1}), END}),
     cat({dhcp_option_addr(1, MASK), END}), {}, 0, ""},
    {"52 inside dh_file means nothing", cat({dhcp_option(52, {1})}),
     cat({dhcp_option(52, {2}), dhcp_option_addr(1, MASK), END}), cat({dhcp_option_u32(51, 77), END}), 0,
     "mask=255.255.240.0"},
    {"an option that does not fit its area ends the collection", cat({dhcp_option(52, {1})}),
     cat({dhcp_option_addr(1, MASK), bytes{51, 200, 0, 0, 0, 1}}), {}, 0, "mask=255.255.240.0"},
    {"a second 52 collects nothing more", cat({dhcp_option(52, {1}), dhcp_option(52, {2})}),
     cat({dhcp_option_addr(1, MASK)}), cat({dhcp_option_u32(51, 77)}), 0, "mask=255.255.240.0"},
    {"an overload value of 4 collects nothing", cat({dhcp_option(52, {4})}),
     cat({dhcp_option_addr(1, MASK)}), {}, 0, ""},
};

class DhcpOptions : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(kiwa_test::open_wire_link(), 0); }

  // Parses a message of the case: the receive buffer holds the whole
  // message, the view what arrived.
  std::string parse(const option_case& c) {
    kiwa_test::dhcp_fields f;
    f.options = c.options;
    f.file = c.file;
    f.sname = c.sname;
    // The memcpy below reads DHCP_MSG_SIZE bytes from m, so the message must be at least that
    // long, however few options a case has.
    f.min_size = kiwa::DHCP_MSG_SIZE;
    bytes m = kiwa_test::dhcp_message(f);
    std::memcpy(&dhcp_in, m.data(), kiwa::DHCP_MSG_SIZE);
    dhcp_in_len = c.received ? c.received : m.size();
    // Taken right before the parse, so that only the parser's own effects show. The state is
    // global: a second parse in the same test starts from what the first one left.
    std::string before = state_text();
    // The reader ends at dhcp_in_len although dhcp_in holds more, so an option read from behind
    // the received end would show up as a change.
    dhcp_parse_options(bounded_reader(&dhcp_in, dhcp_in_len));
    return changes(before, state_text());
  }
};

TEST_F(DhcpOptions, WhatEachOptionSetsAndTheLengthsItNeeds) {
  for (const option_case& c : option_cases) {
    stack_reset();
    emu::machine_stop();
    ASSERT_EQ(kiwa_test::open_wire_link(), 0);
    std::string got = parse(c);
    std::string want = c.expect ? c.expect : "";
    // The host name keeps the first 80 of its 100 characters. The choice hangs on the word "host"
    // or "domain" in what, so rewording such a case changes what is expected of it.
    if (!c.expect && std::string(c.what).find("host") != std::string::npos) want = "host=" + long_host.substr(0, 80);
    if (!c.expect && std::string(c.what).find("domain") != std::string::npos) want = "domain=" + domain79;
    EXPECT_EQ(got, want) << c.what;
  }
}

// The first message brings options in dh_file and the second has no option 52: nothing collected
// for the first may be applied again with the second.
TEST_F(DhcpOptions, OverloadedOptionsBelongToTheirOwnMessage) {
  option_case first{"", cat({dhcp_option(52, {1})}), cat({dhcp_option_addr(1, MASK)}), {}, 0, ""};
  option_case second{"", cat({dhcp_option_u32(51, 5)}), {}, {}, 0, ""};
  EXPECT_EQ(parse(first), "mask=255.255.240.0");
  // A mask applied again would equal the one still set and go unnoticed. Zeroed before the second
  // parse takes its snapshot, it would appear next to "lease=5".
  my_netmask = 0;
  EXPECT_EQ(parse(second), "lease=5");
}

TEST_F(DhcpOptions, TracesAndTheServersMessageShowNoControlBytes) {
  dhcp_trace = 1;
  // The time offset is signed seconds sent as 32 bits: -5400 / 3600 is -1.50 hours. The lease of
  // 3661 s is one hour, one minute and one second. The expect field is not used here, as the
  // captured output is compared instead.
  option_case c{"",
                cat({dhcp_option_addr(1, MASK), dhcp_option_u32(2, uint32_t(-5400)), dhcp_option(6, kiwa_test::dhcp_addrs({A1, A2})),
                     dhcp_option_text(47, "sc\x1b[2Jope"), dhcp_option_text(56, "go\aaway\r\n"),
                     dhcp_option(99, {1}), dhcp_option_u32(51, 3661), END}),
                {}, {}, 0, ""};
  kiwa_test::output_capture out;
  parse(c);
  // Each control byte prints as a dot: the bell in option 56 gives "go.away", its CR and LF the
  // two dots behind. Since no real line feed remains, the next trace continues on the same line.
  EXPECT_EQ(out.text(),
            "Net-mask:  255.255.240.0\n"
            "Time-ofs:  -1.50h\n"
            "DNS:       10.1.1.1\n"
            "DNS:       10.1.1.2\n"
            "NBT scope: sc.[2Jope\n"
            "go.away..Ignoring option 99\n"
            "IP lease:  1:01:01\n"
            "got end-option\n");
  // Both name servers are traced, but only the first is stored.
  EXPECT_EQ(nameserver_count, 1);
}

TEST(DhcpSecs, DurationText) {
  struct row { uint32_t s; const char* text; };
  // Minutes appear from 60 s and hours from 3600 s, and hours are not folded into days. The
  // largest value, 4294967295, is 1193046 hours with 1695 s left, which is 28:15.
  const row rows[] = {{0, "0s"}, {59, "59s"}, {60, "1:00"}, {3599, "59:59"}, {3600, "1:00:00"},
                      {86400, "24:00:00"}, {0xFFFFFFFFu, "1193046:28:15"}};
  for (const row& r : rows) EXPECT_STREQ(dhcp_secs_str(r.s), r.text) << r.s;
}

}  // namespace
