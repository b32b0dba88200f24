// Host lookups by name and by address: the hosts files, the host caches and
// their life on the virtual clock, the host's own names, and what DNS
// answers (or does not) leave in the cache.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/fortify.h"
#include "core/hostid.h"
#include "core/netaddr.h"
#include "core/pcbreak.h"
#include "diag/bsddbug.h"
#include "support/sklog_capture.h"
#include "transport/ports.h"
#include "resolver/gethost.h"
#include "resolver/gethost6.h"
#include "resolver/udp_dom.h"
#include "support/temp_dir.h"
#include "dns_fixture.h"

namespace kiwa {
namespace {

using namespace dns_test;

// Lies outside the 10.0.0.x range of the host itself and of most hosts-file entries here, so a DNS
// answer is easy to tell from a local one.
constexpr uint32_t ADDR = ip4(192, 0, 2, 7);

// The entries of h_addr_list are char pointers with no promise of alignment, so the four bytes are
// copied out before use as a number. They stay in network order.
std::string dotted(const char* net_order) {
  uint32_t v;
  std::memcpy(&v, net_order, 4);
  return ip4_net_to_text(v);
}

// The addresses of a result, as dotted text.
std::vector<std::string> addrs(const hostent* h) {
  // The list ends at a null pointer, not at a count. The result must be non-null, which the tests
  // assert first.
  std::vector<std::string> v;
  for (char** a = h->h_addr_list; *a; ++a) v.push_back(dotted(*a));
  return v;
}

std::vector<std::string> aliases(const hostent* h) {
  std::vector<std::string> v;
  for (char** a = h->h_aliases; *a; ++a) v.push_back(*a);
  return v;
}

// ip4() values are in host order, while gethostbyaddr reads the address as network-order bytes
// from memory.
uint32_t net(uint32_t host_order) { return net32(host_order); }

// Moves the virtual clock, so cache lives of many hours are tested without waiting.
void advance_s(uint64_t s) { emu::clock_advance_ms(s * 1000); }

// The capture has to exist before the dump runs, since print_hook hands the text to it.
std::string dump4() {
  kiwa_test::output_capture out;
  dump_hosts_cache_to(print_hook);
  return out.text();
}

std::string dump6() {
  kiwa_test::output_capture out;
  dump_hosts6_cache_to(print_hook);
  return out.text();
}

// The caches are shared by all lookups in the process. Tests fill them through load or a server
// script, and TearDown empties them again.
class Hosts : public Resolver {
 protected:
  // One-label names are asked as they are.
  void SetUp() override {
    Resolver::SetUp();
    set_domain_name("", 1);
  }
  // Returns void because ASSERT_EQ needs it. A failed load ends this helper but not the test that
  // called it.
  void load(const std::string& text) {
    ASSERT_EQ(load_hosts_file(dir.write("hosts", text).c_str()), 1);
  }
  // A server that knows one name (with the TTL given) and no other.
  void serve(const std::string& name, uint32_t ip, uint32_t ttl) {
    // Captures by value, because the script runs later, after serve and its arguments are gone. It
    // replaces the script set before.
    servers = [=](const dns_query& q) {
      if (q.name == name && q.qtype == DNS_TYPE_A)
        return std::vector<bytes>{reply_to(q, RESPONSE, 1, a_rr(TO_QUESTION, ip, ttl))};
      return std::vector<bytes>{reply_to(q, RESPONSE | 3, 0)};
    };
  }
  // Looks the name up; the number of queries it sent.
  size_t queries_for(const char* name, bool* found = nullptr) {
    // Counts from the current size, so queries of earlier lookups do not disturb the result.
    size_t before = queries.size();
    hostent* h = gethostbyname(name);
    if (found) *found = h != nullptr;
    return queries.size() - before;
  }
  // Both caches are emptied before the base fixture is taken down, so no entry can answer for a
  // later test.
  void TearDown() override {
    endhostent();
    endhostent6();
    Resolver::TearDown();
  }
  kiwa_test::temp_dir dir{"kiwa-hosts-"};
};

// --- The hosts file ------------------------------------------------------------

TEST_F(Hosts, LinesOfTheFile) {
  load("# comment\n"
       "10.0.0.5 alpha a1 a2 # trailing comment\n"
       "   ; another comment\n"
       "\t10.0.0.6\tbeta\r\n"
       "10.0.0.7 gamma g1 g2 g3 g4 g5 g6 g7\n"
       "::1 ipv6-in-the-v4-file\n"
       "1.2.3 delta\n"
       "10.0.0.8\n"
       "0.0.0.0 zero\n"
       "255.255.255.255 broadcasthost\n"
       "10.0.0.9 ;name-begins-with-semicolon c1 ;c2\n"
       "10.0.0.10 " + std::string(149, 'x') + "10.0.0.13 ghost\n"
       "10.0.0.11 after-long-line\n"
       "10.0.0.12 epsilon " + std::string(100, 'e') + "\n");
  // The 149-letter name in the file is found by its first 80 letters. Aliases are cut one shorter:
  // epsilon's 100-letter alias comes back with 79.
  const std::string long_name(80, 'x');
  struct {
    const char* name;
    const char* official;    // null: not found
    std::vector<std::string> aliases;
    std::vector<std::string> addrs;
  } cases[] = {
      {"alpha", "alpha", {"a1", "a2"}, {"10.0.0.5"}},
      {"A2", "alpha", {"a1", "a2"}, {"10.0.0.5"}},
      {"ALPHA", "alpha", {"a1", "a2"}, {"10.0.0.5"}},
      {"beta", "beta", {}, {"10.0.0.6"}},
      {"g5", "gamma", {"g1", "g2", "g3", "g4", "g5"}, {"10.0.0.7"}},
      {"g6", nullptr, {}, {}},
      {"ipv6-in-the-v4-file", nullptr, {}, {}},
      {"delta", nullptr, {}, {}},   // no valid address: known not to exist
      {"zero", "zero", {}, {"0.0.0.0"}},
      {"broadcasthost", "broadcasthost", {}, {"255.255.255.255"}},
      {";name-begins-with-semicolon", ";name-begins-with-semicolon", {"c1"}, {"10.0.0.9"}},
      {long_name.c_str(), long_name.c_str(), {}, {"10.0.0.10"}},   // cut at 80 characters
      {"ghost", nullptr, {}, {}},   // the rest of a long line is no line of its own
      {"after-long-line", "after-long-line", {}, {"10.0.0.11"}},
      {"epsilon", "epsilon", {std::string(79, 'e')}, {"10.0.0.12"}},
  };
  // Names the file does not supply may go on to DNS. An answer of "no such name" gives them a
  // definite HOST_NOT_FOUND instead of a time-out.
  servers = [](const dns_query& q) { return std::vector<bytes>{reply_to(q, RESPONSE | 3, 0)}; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = queries.size();
    hostent* h = gethostbyname(c.name);
    if (!c.official) {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(h_errno, HOST_NOT_FOUND);
      continue;
    }
    ASSERT_NE(h, nullptr);
    // The case before "zero" leaves HOST_NOT_FOUND behind, so this also shows that a successful
    // lookup clears h_errno.
    EXPECT_EQ(h_errno, 0);
    EXPECT_EQ(queries.size(), before) << "the file answers without DNS";
    EXPECT_STREQ(h->h_name, c.official);
    EXPECT_EQ(aliases(h), c.aliases);
    EXPECT_EQ(addrs(h), c.addrs);
    EXPECT_EQ(h->h_addrtype, 2);
    EXPECT_EQ(h->h_length, 4);
  }
}

TEST_F(Hosts, TheLaterLineWinsAndDnsAnswersComeFirst) {
  load("10.0.0.1 twice\n10.0.0.2 twice\n");
  hostent* h = gethostbyname("twice");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(addrs(h), std::vector<std::string>{"10.0.0.2"});
  EXPECT_TRUE(queries.empty());
}

TEST_F(Hosts, TheEnumerationReadsTheFileAgain) {
  load("10.0.0.1 one o1\n#\n10.0.0.2 two\n1.2.3 bad\n");
  std::vector<std::string> names;
  while (hostent* h = gethostent()) names.push_back(std::string(h->h_name) + " " + dotted(h->h_addr_list[0]));
  EXPECT_EQ(names, (std::vector<std::string>{"one 10.0.0.1", "two 10.0.0.2", "bad 255.255.255.255"}));
  // At the end of the file further calls keep returning null until sethostent(1) starts again from
  // the first line.
  EXPECT_EQ(gethostent(), nullptr);
  sethostent(1);
  hostent* h = gethostent();
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->h_name, "one");
  EXPECT_EQ(aliases(h), std::vector<std::string>{"o1"});
}

// With sethostent(0) the first gethostent also closes the file, forgets its name and empties the
// cache. The entry it returned can still be read afterwards.
TEST_F(Hosts, StayOpenZeroEndsEverythingAfterOneEntry) {
  load("10.0.0.1 one\n10.0.0.2 two\n");
  servers = [](const dns_query& q) { return std::vector<bytes>{reply_to(q, RESPONSE | 3, 0)}; };
  sethostent(0);
  hostent* h = gethostent();
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->h_name, "one");
  EXPECT_EQ(get_hosts_file(), nullptr);
  EXPECT_EQ(gethostent(), nullptr);
  EXPECT_EQ(h_errno, NO_RECOVERY);
  // "two" was in the loaded file, so the one query proves that its entry went with the rest.
  bool found = true;
  EXPECT_EQ(queries_for("two", &found), 1u) << "the cache is empty";
  EXPECT_FALSE(found);
}

// A failed open returns 0 but leaves the name readable through get_hosts_file. The enumeration
// then simply has no entries.
TEST_F(Hosts, AFileThatCannotBeOpenedKeepsItsName) {
  ASSERT_EQ(load_hosts_file(dir.file("missing").c_str()), 0);
  EXPECT_EQ(std::string(get_hosts_file()), dir.file("missing"));
  EXPECT_EQ(gethostent(), nullptr);
  EXPECT_EQ(load_hosts_file(""), 0);
  EXPECT_EQ(load_hosts_file(nullptr), 0);
}

// The heap checker refuses blocks beyond a limit: raised step by step, the
// first limit that lets the file's name be kept refuses its first entry.
TEST_F(Hosts, ALoadWithoutMemoryStopsAndSaysWhichFile) {
  std::string path = dir.write("hosts", "10.0.0.1 one\n10.0.0.2 two\n");
  kiwa_test::output_capture out;
  fortify_set_output(nullptr);
  // The limit grows by 8 until the file name can be stored, which ends the loop through
  // get_hosts_file. The upper bound stops the search if that never happens.
  for (unsigned long limit = 0; limit < 1000000 && !get_hosts_file(); limit += 8) {
    fortify_set_limit(limit);
    load_hosts_file(path.c_str());
  }
  // The limit and the output are put back before the first assertion, so a failing test does not
  // leave them changed for the next one.
  fortify_set_limit(0xFFFFFFFFul);
  fortify_set_output(fortify_default_output);
  ASSERT_NE(get_hosts_file(), nullptr);
  EXPECT_TRUE(out.contains(path + " too big!\r\n")) << out.text();
  servers = [](const dns_query& q) { return std::vector<bytes>{reply_to(q, RESPONSE | 3, 0)}; };
  // The load stopped at its first entry, so even "one" is missing. Loading the same file again
  // without the limit brings in the second entry too.
  EXPECT_EQ(gethostbyname("one"), nullptr);
  load_hosts_file(path.c_str());
  EXPECT_NE(gethostbyname("two"), nullptr);
}

// --- The host's own names and addresses ----------------------------------------

TEST_F(Hosts, TheHostsOwnNamesNeedNoQuery) {
  // The second argument is the length: "myhost.example.test" has 19 characters. Both the first
  // label and the full name must match, in upper or lower case.
  set_host_name("myhost.example.test", 19);
  for (const char* name : {"myhost", "MyHost", "myhost.example.test", "MYHOST.EXAMPLE.TEST"}) {
    SCOPED_TRACE(name);
    hostent* h = gethostbyname(name);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(addrs(h), std::vector<std::string>{"10.0.0.2"});
  }
  EXPECT_TRUE(queries.empty());
}

TEST_F(Hosts, ByAddressTheHostAndBroadcasts) {
  set_host_name("myhost.example.test", 19);
  servers = [](const dns_query& q) { return std::vector<bytes>{reply_to(q, RESPONSE | 3, 0)}; };
  struct {
    uint32_t mask;
    uint32_t ip;
    const char* name;    // null: asked of DNS, which does not know it
  } cases[] = {
      {ip4(255, 255, 255, 0), OWN, "myhost.example.test"},
      {ip4(255, 255, 255, 0), 0, "myhost.example.test"},
      {ip4(255, 255, 255, 0), ip4(255, 255, 255, 255), "broadcast"},
      {ip4(255, 255, 255, 0), ip4(10, 0, 0, 255), "broadcast"},
      {ip4(255, 255, 255, 0), ip4(10, 0, 0, 9), nullptr},
      {ip4(255, 255, 255, 254), ip4(10, 0, 0, 3), nullptr},   // a /31's other host
      {ip4(255, 255, 255, 254), ip4(255, 255, 255, 255), "broadcast"},
      {ip4(255, 255, 255, 255), ip4(10, 0, 0, 1), nullptr},   // a /32's peer
      {ip4(255, 255, 255, 255), ip4(10, 0, 0, 255), nullptr},
  };
  // The addresses that go to DNS differ from case to case. A repeated one would be answered from
  // the cache as "*unknown*", without the query expected here.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(ip4_to_text(nullptr, c.mask)) + " " + ip4_to_text(nullptr, c.ip));
    my_netmask = c.mask;
    size_t before = queries.size();
    uint32_t a = net(c.ip);
    hostent* h = gethostbyaddr(&a, 4, 2);
    if (c.name) {
      ASSERT_NE(h, nullptr);
      EXPECT_STREQ(h->h_name, c.name);
      EXPECT_EQ(queries.size(), before);
    } else {
      EXPECT_EQ(h, nullptr);
      // Asserted rather than expected, because back() on an empty list is undefined.
      ASSERT_EQ(queries.size(), before + 1);
      EXPECT_EQ(queries.back().qtype, DNS_TYPE_PTR);
    }
  }
}

// A wrong length, a null pointer and an unknown family are refused before any query is sent.
// gethostbyname2 differs from the others in reporting an unknown family as TRY_AGAIN.
TEST_F(Hosts, BadArgumentsAndNoStack) {
  uint32_t a = net(ADDR);
  EXPECT_EQ(gethostbyaddr(&a, 3, 2), nullptr);
  EXPECT_EQ(h_errno, NO_RECOVERY);
  EXPECT_EQ(gethostbyaddr(nullptr, 4, 2), nullptr);
  EXPECT_EQ(h_errno, NO_RECOVERY);
  EXPECT_EQ(gethostbyaddr(&a, 4, 7), nullptr);
  EXPECT_EQ(h_errno, NO_RECOVERY);
  EXPECT_EQ(gethostbyname(nullptr), nullptr);
  EXPECT_EQ(h_errno, NO_RECOVERY);
  EXPECT_EQ(gethostbyname6(nullptr), nullptr);
  EXPECT_EQ(h_errno, NO_RECOVERY);
  EXPECT_EQ(gethostbyname2("x", 7), nullptr);
  EXPECT_EQ(h_errno, TRY_AGAIN);
  EXPECT_TRUE(queries.empty());
  // A stack that cannot start answers nothing.
  sock_init_result_code = 3;
  // NO_RECOVERY instead of HOST_NOT_FOUND shows that the call gave up before looking for the name.
  EXPECT_EQ(gethostbyname("alpha"), nullptr);
  EXPECT_EQ(h_errno, NO_RECOVERY);
  // The code is global, so it goes back to 0 for the lookups that follow.
  sock_init_result_code = 0;
}

// The text of an address serves as the host's name as it stands, and the result is made without
// asking DNS.
TEST_F(Hosts, LiteralAddresses) {
  hostent* h = gethostbyname("10.1.2.3");
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->h_name, "10.1.2.3");
  EXPECT_EQ(addrs(h), std::vector<std::string>{"10.1.2.3"});
  h = gethostbyname6("::1");
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->h_name, "::1");
  EXPECT_EQ(h->h_addrtype, 24);
  EXPECT_EQ(h->h_length, 16);
  EXPECT_STREQ(ip6_to_text(h->h_addr_list[0]), "::1");
  EXPECT_TRUE(queries.empty());
}

// --- DNS answers in the cache --------------------------------------------------

TEST_F(Hosts, CacheLifeIsTheTtlAtMostNetdbAlive) {
  // NETDB_ALIVE is 900 seconds here. A TTL of 300 holds at 299 and is over at 301; 3600 is cut to
  // 900, so it is over at 901. A TTL of 0 is kept without limit and still answers after 100000
  // seconds.
  struct {
    uint32_t ttl;
    uint64_t still_valid;   // seconds after the answer
    uint64_t expired;       // 0: never
  } cases[] = {{300, 299, 301}, {3600, 899, 901}, {0, 100000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl);
    // All cases use one name, so the entry of the case before must go or the first lookup would
    // send no query.
    endhostent();
    serve("www.example", ADDR, c.ttl);
    bool found = false;
    ASSERT_EQ(queries_for("www.example", &found), 1u);
    ASSERT_TRUE(found);
    advance_s(c.still_valid);
    EXPECT_EQ(queries_for("www.example", &found), 0u);
    EXPECT_TRUE(found);
    if (c.expired) {
      // Moves on by the difference alone: for the first case 301 - 299 = 2 seconds, because the
      // clock already stands at 299.
      advance_s(c.expired - c.still_valid);
      EXPECT_EQ(queries_for("www.example", &found), 1u) << "refreshed by a new query";
      EXPECT_TRUE(found);
      // The life of a refreshed entry counts from the new answer, not from the first one.
      EXPECT_EQ(queries_for("www.example"), 0u) << "the refreshed entry lives again";
    }
  }
}

TEST_F(Hosts, AnAnswerCarriesItsCanonicalNameAndFurtherAddresses) {
  // The CNAME belongs to the name asked for, and both A records to its target. The target becomes
  // h_name, and the name asked for becomes an alias.
  servers = [](const dns_query& q) {
    bytes target = kiwa_test::dns_name("t.example");
    return std::vector<bytes>{reply_to(q, RESPONSE, 3,
                                       cat({kiwa_test::dns_rr(TO_QUESTION, DNS_TYPE_CNAME, 1, 900, target),
                                            a_rr(target, ADDR, 60), a_rr(target, ip4(192, 0, 2, 8), 60)}))};
  };
  hostent* h = gethostbyname("alias.example");
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->h_name, "t.example");
  EXPECT_EQ(aliases(h), std::vector<std::string>{"alias.example"});
  EXPECT_EQ(addrs(h), (std::vector<std::string>{"192.0.2.7", "192.0.2.8"}));
  ASSERT_EQ(queries.size(), 1u);
  h = gethostbyname("t.example");
  ASSERT_NE(h, nullptr) << "found by its canonical name";
  // One answer fills an entry that can be found by alias, by canonical name and by either address,
  // so the query count stays at 1.
  uint32_t a = net(ip4(192, 0, 2, 8));
  h = gethostbyaddr(&a, 4, 2);
  ASSERT_NE(h, nullptr) << "and by its second address";
  EXPECT_STREQ(h->h_name, "t.example");
  EXPECT_EQ(queries.size(), 1u);
}

TEST_F(Hosts, AMissingNameIsRememberedForNetdbAlive) {
  servers = [](const dns_query& q) { return std::vector<bytes>{reply_to(q, RESPONSE | 3, 0)}; };
  bool found = true;
  EXPECT_EQ(queries_for("nope.example", &found), 1u);
  EXPECT_FALSE(found);
  // At exactly 900 seconds the negative entry still holds. The 2 seconds added further down bring
  // it to 902, past its life.
  advance_s(900);
  EXPECT_EQ(queries_for("nope.example", &found), 0u);
  EXPECT_FALSE(found);
  EXPECT_EQ(h_errno, HOST_NOT_FOUND);
  // resolve itself asks again: a name known not to exist is no answer.
  EXPECT_EQ(resolve("nope.example"), 0u);
  EXPECT_EQ(queries.size(), 2u);
  // The query that resolve sent at 900 seconds did not renew the negative entry: 2 seconds later
  // gethostbyname asks DNS again.
  advance_s(2);
  serve("nope.example", ADDR, 60);
  EXPECT_EQ(queries_for("nope.example", &found), 1u);
  EXPECT_TRUE(found) << "the negative entry is refreshed by the new answer";
}

TEST_F(Hosts, LocalFailuresLeaveNothingInTheCache) {
  // With two name servers listed, a silent lookup may send more than one query, so the counts
  // below are lower bounds.
  ip_list_add(&nameserver_count, MAX_NAMESERVERS, nameserver_list, NS2);
  struct {
    const char* what;
    std::function<void()> arrange;
  } cases[] = {
      {"time-out", [this] { servers = nullptr; domain_timeout = 4; }},
      {"break", [this] {
         servers = nullptr;
         ctrl_break_count_only = 0;
         on_turn = [] { ++ctrl_break_count; };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    bool found = true;
    EXPECT_GE(queries_for("silent.example", &found), 1u);
    EXPECT_FALSE(found);
    // The break has to stop before the second lookup, or that one would be cut short as well.
    on_turn = nullptr;
    servers = [](const dns_query& q) { return std::vector<bytes>{reply_to(q, RESPONSE | 3, 0)}; };
    EXPECT_GE(queries_for("silent.example", &found), 1u) << "asked again";
    // The second lookup got a definite "no such name", which is cached. Without this the next case
    // would find that entry and send no query.
    endhostent();
  }
}

// resolve returns the address in host order, so it is compared with ip4() values directly. Both
// the hosts file and the host's own name satisfy it without DNS.
TEST_F(Hosts, ResolveAsksTheHostTableFirst) {
  load("10.0.0.5 alpha\n");
  set_host_name("myhost", 6);
  EXPECT_EQ(resolve("alpha"), ip4(10, 0, 0, 5));
  EXPECT_EQ(resolve("myhost"), OWN);
  EXPECT_EQ(resolve_error, 0);
  EXPECT_TRUE(queries.empty());
}

// A refresh that runs out of memory keeps the entry it had.
TEST_F(Hosts, ARefreshWithoutMemoryKeepsTheOldEntry) {
  serve("www.example", ADDR, 60);
  ASSERT_NE(gethostbyname("www.example"), nullptr);
  // One second past the TTL of 60, so the next lookup has to refresh the entry instead of using
  // it.
  advance_s(61);
  serve("www.example", ip4(192, 0, 2, 99), 60);
  // The call returns the former rate. It is put back right after the one lookup, so the checks and
  // the dump can allocate again.
  int was = fortify_set_fail_rate(100);
  hostent* h = gethostbyname("www.example");
  fortify_set_fail_rate(was);
  EXPECT_EQ(h, nullptr);
  // The failed refresh gives the caller null, but the entry stays with its old address and is
  // marked as timed out. The next lookup with memory replaces it by 192.0.2.99.
  const std::string text = dump4();
  EXPECT_NE(text.find("  www.example                              192.0.2.7       timedout  <none>\n"),
            std::string::npos)
      << text;
  h = gethostbyname("www.example");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(addrs(h), std::vector<std::string>{"192.0.2.99"});
}

// --- Reverse lookups in the cache ----------------------------------------------

TEST_F(Hosts, UnknownIsRememberedOnlyForADefiniteAnswer) {
  // Rcode 3 says that the name does not exist, which is worth keeping. Rcodes 2 and 5 mean that
  // the server failed or refused, which says nothing about the name, so DNS is asked again at
  // once.
  struct {
    uint16_t rcode;
    bool remembered;
  } cases[] = {{3, true}, {2, false}, {5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rcode);
    endhostent();
    // Copied so that the script holds the value itself and not a reference to the loop's case.
    uint16_t rcode = c.rcode;
    servers = [rcode](const dns_query& q) { return std::vector<bytes>{reply_to(q, RESPONSE | rcode, 0)}; };
    uint32_t a = net(ip4(10, 0, 0, 9));
    size_t before = queries.size();
    EXPECT_EQ(gethostbyaddr(&a, 4, 2), nullptr);
    EXPECT_EQ(resolve_error, c.rcode);
    // The first lookup of an unknown address returns null, but a repeat from the cache returns a
    // host named "*unknown*". A caller must be ready for both.
    hostent* h = gethostbyaddr(&a, 4, 2);
    if (c.remembered) {
      ASSERT_NE(h, nullptr);
      EXPECT_STREQ(h->h_name, "*unknown*");
      EXPECT_EQ(queries.size(), before + 1);
      advance_s(901);
      gethostbyaddr(&a, 4, 2);
      EXPECT_EQ(queries.size(), before + 2) << "after NETDB_ALIVE seconds DNS is asked again";
    } else {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(queries.size(), before + 2);
    }
  }
}

// The entry made by a PTR answer works in both directions: the name it supplied is then found with
// its address, without an A query.
TEST_F(Hosts, AReverseAnswerIsCached) {
  servers = [](const dns_query& q) {
    return std::vector<bytes>{reply_to(q, RESPONSE, 1,
                                       kiwa_test::dns_rr(TO_QUESTION, DNS_TYPE_PTR, 1, 300,
                                                         kiwa_test::dns_name("nine.example")))};
  };
  uint32_t a = net(ip4(10, 0, 0, 9));
  hostent* h = gethostbyaddr(&a, 4, 2);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->h_name, "nine.example");
  h = gethostbyaddr(&a, 4, 2);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(queries.size(), 1u);
  h = gethostbyname("nine.example");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(addrs(h), std::vector<std::string>{"10.0.0.9"});
  EXPECT_EQ(queries.size(), 1u);
}

// --- The dump --------------------------------------------------------------------

TEST_F(Hosts, DumpOfTheCache) {
  load("10.0.0.5 alpha a1\n");
  // The heading is left out too when there is no DNS answer to show.
  EXPECT_EQ(dump4(), "") << "hosts-file entries alone are not shown";
  servers = [](const dns_query& q) {
    if (q.name == "www.example") {
      bytes target = kiwa_test::dns_name("t.example");
      return std::vector<bytes>{reply_to(q, RESPONSE, 3,
                                         cat({kiwa_test::dns_rr(TO_QUESTION, DNS_TYPE_CNAME, 1, 900, target),
                                              a_rr(target, ADDR, 3600), a_rr(target, ip4(192, 0, 2, 8), 3600)}))};
    }
    if (q.name == "short.example")
      return std::vector<bytes>{reply_to(q, RESPONSE, 1, a_rr(TO_QUESTION, ip4(192, 0, 2, 9), 30))};
    return std::vector<bytes>{reply_to(q, RESPONSE | 3, 0)};
  };
  // The dump lists the entries in the order of these three lookups.
  ASSERT_NE(gethostbyname("www.example"), nullptr);
  ASSERT_EQ(gethostbyname("nope.example"), nullptr);
  ASSERT_NE(gethostbyname("short.example"), nullptr);
  // Passes the 30-second TTL of short.example and leaves the other two valid.
  advance_s(31);
  // The TTL column shows the life as given, not what is left of it: 3600 seconds stay 01:00:00
  // after 31 seconds have passed. The missing name shows 00:15:00, the 900 seconds it is
  // remembered. Further addresses follow on lines of their own.
  const std::string want =
      " \n\nCached IPv4 hosts:                         Address         TTL       Alias\n"
      "  t.example                                192.0.2.7       01:00:00  www.example  \n"
      "                                           192.0.2.8\n"
      "  nope.example                             <none>          00:15:00  <none>\n"
      "  short.example                            192.0.2.9       timedout  <none>\n";
  EXPECT_EQ(dump4(), want);
  EXPECT_NE(gethostbyname("alpha"), nullptr);
  EXPECT_NE(gethostbyname("www.example"), nullptr);
  // Three lookups went to DNS in all, so the last two were answered by the file and by the cache.
  EXPECT_EQ(queries.size(), 3u);
}

TEST_F(Hosts, DumpOfTheIpv6Cache) {
  // The 16 bytes of 2001:db8::42 in wire order.
  const bytes six = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
  servers = [&](const dns_query& q) {
    if (q.name == "v6.example")
      return std::vector<bytes>{reply_to(q, RESPONSE, 1, kiwa_test::dns_rr(TO_QUESTION, DNS_TYPE_AAAA, 1, 120, six))};
    return std::vector<bytes>{reply_to(q, RESPONSE | 3, 0)};
  };
  hostent* h = gethostbyname6("v6.example");
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(ip6_to_text(h->h_addr_list[0]), "2001:DB8::42");
  EXPECT_EQ(gethostbyname6("none.example"), nullptr);
  EXPECT_EQ(dump6(),
            " \n\nCached IPv6 hosts:                         Address                                  TTL       Alias\n"
            "  v6.example                               2001:DB8::42                             00:02:00  <none>\n"
            "  none.example                             ::                                       00:15:00  <none>\n");
}

// --- The IPv6 half ------------------------------------------------------------------

TEST_F(Hosts, Ipv6FileAndOwnAddresses) {
  ASSERT_EQ(load_hosts6_file(dir.write("hosts6", "fd00::5 six s6\n10.0.0.1 not-v6\n::ffff:10.0.0.1 mapped\n").c_str()), 1);
  hostent* h = gethostbyname6("S6");
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->h_name, "six");
  EXPECT_STREQ(ip6_to_text(h->h_addr_list[0]), "FD00::5");
  EXPECT_NE(gethostbyname6("mapped"), nullptr);
  servers = [](const dns_query& q) { return std::vector<bytes>{reply_to(q, RESPONSE | 3, 0)}; };
  EXPECT_EQ(gethostbyname6("not-v6"), nullptr);
  // Of the lookups so far "not-v6" alone reached DNS, and it asked for an AAAA record.
  EXPECT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].qtype, DNS_TYPE_AAAA);

  h = gethostbyaddr6(text_to_ip6("fd00::5"));
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->h_name, "six");

  set_host_name("myhost.example.test", 19);
  uint8_t mine[16];
  // Copied into a buffer of the test, so the address does not depend on the storage behind the
  // pointer that text_to_ip6 returns.
  std::memcpy(mine, text_to_ip6("2001:db8::2"), 16);
  set_my_ip6(mine);
  for (const char* own : {"::1", "2001:db8::2"}) {
    SCOPED_TRACE(own);
    // Length 16 with family 24 takes gethostbyaddr to the IPv6 half, which knows the loopback and
    // the address just set as the host's own.
    h = gethostbyaddr(text_to_ip6(own), 16, 24);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "myhost.example.test");
  }
  // Taken after the own-address lookups, so the one PTR query checked below belongs to fe80::1.
  size_t before = queries.size();
  EXPECT_EQ(gethostbyaddr6(text_to_ip6("fe80::1")), nullptr) << "a neighbour's link-local address is not ours";
  ASSERT_EQ(queries.size(), before + 1);
  EXPECT_EQ(queries.back().qtype, DNS_TYPE_PTR);
  h = gethostbyname6("myhost");
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(ip6_to_text(h->h_addr_list[0]), "2001:DB8::2");
  // With family 24 gethostbyname2 finds the entry of the IPv6 hosts file, as gethostbyname6 does.
  h = gethostbyname2("six", 24);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->h_length, 16);
}

}  // namespace
}  // namespace kiwa

namespace kiwa {
namespace {

// What a lookup writes to the socket debug log while one is open.
std::string traced(const std::function<void()>& lookup) {
  // The log must be open while the lookup runs, and its text is taken before the capture goes out
  // of scope.
  kiwa_test::sklog_capture log;
  lookup();
  return log.text();
}

TEST_F(Hosts, TracesOfTheLookups) {
  load("10.0.0.5 alpha a1 a2\n");
  set_host_name("myhost.example.test", 19);
  serve("www.example", ADDR, 300);
  uint32_t own = net(OWN);
  struct {
    std::function<void()> lookup;
    const char* trace;
  } cases[] = {
      {[] { gethostbyname("A2"); }, "\ngethostbyname: `A2' 10.0.0.5, hosts-file (alias a2)"},
      {[] { gethostbyname("myhost"); }, "\ngethostbyname: `myhost' 10.0.0.2, sethostname"},
      {[] { gethostbyname("www.example"); },
       "\ngethostbyname: `www.example', CNAME <none>, ttl 300s, 192.0.2.7,"},
      {[] { gethostbyname("www.example"); }, "\ngethostbyname: `www.example' 192.0.2.7, cached"},
      {[] { gethostbyname("nope.example"); }, "\ngethostbyname: `nope.example', failed (Name not found)"},
      {[] { gethostbyname("nope.example"); }, "\ngethostbyname: `nope.example', failed (Unknown host)"},
      {[&] { gethostbyaddr(&own, 4, 2); }, "\ngethostbyaddr: 10.0.0.2 `myhost.example.test', hosts-file"},
      {[] { gethostbyname(nullptr); }, "\ngethostbyname: `', failed (Unknown server error)"},
  };
  // The whole log is compared, so an extra line from a lookup would fail the case too.
  for (const auto& c : cases) EXPECT_EQ(traced(c.lookup), c.trace);
}

// The socket debug log's report at exit: both caches' DNS answers, then the
// ports still in use (the resolver's socket gave its own back).
TEST_F(Hosts, TheLogsExitReportHoldsBothCaches) {
  const bytes six = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
  servers = [&](const dns_query& q) {
    if (q.name == "www.example" && q.qtype == DNS_TYPE_A)
      return std::vector<bytes>{reply_to(q, RESPONSE, 1, a_rr(TO_QUESTION, ADDR, 300))};
    if (q.name == "v6.example" && q.qtype == DNS_TYPE_AAAA)
      return std::vector<bytes>{reply_to(q, RESPONSE, 1, kiwa_test::dns_rr(TO_QUESTION, DNS_TYPE_AAAA, 1, 120, six))};
    return std::vector<bytes>{reply_to(q, RESPONSE | 3, 0)};
  };
  ASSERT_NE(gethostbyname("www.example"), nullptr);
  ASSERT_NE(gethostbyname6("v6.example"), nullptr);
  // A port marked by hand stays in use, so the last part of the report has something to list.
  mark_localport(3000);
  // Opened after the lookups, so their own traces are not part of the text compared below.
  kiwa_test::sklog_capture log;
  // Writes the report and then closes the log, which is why bsddbug_active is false right after
  // it.
  bsddbug_exit();
  EXPECT_FALSE(bsddbug_active());
  EXPECT_EQ(log.text(),
            " \n\nCached IPv4 hosts:                         Address         TTL       Alias\n"
            "  www.example                              192.0.2.7       00:05:00  <none>\n"
            " \n\nCached IPv6 hosts:                         Address                                  TTL       Alias\n"
            "  v6.example                               2001:DB8::42                             00:02:00  <none>\n"
            "\nLocal ports still in use:\n"
            " 3000,");
}

}  // namespace
}  // namespace kiwa
