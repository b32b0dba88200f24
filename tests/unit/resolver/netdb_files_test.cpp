// The services, protocols, networks and ethers files: what their lines
// give, the lookups and the port index, the enumerations, and the fixed ARP
// entries of the ethers file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/bounded.h"
#include "core/netaddr.h"
#include "net/pcarp.h"
#include "resolver/geteth.h"
#include "resolver/gethost.h"
#include "resolver/getnet.h"
#include "resolver/getprot.h"
#include "resolver/getserv.h"
#include "support/temp_dir.h"
#include "dns_fixture.h"

namespace kiwa {
namespace {

using namespace dns_test;

// Fixture for the netdb files. The loaded lists live outside the test object, so an entry left by
// one test would be found by the next; TearDown therefore closes all five databases before the
// base fixture takes down its own part. The directory is a member and is removed after TearDown.
class NetdbFiles : public Resolver {
 protected:
  void TearDown() override {
    endservent();
    endprotoent();
    endnetent();
    endhostent();
    endethent();
    Resolver::TearDown();
  }
  std::string file(const char* name, const std::string& text) { return dir.write(name, text); }
  kiwa_test::temp_dir dir{"kiwa-netdb-"};
};

// Copies a null-terminated array of C strings, such as an alias list, so that it can be compared
// as a whole. The array pointer itself must not be null; an empty list is one whose first slot is
// null.
std::vector<std::string> list(char** p) {
  std::vector<std::string> v;
  for (; *p; ++p) v.push_back(*p);
  return v;
}

// --- Services ---------------------------------------------------------------------

TEST_F(NetdbFiles, ServicesLines) {
  // Port and protocol may be parted by a slash or by blanks, and a CR before the newline does not
  // end up in the last alias. Ports are taken modulo 65536 before the check for zero: 65536
  // becomes 0 and is dropped, 65539 becomes 3 and is kept.
  ASSERT_EQ(load_services_file(file("services",
                                    "# comment\n"
                                    "echo 7/tcp\n"
                                    "echo\t7 udp ping\r\n"
                                    "sctp-only 9/sctp\n"
                                    "zero 0/tcp\n"
                                    "wraps-to-zero 65536/tcp\n"
                                    "wraps-to-three 65539/udp\n"
                                    "letters 80x/tcp\n"
                                    "noproto 81\n"
                                    "http 80/TCP www www-http # World Wide Web\n"
                                    "many 99/tcp a1 a2 a3 a4 a5 a6\n"
                                    "long 98/udp abcdefghijklmnopqrstuvwxyz\n")
                                   .c_str()),
            1);
  // Names and protocols match without regard to case, and an alias finds its line as the official
  // name does. "ping" stands on the udp line of echo alone, so asking for it with tcp finds
  // nothing.
  struct {
    const char* name;
    const char* proto;
    const char* official;   // null: not found
    int port;               // host order
    // The expected aliases also pin the limits of an entry: of a1 to a6 the first five are kept,
    // so "a6" finds nothing, and the alias of 26 letters is cut to its first 19.
    std::vector<std::string> aliases;
  } cases[] = {
      {"echo", "tcp", "echo", 7, {}},
      {"ECHO", "TCP", "echo", 7, {}},
      {"echo", nullptr, "echo", 7, {"ping"}},   // the newest line
      {"ping", "udp", "echo", 7, {"ping"}},
      {"ping", "tcp", nullptr, 0, {}},
      {"sctp-only", nullptr, nullptr, 0, {}},
      {"zero", nullptr, nullptr, 0, {}},
      {"wraps-to-zero", nullptr, nullptr, 0, {}},
      {"wraps-to-three", nullptr, "wraps-to-three", 3, {}},
      {"letters", nullptr, nullptr, 0, {}},
      {"noproto", nullptr, nullptr, 0, {}},
      {"www-http", "tcp", "http", 80, {"www", "www-http"}},
      {"a5", nullptr, "many", 99, {"a1", "a2", "a3", "a4", "a5"}},
      {"a6", nullptr, nullptr, 0, {}},
      {"long", nullptr, "long", 98, {"abcdefghijklmnopqrs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    servent* s = getservbyname(c.name, c.proto);
    if (!c.official) {
      EXPECT_EQ(s, nullptr);
      EXPECT_EQ(h_errno, NO_DATA);
      continue;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->s_name, c.official);
    // s_port holds the 16-bit port in network order, widened to int. On a little-endian machine
    // port 80, 0x0050, is stored as 0x5000, which is 20480.
    EXPECT_EQ(s->s_port, int(net16(uint16_t(c.port))));
    EXPECT_EQ(list(s->s_aliases), c.aliases);
  }
  EXPECT_STREQ(getservbyname("http", nullptr)->s_proto, "TCP") << "the protocol as written";
}

TEST_F(NetdbFiles, ServicesByPortInNetworkOrder) {
  // Port 1792 is 0x0700, the byte-swapped 7. The line "x" is there so that a port passed in the
  // wrong order finds a different service instead of merely failing.
  ASSERT_EQ(load_services_file(file("services", "echo 7/tcp\necho 7/udp\nx 1792/tcp\ndomain 53/udp\n").c_str()), 1);
  servent* s = getservbyport(net16(7), nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->s_proto, "udp") << "the newest entry";
  s = getservbyport(net16(7), "TCP");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->s_proto, "tcp");
  s = getservbyport(7, nullptr);   // host order is the port 1792 on the wire
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->s_name, "x");
  // Unswapped, 53 (0x0035) means port 0x3500 or 13568 on the wire, which no line has; the swapped
  // call below finds domain.
  EXPECT_EQ(getservbyport(53, nullptr), nullptr);
  EXPECT_EQ(h_errno, NO_DATA);
  EXPECT_NE(getservbyport(net16(53), "udp"), nullptr);
  // Closing must empty the port lookup as well as the name lookup, and forget the file name; an
  // index left behind would still answer for port 7.
  endservent();
  EXPECT_EQ(getservbyport(net16(7), nullptr), nullptr);
  EXPECT_EQ(getservbyname("echo", nullptr), nullptr);
  EXPECT_EQ(get_services_file(), nullptr);
}

TEST_F(NetdbFiles, ServicesEnumeration) {
  ASSERT_EQ(load_services_file(file("services", "echo 7/tcp e\n# c\nbad 0/tcp\ndiscard 9/udp\n").c_str()), 1);
  std::vector<std::string> seen;
  while (servent* s = getservent()) seen.push_back(std::string(s->s_name) + " " + std::to_string(host16(uint16_t(s->s_port))) + " " + s->s_proto);
  // The enumeration gives the entries in the order of the file, while the lookups prefer the
  // newest line. The comment and the line with port 0 leave no gap in it.
  EXPECT_EQ(seen, (std::vector<std::string>{"echo 7 tcp", "discard 9 udp"}));
  EXPECT_EQ(h_errno, NO_DATA);
  // Rewinds without asking for the list to be kept: the first entry comes back once more, and
  // after that lookup, file name and enumeration all come up empty.
  setservent(0);
  servent* s = getservent();
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->s_name, "echo");
  EXPECT_EQ(list(s->s_aliases), std::vector<std::string>{"e"});
  EXPECT_EQ(h_errno, 0);
  EXPECT_EQ(getservbyname("echo", nullptr), nullptr) << "the list is gone";
  EXPECT_EQ(get_services_file(), nullptr);
  EXPECT_EQ(getservent(), nullptr);
}

// --- Protocols --------------------------------------------------------------------

TEST_F(NetdbFiles, ProtocolsWithoutAFile) {
  // With no file loaded, tcp and udp are still known by name, in either case. The lookup by number
  // and the enumeration do not have these two, so 6 finds nothing.
  protoent* p = getprotobyname("TCP");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->p_proto, 6);
  EXPECT_EQ(getprotobyname("udp")->p_proto, 17);
  EXPECT_EQ(getprotobynumber(6), nullptr);
  EXPECT_EQ(h_errno, NO_DATA);
  EXPECT_EQ(getprotobyname("icmp"), nullptr);
  EXPECT_EQ(getprotoent(), nullptr);
}

TEST_F(NetdbFiles, ProtocolsNumberFirst) {
  // The first word of a line is taken as the number, whatever it is. "ipv6 41 IPv6" thus gives
  // number 0 with the name "41", and "132" without a name gives no entry.
  ASSERT_EQ(load_protocols_file(file("protocols",
                                     "# number first\n"
                                     "1 icmp ICMP # internet control\n"
                                     "17 udp UDP\n"
                                     "99 tcp\n"
                                     "47 gre,GRE\n"
                                     "ipv6 41 IPv6\n"
                                     "132\n"
                                     "   254 " + std::string(40, 'p') + "\n")
                                    .c_str()),
            1);
  struct {
    const char* name;
    // Not found is -1 because 0 is a real result here, that of the entry named "41".
    int number;   // -1: not found
  } by_name[] = {{"icmp", 1}, {"ICMP", 1}, {"udp", 17}, {"tcp", 6}, {"gre", 47},
                 {"41", 0}, {"ipv6", -1}, {"GRE", 47}};
  // The built-in tcp wins over the file: by name it stays 6 although the file says 99. By number
  // the file alone counts, so below 99 gives "tcp" and 6 gives nothing.
  for (const auto& c : by_name) {
    SCOPED_TRACE(c.name);
    protoent* p = getprotobyname(c.name);
    if (c.number < 0) {
      EXPECT_EQ(p, nullptr);
      continue;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->p_proto, c.number);
    // The second names on the lines are not kept as aliases. "ICMP" and "GRE" are found because
    // the comparison ignores case, and the comma ends the name "gre".
    EXPECT_EQ(p->p_aliases[0], nullptr);
  }
  struct {
    int number;
    const char* name;
  } by_number[] = {{17, "udp"}, {99, "tcp"}, {6, nullptr}, {0, "41"}, {132, nullptr},
                   {254, "ppppppppppppppppppppppppppppp"}};
  for (const auto& c : by_number) {
    SCOPED_TRACE(c.number);
    protoent* p = getprotobynumber(c.number);
    if (!c.name) {
      EXPECT_EQ(p, nullptr);
      continue;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->p_name, c.name);
  }
  std::vector<std::string> seen;
  // Runs the enumeration to its end first, so that the entries collected below prove that
  // setprotoent(1) rewinds and keeps the list.
  while (getprotoent()) {
  }
  setprotoent(1);
  while (protoent* p = getprotoent()) seen.push_back(std::to_string(p->p_proto) + " " + p->p_name);
  // Seven lines carry a number or a word in its place; the bare 132 is dropped, which leaves six.
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0], "1 icmp");
}

// --- Networks ---------------------------------------------------------------------

TEST_F(NetdbFiles, NetworksLines) {
  // The equals sign is optional, with or without blanks around it. Numbers follow the C prefixes
  // and fill up from the right: 012.1 is octal 10 and then 1, so 10 * 256 + 1 = 0x0A01, and a lone
  // 127 stays 127 and does not become 127.0.0.0.
  ASSERT_EQ(load_networks_file(file("networks",
                                    "loopback 127\n"
                                    "loop-eq = 127\n"
                                    "loop-tight =127\n"
                                    "link-local 169.254.0.0 ll # alias\n"
                                    "hexnet 0x0A n1 n2 n3 n4 n5 n6\n"
                                    "octnet 012.1\n"
                                    "bad 10.1.2.3.4\n"
                                    "none\n"
                                    "nonumber =\n")
                                   .c_str()),
            1);
  struct {
    const char* name;
    const char* official;
    uint32_t net;
    std::vector<std::string> aliases;
  } cases[] = {
      {"loopback", "loopback", 127, {}},
      {"LOOP-EQ", "loop-eq", 127, {}},
      {"loop-tight", "loop-tight", 127, {}},
      {"ll", "link-local", 0xA9FE0000, {"ll"}},
      {"n5", "hexnet", 10, {"n1", "n2", "n3", "n4", "n5"}},
      {"n6", nullptr, 0, {}},
      {"octnet", "octnet", 0x0A01, {}},
      {"bad", nullptr, 0, {}},
      {"none", nullptr, 0, {}},
      {"nonumber", nullptr, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    netent* n = getnetbyname(c.name);
    if (!c.official) {
      EXPECT_EQ(n, nullptr);
      continue;
    }
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->n_name, c.official);
    EXPECT_EQ(n->n_net, c.net);
    EXPECT_EQ(n->n_addrtype, 2);
    EXPECT_EQ(list(n->n_aliases), c.aliases);
  }
  netent* n = getnetbyaddr(127, 2);
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(n->n_name, "loop-tight") << "the newest of three";
  // The address type must match as well as the number: net 127 exists, but with type 2.
  EXPECT_EQ(getnetbyaddr(127, 24), nullptr);
  EXPECT_EQ(getnetbyaddr(128, 2), nullptr);
  int count = 0;
  while (getnetent()) ++count;
  // Three loopback lines, link-local, hexnet and octnet make six. The line with five parts and the
  // two without a number are dropped.
  EXPECT_EQ(count, 6);
}

// --- Ethers -----------------------------------------------------------------------

TEST_F(NetdbFiles, EthersLinesBecomeFixedArpEntries) {
  // The hosts file has to be loaded before the ethers file, whose host names are turned into
  // addresses from it.
  ASSERT_EQ(load_hosts_file(file("hosts", "10.0.0.5 alpha\n10.0.0.7 gamma\n").c_str()), 1);
  EXPECT_EQ(get_ethers_count(), -1);
  EXPECT_EQ(get_ethers_file(), nullptr);
  // The path is a temporary that ends with this statement, while load_ethers_file needs the name
  // later; the test relies on the setter keeping its own copy.
  set_ethers_file(file("ethers",
                       "# hardware addresses\n"
                       "02:00:00:00:00:05 alpha\n"
                       "2:0:0:0:0:6 10.0.0.6\r\n"
                       "02:00:00:00:00:08 not-in-the-hosts-file\n"
                       "02:00:00:00:00:07\tgamma\n"
                       "02:00:00:00:00 gamma\n"
                       "02:00:00:00:00:07:01 gamma\n"
                       "02:00:00:00:zz:07 gamma\n"
                       "02:00:00:00:00:07 " + std::string(80, 'g') + "\n"
                       "   \n"
                       "02:00:00:00:00:07\n")
                      .c_str());
  load_ethers_file();
  EXPECT_EQ(get_ethers_count(), 3) << "the unknown host counts";
  struct {
    uint32_t ip;
    uint8_t last;   // 0: no fixed entry
  } cases[] = {{ip4(10, 0, 0, 5), 5}, {ip4(10, 0, 0, 6), 6}, {ip4(10, 0, 0, 7), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    uint8_t mac[6] = {};
    if (!c.last) {
      EXPECT_FALSE(arp_lookup_fixed(c.ip, mac));
      continue;
    }
    ASSERT_TRUE(arp_lookup_fixed(c.ip, mac));
    // The octets may be written with one digit: "2:0:0:0:0:6" gives the same bytes as the
    // two-digit form.
    const uint8_t want[6] = {2, 0, 0, 0, 0, c.last};
    EXPECT_EQ(std::memcmp(mac, want, 6), 0);
  }
  EXPECT_TRUE(queries.empty()) << "an ethers host is never asked of DNS";
  endethent();
  // After closing the count is 0, unlike the -1 seen before the first load.
  EXPECT_EQ(get_ethers_count(), 0);
}

TEST_F(NetdbFiles, EthersFileMissingOrWithoutLines) {
  set_ethers_file(file("ethers", "# nothing\n\nnot a line\n").c_str());
  load_ethers_file();
  // A file that is there but has no usable line counts as -1, just like a missing one; only the
  // missing one is expected to warn.
  EXPECT_EQ(get_ethers_count(), -1);
  std::string missing = dir.file("missing");
  set_ethers_file(missing.c_str());
  testing::internal::CaptureStderr();
  load_ethers_file();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: `" + missing + "' not found\n");
  EXPECT_EQ(get_ethers_count(), -1);
  set_ethers_file("");
  EXPECT_STREQ(get_ethers_file(), missing.c_str()) << "an empty name changes nothing";
}

}  // namespace
}  // namespace kiwa
