// Reverse lookups: the PTR question of an address, which replies count, the
// servers in turn each with its own deadline, and names cut to the caller's
// buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <tcp.h>

#include "core/hostid.h"
#include "core/netaddr.h"
#include "core/pcbreak.h"
#include "resolver/idna.h"
#include "resolver/udp_dom.h"
#include "resolver/udp_rev.h"
#include "transport/pctcp.h"
#include "dns_fixture.h"

namespace kiwa {
namespace {

using namespace dns_test;

// The name in the record is written out in full, so its length depends on nothing else in the
// message.
bytes ptr_rr(const bytes& owner, const std::string& name, uint32_t ttl = 300) {
  return kiwa_test::dns_rr(owner, DNS_TYPE_PTR, 1, ttl, kiwa_test::dns_name(name));
}

responder answer_ptr(const std::string& name, uint32_t ttl = 300) {
  // Captured by value because the function outlives this call: it is kept in servers and in the
  // static table below.
  return [=](const dns_query& q) { return std::vector<bytes>{reply_to(q, RESPONSE, 1, ptr_rr(TO_QUESTION, name, ttl))}; };
}

using Reverse = Resolver;

TEST_F(Reverse, QuestionNames) {
  // An IPv4 address is asked with its four numbers in reverse order. An IPv6 address is asked one
  // hex digit at a time from the last, so 2001:db8::1 starts with 1.0.0 and ends with
  // 8.b.d.0.1.0.0.2, and the zeros hidden by "::" are all written out.
  struct {
    const char* addr;
    const char* name;
  } cases[] = {
      {"10.0.0.1", "1.0.0.10.in-addr.arpa"},
      {"172.16.254.3", "3.254.16.172.in-addr.arpa"},
      {"192.0.2.10", "10.2.0.192.in-addr.arpa"},
      {"2001:db8::1",
       "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa"},
  };
  servers = answer_ptr("h.example");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    // Needed because the index 0 below must mean the query of this case.
    queries.clear();
    char name[80];
    int found;
    if (std::strchr(c.addr, ':'))
      found = reverse_resolve6(text_to_ip6(c.addr), name, sizeof name);
    else
      found = reverse_resolve(text_to_ip4_net(c.addr), name, sizeof name);
    EXPECT_EQ(found, 1);
    EXPECT_STREQ(name, "h.example");
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].name, c.name);
    EXPECT_EQ(queries[0].qtype, DNS_TYPE_PTR);
    EXPECT_EQ(queries[0].qclass, 1);
    EXPECT_EQ(queries[0].flags, 0x0100);
  }
}

struct reply_case {
  const char* what;
  responder server;
  // The return value of reverse_resolve. It can be 0 with error 0, as in the root case, so the
  // error alone does not show whether a name was found.
  int found;
  int error;
  // What the caller's buffer holds afterwards; it is empty for each failure.
  const char* name;
};

// Stray datagrams are passed over as in a forward lookup, but the answer is read more strictly:
// the first record must be the PTR itself. Anything broken or unexpected there gives error 20,
// "Illegal short response".
const reply_case reply_cases[] = {
    {"plain answer", answer_ptr("h.example", 77), 1, 0, "h.example"},
    {"12-byte datagram first, then the answer",
     [](const dns_query& q) {
       // A complete header with the right id but no question behind it. It must not be read as a
       // reply without answers, which would end the lookup with error 3.
       return std::vector<bytes>{kiwa_test::dns_header(q.id, RESPONSE, 0, 0),
                                 reply_to(q, RESPONSE, 1, ptr_rr(TO_QUESTION, "h.example"))};
     },
     1, 0, "h.example"},
    {"11-byte datagram first",
     [](const dns_query& q) {
       bytes good = reply_to(q, RESPONSE, 1, ptr_rr(TO_QUESTION, "h.example"));
       return std::vector<bytes>{bytes(good.begin(), good.begin() + 11), good};
     },
     1, 0, "h.example"},
    {"two questions first",
     [](const dns_query& q) {
       // The id and the first question are both right, so the question count of 2 is what gets
       // this reply rejected.
       return std::vector<bytes>{cat({kiwa_test::dns_header(q.id, RESPONSE, 2, 1), q.question, q.question,
                                      ptr_rr(TO_QUESTION, "evil.example")}),
                                 reply_to(q, RESPONSE, 1, ptr_rr(TO_QUESTION, "h.example"))};
     },
     1, 0, "h.example"},
    {"foreign id first",
     [](const dns_query& q) {
       dns_query other = q;
       // Flipping fixed bits gives a different id whatever the real one is.
       other.id = uint16_t(q.id ^ 0x5555);
       return std::vector<bytes>{reply_to(other, RESPONSE, 1, ptr_rr(TO_QUESTION, "evil.example")),
                                 reply_to(q, RESPONSE, 1, ptr_rr(TO_QUESTION, "h.example"))};
     },
     1, 0, "h.example"},
    {"another address's question first",
     [](const dns_query& q) {
       dns_query other = q;
       // The id is kept, so the comparison of the question has to notice that the reply is about
       // another address.
       other.question = kiwa_test::dns_question("9.9.9.9.in-addr.arpa", DNS_TYPE_PTR);
       return std::vector<bytes>{reply_to(other, RESPONSE, 1, ptr_rr(TO_QUESTION, "evil.example")),
                                 reply_to(q, RESPONSE, 1, ptr_rr(TO_QUESTION, "h.example"))};
     },
     1, 0, "h.example"},
    {"no such name", [](const dns_query& q) { return std::vector<bytes>{reply_to(q, RESPONSE | 3, 0)}; }, 0, 3, ""},
    {"server failure", [](const dns_query& q) { return std::vector<bytes>{reply_to(q, RESPONSE | 2, 0)}; }, 0, 2, ""},
    {"no answers", [](const dns_query& q) { return std::vector<bytes>{reply_to(q, RESPONSE, 0)}; }, 0, 3, ""},
    {"a CNAME record first",
     [](const dns_query& q) {
       // A PTR record for the alias target follows, yet it is not used: unlike resolve, the
       // reverse lookup does not follow a CNAME.
       bytes t = kiwa_test::dns_name("t.example");
       return std::vector<bytes>{reply_to(q, RESPONSE, 2,
                                          cat({kiwa_test::dns_rr(TO_QUESTION, DNS_TYPE_CNAME, 1, 60, t),
                                               ptr_rr(t, "h.example")}))};
     },
     0, 20, ""},
    {"record cut in its fixed part",
     [](const dns_query& q) {
       bytes r = reply_to(q, RESPONSE, 1, ptr_rr(TO_QUESTION, "h.example"));
       // Keeps the header, the question, the 2-byte owner pointer and 6 of the 10 fixed bytes, so
       // the datagram ends before the data length.
       r.resize(12 + q.question.size() + 2 + 6);
       return std::vector<bytes>{r};
     },
     0, 20, ""},
    {"name of the record cut short",
     [](const dns_query& q) {
       bytes r = reply_to(q, RESPONSE, 1, ptr_rr(TO_QUESTION, "h.example"));
       // The name h.example takes 11 bytes. Without the last 3, the label "example" announces 7
       // letters and has 5.
       r.resize(r.size() - 3);
       return std::vector<bytes>{r};
     },
     0, 20, ""},
    {"name pointing at itself",
     [](const dns_query& q) {
       // Offset of the record data: header, question, owner pointer and fixed part. For
       // 9.0.0.10.in-addr.arpa the question takes 27 bytes, so at is 12 + 27 + 12 = 51 and the
       // data is C0 33, a pointer to itself.
       size_t at = 12 + q.question.size() + 2 + 10;
       return std::vector<bytes>{reply_to(q, RESPONSE, 1,
                                          kiwa_test::dns_rr(TO_QUESTION, DNS_TYPE_PTR, 1, 60,
                                                            {uint8_t(0xC0 | at >> 8), uint8_t(at)}))};
     },
     0, 20, ""},
    {"class not examined",
     [](const dns_query& q) {
       // The question has class 1 and the record class 3, and the name is still taken. The forward
       // lookup skips such a record.
       return std::vector<bytes>{reply_to(q, RESPONSE, 1,
                                          kiwa_test::dns_rr(TO_QUESTION, DNS_TYPE_PTR, 3, 60,
                                                            kiwa_test::dns_name("h.example")))};
     },
     1, 0, "h.example"},
    {"the root as the name",
     [](const dns_query& q) {
       // A single zero byte is a valid name of no labels. It unpacks without an error but leaves
       // nothing to return.
       return std::vector<bytes>{reply_to(q, RESPONSE, 1, kiwa_test::dns_rr(TO_QUESTION, DNS_TYPE_PTR, 1, 60, {0}))};
     },
     0, 0, ""},
};

TEST_F(Reverse, WhichRepliesCount) {
  for (const reply_case& c : reply_cases) {
    SCOPED_TRACE(c.what);
    servers = c.server;
    queries.clear();
    pending.clear();
    domain_timeout = 8;
    // Set to 0 so that a value other than 0 after the call must come from this reply.
    resolve_ttl = 0;
    // The old text shows whether a failed lookup empties the buffer; a caller must not find a
    // former name there.
    char name[80] = "stale";
    EXPECT_EQ(reverse_resolve(text_to_ip4_net("10.0.0.9"), name, sizeof name), c.found);
    EXPECT_EQ(resolve_error, c.error) << resolve_strerror(resolve_error);
    EXPECT_STREQ(name, c.name);
    EXPECT_EQ(resolve_timed_out, 0);
    EXPECT_EQ(queries.size(), 1u) << "one query, answered";
    EXPECT_EQ(udp_socket_list, nullptr);
    if (c.found) {
      EXPECT_NE(resolve_ttl, 0u);
    }
  }
}

TEST_F(Reverse, EveryTransmissionHasAFreshIdAndEveryExchangeItsOwnPort) {
  // No server function is set, so both servers stay silent and each gets its full round of
  // transmissions.
  ip_list_add(&nameserver_count, MAX_NAMESERVERS, nameserver_list, NS2);
  domain_timeout = 10;   // sends at 0, 2 and 6 s to each server
  char name[80];
  EXPECT_EQ(reverse_resolve(text_to_ip4_net("10.0.0.9"), name, sizeof name), 0);
  ASSERT_EQ(queries.size(), 6u);
  for (size_t i = 0; i < queries.size(); ++i) {
    EXPECT_NE(queries[i].sport, 1415);
    // Compares every pair among the six ids, so a repeat to the same server must not reuse the
    // earlier id either.
    for (size_t j = 0; j < i; ++j) EXPECT_NE(queries[i].id, queries[j].id) << i << " " << j;
  }
  // Queries 0 to 2 go to the first server over one socket; query 3 opens the exchange with the
  // second server, from another port.
  EXPECT_EQ(queries[0].sport, queries[2].sport);
  EXPECT_NE(queries[0].sport, queries[3].sport);
  EXPECT_EQ(resolve_error, 19);
  EXPECT_EQ(resolve_timed_out, 1);
}

TEST_F(Reverse, EachServerHasItsOwnDeadline) {
  ip_list_add(&nameserver_count, MAX_NAMESERVERS, nameserver_list, NS2);
  domain_timeout = 10;
  uint64_t start = emu::now_ns();
  uint64_t second_asked = 0;
  servers = [&](const dns_query& q) {
    if (q.server == NS1) return std::vector<bytes>{};
    // Zero stands for "not asked yet", so the time of the first query to NS2 is kept and its
    // repeats do not overwrite it.
    if (!second_asked) second_asked = emu::now_ns();
    return std::vector<bytes>{};
  };
  char name[80];
  EXPECT_EQ(reverse_resolve(text_to_ip4_net("10.0.0.9"), name, sizeof name), 0);
  EXPECT_EQ(resolve_error, 19);
  // Two silent servers cost 2 x 10 = 20 s. In a forward lookup a single deadline covers all
  // servers, so the worst case here grows with the length of the list.
  double first = double(second_asked - start) / 1e9;
  double all = double(emu::now_ns() - start) / 1e9;
  EXPECT_GE(first, 10.0) << "the silent first server has its 10 s";
  EXPECT_LT(first, 10.5);
  EXPECT_GE(all, 20.0) << "and the second its own 10 s";
  EXPECT_LT(all, 20.5);
  // The outer parentheses keep the commas of the list from splitting the macro's arguments.
  EXPECT_EQ(asked(), (std::vector<std::string>{"ns1 9.0.0.10.in-addr.arpa", "ns1 9.0.0.10.in-addr.arpa",
                                               "ns1 9.0.0.10.in-addr.arpa", "ns2 9.0.0.10.in-addr.arpa",
                                               "ns2 9.0.0.10.in-addr.arpa", "ns2 9.0.0.10.in-addr.arpa"}));
}

TEST_F(Reverse, AFailingServerPassesTheQuestionOnAndTheLastCodeStands) {
  ip_list_add(&nameserver_count, MAX_NAMESERVERS, nameserver_list, NS2);
  // Even "no such name" from the first server does not settle the matter. In {3, 0} the second
  // server's answer clears the error, and in {3, 5} its 5 replaces the 3.
  struct {
    uint16_t first, second;
    int found, error;
  } cases[] = {{3, 0, 1, 0}, {2, 3, 0, 3}, {3, 5, 0, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    queries.clear();
    servers = [&](const dns_query& q) {
      // The code 0 stands for a real answer, and any other value is sent as the reply code with no
      // records.
      uint16_t rcode = q.server == NS1 ? c.first : c.second;
      if (rcode == 0) return std::vector<bytes>{reply_to(q, RESPONSE, 1, ptr_rr(TO_QUESTION, "h.example"))};
      return std::vector<bytes>{reply_to(q, RESPONSE | rcode, 0)};
    };
    char name[80];
    EXPECT_EQ(reverse_resolve(text_to_ip4_net("10.0.0.9"), name, sizeof name), c.found);
    EXPECT_EQ(resolve_error, c.error);
    EXPECT_EQ(queries.size(), 2u);
  }
}

TEST_F(Reverse, AServerOfZeroIsPassedOverAndABreakEndsAll) {
  nameserver_count = 0;
  // The list is written directly to get a zero in front of a working server, and the count is
  // raised once both slots are filled.
  nameserver_list[0] = 0;
  nameserver_list[1] = NS1;
  nameserver_count = 2;
  servers = answer_ptr("h.example");
  kiwa_test::output_capture out;
  char name[80];
  EXPECT_EQ(reverse_resolve(text_to_ip4_net("10.0.0.9"), name, sizeof name), 1);
  // The message is printed for the empty slot although the lookup goes on to succeed with the next
  // one.
  EXPECT_TRUE(out.contains("No nameserver defined\r\n"));
  EXPECT_EQ(resolve_abort, 0);

  nameserver_list[0] = NS1;
  nameserver_list[1] = NS2;
  // From here on nobody replies, so the wait can end through the break raised on a turn before any
  // deadline matters.
  servers = nullptr;
  ctrl_break_count_only = 0;
  on_turn = [] { ++ctrl_break_count; };
  queries.clear();
  EXPECT_EQ(reverse_resolve(text_to_ip4_net("10.0.0.9"), name, sizeof name), 0);
  EXPECT_EQ(resolve_error, 17);
  EXPECT_EQ(resolve_abort, 1);
  EXPECT_EQ(queries.size(), 1u) << "the second server is not asked";
  EXPECT_EQ(ctrl_break_count_only, 0);
  // Both hook and break counter are global; a hook left in place would go on raising breaks.
  on_turn = nullptr;
}

TEST_F(Reverse, ShortTimeoutsSendNothing) {
  // Three seconds are too few for even the first wait of 2 s to be started, the same limit as in
  // the forward lookup.
  domain_timeout = 3;
  char name[80];
  EXPECT_EQ(reverse_resolve(text_to_ip4_net("10.0.0.9"), name, sizeof name), 0);
  EXPECT_EQ(resolve_error, 19);
  EXPECT_TRUE(queries.empty());
}

TEST_F(Reverse, ANameLongerThanTheBufferIsCutAfterAWholeLabel) {
  servers = answer_ptr("alpha.beta.gamma.example");
  // The size includes the final zero. The name has 24 characters, so 25 holds it whole and 24 does
  // not. A size of 17 just fits the 16 characters of alpha.beta.gamma, and 16 falls back to
  // alpha.beta. At 5 not even "alpha" and its zero fit, which counts as not found.
  struct {
    int size;
    int found;
    const char* name;
  } cases[] = {{80, 1, "alpha.beta.gamma.example"}, {25, 1, "alpha.beta.gamma.example"},
               {24, 1, "alpha.beta.gamma"},         {17, 1, "alpha.beta.gamma"},
               {16, 1, "alpha.beta"},                {6, 1, "alpha"},
               {5, 0, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Eight marker bytes follow the space that reverse_resolve is told about, so a write past the
    // end changes a '#' and stays inside the vector.
    std::vector<char> buf(size_t(c.size) + 8, '#');
    EXPECT_EQ(reverse_resolve(text_to_ip4_net("10.0.0.9"), buf.data(), c.size), c.found);
    EXPECT_STREQ(buf.data(), c.name);
    EXPECT_EQ(buf[size_t(c.size)], '#') << "nothing written past the buffer";
  }
}

// A name in ASCII-compatible form comes back in the DOS code page (a label
// the page cannot show stays as it came); broken Punycode fails, and with
// DOMAIN.IDNA off the name stays as it came.
TEST_F(Reverse, InternationalNamesComeBackInTheCodePage) {
  servers = answer_ptr("xn--bc-uia.example");
  domain_timeout = 8;
  char name[80];
  ASSERT_EQ(iconv_init(850), 1);
  EXPECT_EQ(reverse_resolve(text_to_ip4_net("10.0.0.9"), name, sizeof name), 1);
  EXPECT_EQ(resolve_error, 0);
  EXPECT_STREQ(name, "\x84" "bc.example");

  // The conversion comes before the cut: the cut falls after a converted label.
  EXPECT_EQ(reverse_resolve(text_to_ip4_net("10.0.0.9"), name, 10), 1);
  // Converted, the whole name needs 12 bytes and its first label 4, so a size of 10 keeps that
  // label. Cut before conversion, xn--bc-uia alone would need 11 bytes and nothing would be left.
  EXPECT_STREQ(name, "\x84" "bc");

  servers = answer_ptr("xn--nxasmq6b.example");   // Greek letters: not in page 850
  EXPECT_EQ(reverse_resolve(text_to_ip4_net("10.0.0.9"), name, sizeof name), 1);
  EXPECT_STREQ(name, "xn--nxasmq6b.example");

  // The exclamation mark is not a Punycode digit, so decoding fails. That is an error, while a
  // label that decodes but has no place in the page is passed through.
  servers = answer_ptr("xn--a-!.example");   // no Punycode
  EXPECT_EQ(reverse_resolve(text_to_ip4_net("10.0.0.9"), name, sizeof name), 0);
  EXPECT_EQ(resolve_error, 21);
  EXPECT_STREQ(name, "");

  domain_idna = 0;
  servers = answer_ptr("xn--bc-uia.example");
  EXPECT_EQ(reverse_resolve(text_to_ip4_net("10.0.0.9"), name, sizeof name), 1);
  EXPECT_STREQ(name, "xn--bc-uia.example");
}

TEST_F(Reverse, TheHostTakesTheNameOfItsAddress) {
  servers = answer_ptr("station.lab.example");
  // The line with the full name is checked below and is expected at this debug level; the level is
  // global, so it is put back right after the call.
  debug_level = 1;
  kiwa_test::output_capture out;
  EXPECT_EQ(resolve_my_fqdn(), 1);
  debug_level = 0;
  // The name is split at its first dot: the first label becomes the host name and the rest the
  // domain.
  EXPECT_STREQ(host_name, "station");
  EXPECT_STREQ(domain_name, "lab.example");
  EXPECT_TRUE(out.contains("My FQDN: station.lab.example\r\n")) << out.text();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].name, "2.0.0.10.in-addr.arpa");
  servers = [](const dns_query& q) { return std::vector<bytes>{reply_to(q, RESPONSE | 3, 0)}; };
  EXPECT_EQ(resolve_my_fqdn(), 0);
  // A failed lookup must leave the name from the earlier success in place.
  EXPECT_STREQ(host_name, "station");
}

}  // namespace
}  // namespace kiwa
