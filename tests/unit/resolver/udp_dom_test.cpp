/*
 * Resolves names against scripted servers and checks the address, the error code and the queries
 * that went out. A test puts a function in servers that turns each dns_query into the datagrams to
 * send back, calls resolve or resolve_ip6, and then reads the globals the call leaves behind, such
 * as resolve_error, resolve_cname and resolve_ttl. Sent queries collect in queries, so a loop that
 * counts them per case clears it first. Settings such as domain_timeout and the server list are
 * globals too and must be in place before the call. The last tests check the error texts, the
 * suffix helper and name unpacking directly, with no server.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <tcp.h>

#include "core/hostid.h"
#include "core/pcbreak.h"
#include "resolver/idna.h"
#include "resolver/udp_dom.h"
#include "transport/pctcp.h"
#include "dns_fixture.h"

namespace kiwa {
namespace {

using namespace dns_test;

// --- Which replies are taken, and what they give -----------------------------

struct acceptance_case {
  const char* what;
  // Gives the datagrams for one query in the order they arrive; the early ones are often replies
  // that must be passed over.
  responder server;
  // Zero does not prove failure by itself: the "zero address" case gives 0 with error 0, so result
  // and error are checked together.
  uint32_t result;
  int error;
};

const uint32_t ADDR = ip4(192, 0, 2, 7);

const acceptance_case acceptance_cases[] = {
    {"plain answer", [](const dns_query& q) { return std::vector<bytes>{reply_to(q, RESPONSE, 1, a_rr(TO_QUESTION, ADDR))}; },
     ADDR, 0},
    {"short datagram first, then the answer",
     [](const dns_query& q) {
       bytes good = reply_to(q, RESPONSE, 1, a_rr(TO_QUESTION, ADDR));
       // Eleven bytes are one short of the 12-byte DNS header, so not even the header can be read.
       return std::vector<bytes>{bytes(good.begin(), good.begin() + 11), good};
     },
     ADDR, 0},
    {"foreign id first, then the answer",
     [](const dns_query& q) {
       dns_query other = q;
       // The cast wraps 65535 to 0, so the id differs from the real one for every value.
       other.id = uint16_t(q.id + 1);
       return std::vector<bytes>{reply_to(other, RESPONSE, 1, a_rr(TO_QUESTION, ip4(6, 6, 6, 6))),
                                 reply_to(q, RESPONSE, 1, a_rr(TO_QUESTION, ADDR))};
     },
     ADDR, 0},
    {"answer to another name first",
     [](const dns_query& q) {
       dns_query other = q;
       // The id stays right here, so the comparison of the question is what has to reject this
       // reply.
       other.question = kiwa_test::dns_question("evil.example", DNS_TYPE_A);
       return std::vector<bytes>{reply_to(other, RESPONSE, 1, a_rr(TO_QUESTION, ip4(6, 6, 6, 6))),
                                 reply_to(q, RESPONSE, 1, a_rr(TO_QUESTION, ADDR))};
     },
     ADDR, 0},
    {"answer for another type or class first",
     [](const dns_query& q) {
       dns_query aaaa = q, chaos = q;
       aaaa.question = kiwa_test::dns_question(q.name, DNS_TYPE_AAAA);
       chaos.question = kiwa_test::dns_question(q.name, DNS_TYPE_A, 3);
       return std::vector<bytes>{reply_to(aaaa, RESPONSE, 1, a_rr(TO_QUESTION, ip4(6, 6, 6, 6))),
                                 reply_to(chaos, RESPONSE, 1, a_rr(TO_QUESTION, ip4(6, 6, 6, 6))),
                                 reply_to(q, RESPONSE, 1, a_rr(TO_QUESTION, ADDR))};
     },
     ADDR, 0},
    {"question in other letter case",
     [](const dns_query& q) {
       dns_query upper = q;
       // Label lengths are at most 63 and 'a' is 97, so only letters change and the question keeps
       // its structure. The reply must still match, as DNS names compare without regard to case.
       for (auto& c : upper.question)
         if (c >= 'a' && c <= 'z') c = uint8_t(c - 32);
       return std::vector<bytes>{reply_to(upper, RESPONSE, 1, a_rr(TO_QUESTION, ADDR))};
     },
     ADDR, 0},
    {"header without the question",
     [](const dns_query& q) {
       // The id matches and the code says 3, but no question is echoed. Were this taken, the
       // lookup would end with error 3 instead of reaching the answer behind it.
       return std::vector<bytes>{kiwa_test::dns_header(q.id, RESPONSE | 3, 0, 0),
                                 reply_to(q, RESPONSE, 1, a_rr(TO_QUESTION, ADDR))};
     },
     ADDR, 0},
    {"response bit clear", [](const dns_query& q) { return std::vector<bytes>{reply_to(q, 0x0180, 1, a_rr(TO_QUESTION, ADDR))}; },
     0, 3},
    {"format error", [](const dns_query& q) { return std::vector<bytes>{reply_to(q, RESPONSE | 1, 0)}; }, 0, 1},
    {"server failure", [](const dns_query& q) { return std::vector<bytes>{reply_to(q, RESPONSE | 2, 0)}; }, 0, 2},
    {"no such name", [](const dns_query& q) { return std::vector<bytes>{reply_to(q, RESPONSE | 3, 0)}; }, 0, 3},
    {"not implemented", [](const dns_query& q) { return std::vector<bytes>{reply_to(q, RESPONSE | 4, 0)}; }, 0, 4},
    {"refused", [](const dns_query& q) { return std::vector<bytes>{reply_to(q, RESPONSE | 5, 0)}; }, 0, 5},
    {"code 9", [](const dns_query& q) { return std::vector<bytes>{reply_to(q, RESPONSE | 9, 0)}; }, 0, 9},
    {"no answers", [](const dns_query& q) { return std::vector<bytes>{reply_to(q, RESPONSE, 0)}; }, 0, 3},
    {"only records of another type",
     [](const dns_query& q) {
       // The record is well formed and owned by the right name, but it is no address record, so
       // the result is the same as for an empty answer.
       return std::vector<bytes>{reply_to(q, RESPONSE, 1, kiwa_test::dns_rr(TO_QUESTION, 16, 1, 60, {3, 'a', 'b', 'c'}))};
     },
     0, 3},
    {"record of class CH skipped",
     [](const dns_query& q) {
       // Skipping the first record must not end the scan: the count is 2 and the address sits in
       // the second.
       return std::vector<bytes>{reply_to(q, RESPONSE, 2, cat({kiwa_test::dns_rr(TO_QUESTION, DNS_TYPE_A, 3, 60, a_rdata(ip4(6, 6, 6, 6))),
                                                            a_rr(TO_QUESTION, ADDR)}))};
     },
     ADDR, 0},
    {"address record of 5 bytes skipped",
     [](const dns_query& q) {
       // The skip has to follow the record's own length of 5; stepping over a fixed 4 bytes would
       // misplace the next record.
       return std::vector<bytes>{reply_to(q, RESPONSE, 2, cat({kiwa_test::dns_rr(TO_QUESTION, DNS_TYPE_A, 1, 60, {6, 6, 6, 6, 6}),
                                                            a_rr(TO_QUESTION, ADDR)}))};
     },
     ADDR, 0},
    {"address record of 3 bytes only",
     [](const dns_query& q) {
       return std::vector<bytes>{reply_to(q, RESPONSE, 1, kiwa_test::dns_rr(TO_QUESTION, DNS_TYPE_A, 1, 60, {6, 6, 6}))};
     },
     0, 3},
    {"record data cut short",
     [](const dns_query& q) {
       bytes r = reply_to(q, RESPONSE, 1, a_rr(TO_QUESTION, ADDR));
       // The record still announces 4 bytes of data but only 3 are left, so reading the address
       // would run past the datagram.
       r.resize(r.size() - 1);
       return std::vector<bytes>{r};
     },
     0, 3},
    {"fixed part cut short",
     [](const dns_query& q) {
       bytes r = reply_to(q, RESPONSE, 1, a_rr(TO_QUESTION, ADDR));
       // The record is 16 bytes: 2 for the owner pointer, 10 for the fixed part and 4 for the
       // address. Taking off 8 leaves 6 of the 10 fixed bytes, so the data length itself is
       // missing.
       r.resize(r.size() - 8);
       return std::vector<bytes>{r};
     },
     0, 3},
    {"more answers announced than sent",
     [](const dns_query& q) { return std::vector<bytes>{reply_to(q, RESPONSE, 5, a_rr(TO_QUESTION, ADDR))}; },
     ADDR, 0},
    {"owner name pointing at itself",
     [](const dns_query& q) {
       size_t at = 12 + q.question.size();
       bytes self = {uint8_t(0xC0 | at >> 8), uint8_t(at)};
       return std::vector<bytes>{reply_to(q, RESPONSE, 1, a_rr(self, ADDR))};
     },
     0, 3},
    {"two pointers pointing at each other",
     [](const dns_query& q) {
       size_t at = 12 + q.question.size();
       // With at = 29 the bytes are C0 1F C0 1D: the pointer at 29 leads to 31 and the one at 31
       // leads back to 29. A check for a pointer to its own place alone would not catch this.
       bytes loop = {uint8_t(0xC0 | (at + 2) >> 8), uint8_t(at + 2), uint8_t(0xC0 | at >> 8), uint8_t(at)};
       return std::vector<bytes>{reply_to(q, RESPONSE, 1, a_rr(loop, ADDR))};
     },
     0, 3},
    {"pointer past the end",
     [](const dns_query& q) { return std::vector<bytes>{reply_to(q, RESPONSE, 1, a_rr({0xC1, 0xFF}, ADDR))}; },
     0, 3},
    {"zero address", [](const dns_query& q) { return std::vector<bytes>{reply_to(q, RESPONSE, 1, a_rr(TO_QUESTION, 0))}; },
     0, 0},
};

TEST_F(Resolver, AcceptanceTable) {
  for (const acceptance_case& c : acceptance_cases) {
    SCOPED_TRACE(c.what);
    servers = c.server;
    queries.clear();
    // Cleared together with queries so that datagrams of one case cannot reach the next.
    pending.clear();
    domain_timeout = 8;
    uint32_t got = resolve("www.example");
    EXPECT_EQ(got, c.result);
    EXPECT_EQ(resolve_error, c.error) << resolve_strerror(resolve_error);
    EXPECT_EQ(resolve_timed_out, 0);
    // A rejected datagram must not cause a new transmission; the same exchange goes on waiting for
    // the right reply.
    EXPECT_EQ(queries.size(), 1u) << "one query, answered";
    // Holds for the failing cases as well: no way out of resolve may leave its socket in the list.
    EXPECT_EQ(udp_socket_list, nullptr);
  }
}

TEST_F(Resolver, CnameThenAddress) {
  servers = [](const dns_query& q) {
    bytes target = kiwa_test::dns_name("t.example");
    // The address record belongs to t.example, not to the name asked, so it counts because the
    // alias before it was followed. The two lifetimes differ, 900 and 77, to show that resolve_ttl
    // comes from the address record.
    return std::vector<bytes>{reply_to(q, RESPONSE, 2,
                                       cat({kiwa_test::dns_rr(TO_QUESTION, DNS_TYPE_CNAME, 1, 900, target),
                                            a_rr(target, ADDR, 77)}))};
  };
  EXPECT_EQ(resolve("alias.example"), ADDR);
  EXPECT_EQ(resolve_error, 0);
  EXPECT_STREQ(resolve_cname, "t.example");
  EXPECT_EQ(resolve_ttl, 77u);
}

// Names typed in the DOS code page are asked in ASCII-compatible form, and
// the canonical name comes back in the code page.
TEST_F(Resolver, InternationalNames) {
  servers = [](const dns_query& q) {
    bytes target = kiwa_test::dns_name("xn--bc-uia.example");
    return std::vector<bytes>{reply_to(q, RESPONSE, 2,
                                       cat({kiwa_test::dns_rr(TO_QUESTION, DNS_TYPE_CNAME, 1, 900, target),
                                            a_rr(target, ADDR)}))};
  };
  domain_timeout = 8;
  ASSERT_EQ(iconv_init(850), 1);
  // The literal is split because a hex escape takes in every hex digit that follows: without the
  // break the c of "cher" would become part of it.
  EXPECT_EQ(resolve("b\x81" "cher.example"), ADDR);
  EXPECT_EQ(resolve_error, 0);
  EXPECT_STREQ(resolve_cname, "\x84" "bc.example");
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].name, "xn--bcher-kva.example");

  // A character the page does not have is never asked for.
  queries.clear();
  ASSERT_EQ(iconv_init(1252), 1);
  EXPECT_EQ(resolve("a\x81.example"), 0u);
  EXPECT_EQ(resolve_error, 21);
  // The conversion fails before anything is sent, so the error is a local one and not a server's
  // reply.
  EXPECT_TRUE(queries.empty());

  // DOMAIN.IDNA off: the canonical name stays as it came.
  domain_idna = 0;
  // Page 1252 does have the letter, so it is the switch and not the page that leaves the name
  // unconverted.
  EXPECT_EQ(resolve("plain.example"), ADDR);
  EXPECT_STREQ(resolve_cname, "xn--bc-uia.example");
}

TEST_F(Resolver, FourteenAddresses) {
  servers = [](const dns_query& q) {
    bytes records;
    // The last byte numbers the records from 1 to 14, which lets the checks below tell which
    // record landed in which slot.
    for (unsigned i = 1; i <= 14; ++i) records = cat({records, a_rr(TO_QUESTION, ip4(192, 0, 2, i))});
    return std::vector<bytes>{reply_to(q, RESPONSE, 14, records)};
  };
  EXPECT_EQ(resolve("many.example"), ip4(192, 0, 2, 1));
  for (unsigned i = 0; i < 10; ++i) {
    // Read byte by byte, since the list is in network order while the return value of resolve is
    // in host order.
    const auto* b = reinterpret_cast<const uint8_t*>(&resolve_ip4_list[i]);
    EXPECT_EQ(b[0], 192);
    EXPECT_EQ(b[3], i + 2) << "slot " << i << " in network order";
  }
  // The slot after the tenth address holds the end mark, so the list needs room for eleven
  // entries.
  EXPECT_EQ(resolve_ip4_list[10], 0xFFFFFFFFu);
}

TEST_F(Resolver, AaaaAnswer) {
  const bytes six = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
  servers = [&](const dns_query& q) {
    // Checked inside the server function, where the type of the query is seen before any reply is
    // built.
    EXPECT_EQ(q.qtype, DNS_TYPE_AAAA);
    return std::vector<bytes>{reply_to(q, RESPONSE, 2,
                                       cat({kiwa_test::dns_rr(TO_QUESTION, DNS_TYPE_AAAA, 1, 60, bytes(15, 9)),
                                            kiwa_test::dns_rr(TO_QUESTION, DNS_TYPE_AAAA, 1, 60, six)}))};
  };
  uint8_t out[16] = {};
  ASSERT_EQ(resolve_ip6("v6.example", out), 1);
  EXPECT_EQ(bytes(out, out + 16), six);
}

// --- What is sent -------------------------------------------------------------

TEST_F(Resolver, QueryLayoutAndUnguessableExchanges) {
  servers = [](const dns_query& q) { return std::vector<bytes>{reply_to(q, RESPONSE | 3, 0)}; };
  resolve("one.example");
  resolve("two.example");
  ASSERT_EQ(queries.size(), 2u);
  for (const auto& q : queries) {
    EXPECT_EQ(q.flags, 0x0100);
    EXPECT_EQ(q.qtype, DNS_TYPE_A);
    EXPECT_EQ(q.qclass, 1);
    EXPECT_NE(q.sport, 1415);
    EXPECT_GE(q.sport, 1025);
  }
  EXPECT_EQ(queries[0].name, "one.example");
  // Port and id both change from one lookup to the next, so a late reply to the first cannot pass
  // for a reply to the second.
  EXPECT_NE(queries[0].sport, queries[1].sport);
  EXPECT_NE(queries[0].id, queries[1].id);
}

TEST_F(Resolver, NamesThatCannotBeAskedSendNothing) {
  // Empty labels give 25 and a label of 64 characters, one over the DNS limit of 63, gives 22.
  struct {
    const char* name;
    int error;
    size_t sent;
  } cases[] = {
      {"a..b", 25, 0},
      {"a..", 25, 0},
      {"a.b..", 25, 0},
      {"a..", 25, 0},
      {"x.", 0, 1},   // a trailing dot only ends the name
      {"", 25, 0},
      {"0123456789012345678901234567890123456789012345678901234567890123.x", 22, 0},
  };
  // This server would answer any query, so an empty log shows that nothing was sent, not that
  // nobody replied.
  servers = [](const dns_query& q) { return std::vector<bytes>{reply_to(q, RESPONSE, 1, a_rr(TO_QUESTION, ADDR))}; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    queries.clear();
    resolve(c.name);
    EXPECT_EQ(resolve_error, c.error);
    EXPECT_EQ(queries.size(), c.sent);
  }
}

TEST_F(Resolver, SuffixSearchOrderWithASilentServer) {
  ip_list_add(&nameserver_count, MAX_NAMESERVERS, nameserver_list, NS2);
  set_domain_name("a.b.c", 80);
  domain_timeout = 8;
  // NS1 stays silent and NS2 denies each name. With a timeout of 8 the waits of 2 and 4 s on NS1
  // end after 6 s, before the deadline, so NS2 still gets its turn. From then on the shorter
  // suffixes go straight to NS2, without waiting on NS1 again.
  servers = [](const dns_query& q) {
    if (q.server == NS1) return std::vector<bytes>{};
    return std::vector<bytes>{reply_to(q, RESPONSE | 3, 0)};
  };
  EXPECT_EQ(resolve("h"), 0u);
  EXPECT_EQ(resolve_error, 3);
  std::vector<std::string> want = {"ns1 h.a.b.c", "ns1 h.a.b.c", "ns2 h.a.b.c",
                                   "ns2 h.b.c",   "ns2 h.c",     "ns2 h"};
  EXPECT_EQ(asked(), want);
}

TEST_F(Resolver, SuffixSearchRules) {
  set_domain_name("a.b.c", 80);
  servers = [](const dns_query& q) { return std::vector<bytes>{reply_to(q, RESPONSE | 3, 0)}; };
  // Suffixes are added just for a name without a dot and with domain_recurse on; the bare name
  // comes last. A name that has a dot, inside or at its end, is asked once as it stands, less the
  // final dot.
  struct {
    const char* name;
    int recurse;
    std::vector<std::string> asked;
  } cases[] = {
      {"h", 1, {"ns1 h.a.b.c", "ns1 h.b.c", "ns1 h.c", "ns1 h"}},
      {"h", 0, {"ns1 h"}},
      {"h.x", 1, {"ns1 h.x"}},
      {"h.a.b.", 1, {"ns1 h.a.b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    queries.clear();
    domain_recurse = c.recurse;
    resolve(c.name);
    EXPECT_EQ(asked(), c.asked);
  }
}

TEST_F(Resolver, WaitsDoubleAndTheDeadlineEndsTheResolution) {
  ip_list_add(&nameserver_count, MAX_NAMESERVERS, nameserver_list, NS2);
  // The first five waits add up to 62 s, so the sixth query goes out at 62 s and its wait of 64 s
  // is cut off at 120 s. NS2 is configured but gets no query, because one deadline covers the
  // whole resolution and the silent NS1 uses it up.
  uint64_t start = emu::now_ns();
  EXPECT_EQ(resolve("silent.example"), 0u);   // DOMAIN.TIMEOUT 0: 4 x SOCKDELAY = 120 s
  // resolve writes the timeout it worked out back into the global, so a later call sees 120 and
  // not 0.
  EXPECT_EQ(domain_timeout, 120);
  EXPECT_EQ(resolve_error, 19);
  EXPECT_EQ(resolve_timed_out, 1);
  ASSERT_EQ(queries.size(), 6u) << "waits of 2, 4, 8, 16, 32 and 64 s; then the deadline";
  for (const auto& q : queries) EXPECT_EQ(q.server, NS1);
  double seconds = double(emu::now_ns() - start) / 1e9;
  EXPECT_GE(seconds, 120.0);
  // The clock is the emulated one; the extra second leaves room for the steps in which the wait
  // loop notices the deadline.
  EXPECT_LT(seconds, 121.0);
}

TEST_F(Resolver, ShortTimeoutsSendLittleOrNothing) {
  struct {
    int timeout;
    size_t sends;
  } cases[] = {{3, 0}, {4, 1}, {7, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout);
    queries.clear();
    domain_timeout = c.timeout;
    EXPECT_EQ(resolve("x.example"), 0u);
    EXPECT_EQ(resolve_error, 19);
    EXPECT_EQ(queries.size(), c.sends);
  }
}

TEST_F(Resolver, ABreakEndsTheWholeResolution) {
  ip_list_add(&nameserver_count, MAX_NAMESERVERS, nameserver_list, NS2);
  ctrl_break_count_only = 0;
  // The break arrives while resolve is waiting for a reply, not before it starts.
  on_turn = [] { ++ctrl_break_count; };
  EXPECT_EQ(resolve("x.example"), 0u);
  EXPECT_EQ(resolve_error, 17);
  EXPECT_EQ(resolve_abort, 1);
  // Neither a repeat to NS1 nor a query to NS2 may follow the break.
  EXPECT_EQ(queries.size(), 1u);
  EXPECT_EQ(ctrl_break_count_only, 0);
  // The break is used up by the resolution, and the flag above must read 0 as it did before the
  // call.
  EXPECT_EQ(ctrl_break_count, 0);
}

// A return of 0 tells the resolver to stop waiting.
int refuse_wait() { return 0; }

TEST_F(Resolver, WaitHookRefusalIsABreak) {
  resolve_wait_hook = refuse_wait;
  EXPECT_EQ(resolve("x.example"), 0u);
  EXPECT_EQ(resolve_error, 17);
  // The hook is a global pointer and would otherwise stay set after this test.
  resolve_wait_hook = nullptr;
}

TEST_F(Resolver, NoQueryNeeded) {
  // Addresses in dotted or bracketed form are converted on the spot. The incomplete 10.1.2 gives 0
  // with error 0 and is not asked as a name. The last name has 79 characters, one more than the
  // longest that is accepted.
  struct {
    const char* name;
    uint32_t result;
    int error;
  } cases[] = {
      {"10.1.2.3", ip4(10, 1, 2, 3), 0},
      {"10.1.2", 0, 0},
      {"[10.1.2.4]", ip4(10, 1, 2, 4), 0},
      {nullptr, 0, 25},
      {"", 0, 25},
      {"0123456789012345678901234567890123456789012345678901234567890123456789012345678", 0, 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    EXPECT_EQ(resolve(c.name), c.result);
    EXPECT_EQ(resolve_error, c.error);
  }
  EXPECT_TRUE(queries.empty());
}

TEST_F(Resolver, NameOf78CharactersIsAsked) {
  std::string name(76, 'a');
  // The dot makes labels of 40 and 37 characters, both under the limit of 63, so the total length
  // is the sole thing on trial.
  name.insert(40, ".");
  name += "x";
  ASSERT_EQ(name.size(), 78u);
  // A timeout of 4 allows a single transmission, which keeps the count below at 1 although nobody
  // answers.
  domain_timeout = 4;
  resolve(name.c_str());
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].name, name);
}

TEST_F(Resolver, NeedsServersAndAnAddress) {
  nameserver_count = 0;
  kiwa_test::output_capture out;
  EXPECT_EQ(resolve("x.example"), 0u);
  EXPECT_EQ(resolve_error, 18);
  EXPECT_TRUE(out.contains("No nameserver defined"));
  // With a server back in the list, the second failure can come from the missing address alone.
  ip_list_add(&nameserver_count, MAX_NAMESERVERS, nameserver_list, NS1);
  my_ip_addr = 0;
  EXPECT_EQ(resolve("x.example"), 0u);
  EXPECT_EQ(resolve_error, 23);
  EXPECT_TRUE(out.contains("Cannot resolve without IP"));
}

TEST_F(Resolver, Ip6CanBeTurnedOff) {
  domain_do_ipv6 = 0;
  uint8_t out[16];
  EXPECT_EQ(resolve_ip6("x.example", out), 0);
  EXPECT_EQ(resolve_error, 24);
  EXPECT_TRUE(queries.empty());
}

// --- Texts and helpers --------------------------------------------------------

TEST(ResolverTexts, StrerrorTable) {
  // Codes 6, 14, 26 and -1 have no text of their own and are printed with their number, while 16
  // shares its text with 5. The spelling is part of the check.
  struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "Success"},          {1, "Format error"},           {2, "Error in response"},
      {3, "Name not found"},   {4, "Not implemented"},        {5, "Service refused"},
      {6, "Unknown error 6"},  {14, "Unknown error 14"},      {16, "Service refused"},
      {17, "User terminated"}, {18, "No nameserver defined"}, {19, "Request timeout"},
      {20, "Illegal short response"}, {21, "IDNA convertion failed"}, {22, "Name too large"},
      {23, "Cannot resolve without IP"}, {24, "IPv6 DNS disabled"}, {25, "Other error"},
      {26, "Unknown error 26"}, {-1, "Unknown error -1"},
  };
  for (const auto& c : cases) EXPECT_STREQ(resolve_strerror(c.code), c.text) << c.code;
}

TEST(ResolverTexts, NthSuffix) {
  // The number says how many leading labels to drop. Three labels allow 0 to 2; the null pointer
  // at 3 tells a caller walking the suffixes to stop.
  EXPECT_STREQ(dns_nth_suffix("a.b.c", 0), "a.b.c");
  EXPECT_STREQ(dns_nth_suffix("a.b.c", 1), "b.c");
  EXPECT_STREQ(dns_nth_suffix("a.b.c", 2), "c");
  EXPECT_EQ(dns_nth_suffix("a.b.c", 3), nullptr);
  EXPECT_EQ(dns_nth_suffix(nullptr, 0), nullptr);
}

TEST(ResolverTexts, UnpackName) {
  // "www" "example" "com" 0 at 12, then "ftp" + pointer to "example" at 33.
  bytes msg(12, 0);
  bytes name = kiwa_test::dns_name("www.example.com");
  msg.insert(msg.end(), name.begin(), name.end());
  size_t ftp = msg.size();
  // Offset 16 is 12 plus the 4 bytes of the "www" label, so the pointer lands on the length byte
  // of "example".
  msg.insert(msg.end(), {3, 'f', 't', 'p', 0xC0, 16});
  size_t chain = msg.size();
  msg.insert(msg.end(), {0xC0, uint8_t(ftp)});
  size_t root = msg.size();
  msg.push_back(0);
  size_t self = msg.size();
  msg.insert(msg.end(), {0xC0, uint8_t(self)});
  size_t fwd = msg.size();
  // The target, the label x right behind the pointer, is well formed; the name is refused for
  // pointing forward. Following backward pointers alone guarantees that unpacking comes to an end.
  msg.insert(msg.end(), {0xC0, uint8_t(fwd + 2), 1, 'x', 0});

  struct {
    const char* what;
    size_t at;
    int out_size;
    // Counts the bytes the name takes at its own place, not those reached through a pointer: "ftp"
    // plus a pointer is 4 + 2 = 6. Failure is -1.
    int used;
    const char* text;
  } cases[] = {
      {"labels", 12, 64, 17, "www.example.com"},
      {"label then pointer", ftp, 64, 6, "ftp.example.com"},
      {"pointer to a pointer", chain, 64, 2, "ftp.example.com"},
      {"root", root, 64, 1, ""},
      {"pointer to itself", self, 64, -1, nullptr},
      {"pointer forward", fwd, 64, -1, nullptr},
      {"output just fits", 12, 16, 17, "www.example.com"},
      {"output one short", 12, 15, -1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char out[64];
    // The length runs from the start of the name, not of the message, while pointers count from
    // msg.data().
    int used = dns_unpack_name(msg.data(), msg.data() + c.at, int(msg.size() - c.at), out, c.out_size);
    EXPECT_EQ(used, c.used);
    // On failure the content of out is not defined by this test and is not read.
    if (c.text) {
      EXPECT_STREQ(out, c.text);
    }
  }
  char out[64];
  // The name needs 17 bytes and the limit allows 10, although the message itself goes on.
  EXPECT_EQ(dns_unpack_name(msg.data(), msg.data() + 12, 10, out, 64), -1) << "name runs past the limit";
}

}  // namespace
}  // namespace kiwa
