// getaddrinfo over the hosts, services and DNS lookups (name servers
// scripted on the wire), and the texts of its codes and of h_errno.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <sys/kiwa_netdb.h>
#include <sys/kiwa_socket.h>

#include "resolver/getaddrinfo.h"
#include "resolver/gethost.h"
#include "resolver/getserv.h"
#include "support/addrinfo_text.h"
#include "support/temp_dir.h"
#include "dns_fixture.h"

namespace kiwa {
namespace {

using namespace dns_test;
using kiwa_test::hint;

// The reply carries one PTR record of class 1 (IN) with a TTL of 300, whose data is the given name
// in wire form.
bytes ptr_answer(const dns_query& q, const char* name) {
  return reply_to(q, RESPONSE, 1, kiwa_test::dns_rr(TO_QUESTION, DNS_TYPE_PTR, 1, 300, kiwa_test::dns_name(name)));
}

class Gai : public Resolver {
 protected:
  void SetUp() override {
    Resolver::SetUp();
    // The two protocols' ports differ on purpose, to show which was asked.
    ASSERT_EQ(load_services_file(dir.write("services", "domain 53/tcp\ndomain 54/udp\nweb 8080/tcp\n").c_str()), 1);
    // The query type is tested along with the name, so an AAAA query for two.example falls through
    // to the last return.
    servers = [](const dns_query& q) {
      if (q.qtype == DNS_TYPE_A && q.name == "two.example")
        return std::vector<bytes>{reply_to(q, RESPONSE, 2,
                                           cat({a_rr(TO_QUESTION, ip4(10, 0, 0, 7)),
                                                a_rr(TO_QUESTION, ip4(10, 0, 0, 8))}))};
      if (q.qtype == DNS_TYPE_PTR && q.name == "7.0.0.10.in-addr.arpa")
        return std::vector<bytes>{ptr_answer(q, "seven.example")};
      if (q.qtype == DNS_TYPE_PTR && q.name == "9.0.0.10.in-addr.arpa")
        return std::vector<bytes>{ptr_answer(q, "nine.example")};
      return std::vector<bytes>{reply_to(q, 0x8183, 0)};   // NXDOMAIN
    };
  }

  // A record becomes one text: family, socket type, protocol, address, port, then "%scope" and the
  // canonical name where there is one. A failed call gives a single row, "error " and the code.
  std::vector<std::string> lookup(const char* host, const char* service, const addrinfo* hints) {
    return kiwa_test::gai_rows(host, service, hints);
  }

  kiwa_test::temp_dir dir{"kiwa-gai-"};
};

using rows = std::vector<std::string>;

// Without a socket type in the hints the datagram row comes before the stream row, so the order of
// the wanted texts matters.
TEST_F(Gai, NumericHosts) {
  // hint takes flags, family, socket type and protocol in that order, with 0 for no wish.
  const addrinfo stream = hint(0, 0, SOCK_STREAM), dgram = hint(0, 0, SOCK_DGRAM), raw = hint(0, 0, SOCK_RAW);
  const addrinfo six = hint(0, AF_INET6), udp = hint(0, 0, 0, 17);
  // Service "65617" is a number above 65535: 65617 - 65536 = 81, the port expected. "web" exists
  // for tcp alone, so without hints one record is left instead of two. A scope is kept for
  // link-local fe80:: and multicast ff02:: but dropped for 2001:db8::.
  const struct {
    const char* host;
    const char* service;
    const addrinfo* hints;
    rows want;
  } cases[] = {
      {"10.0.0.1", "80", nullptr, {"2 2 17 10.0.0.1 80", "2 1 6 10.0.0.1 80"}},
      {"10.0.0.1", "domain", &stream, {"2 1 6 10.0.0.1 53"}},
      {"10.0.0.1", "domain", &dgram, {"2 2 17 10.0.0.1 54"}},
      {"10.0.0.1", "domain", nullptr, {"2 2 17 10.0.0.1 54", "2 1 6 10.0.0.1 53"}},
      {"10.0.0.1", "web", nullptr, {"2 1 6 10.0.0.1 8080"}},   // no udp entry: the row adds nothing
      {"10.0.0.1", "65617", &udp, {"2 2 17 10.0.0.1 81"}},     // low 16 bits
      {"10.0.0.1", nullptr, &raw, {"2 3 0 10.0.0.1 0"}},
      {"::1", "7", nullptr, {"24 2 17 ::1 7", "24 1 6 ::1 7"}},
      {"fe80::1%2", "80", &six, {"24 2 17 fe80::1 80%2", "24 1 6 fe80::1 80%2"}},
      {"ff02::1%3", nullptr, &dgram, {"24 2 17 ff02::1 0%3"}},
      {"2001:db8::1%2", nullptr, &dgram, {"24 2 17 2001:db8::1 0"}},   // global: no scope
  };
  for (const auto& c : cases) {
    // A null pointer must not reach std::string, so it is shown as "NULL".
    SCOPED_TRACE(std::string(c.host ? c.host : "NULL") + " / " + (c.service ? c.service : "NULL"));
    EXPECT_EQ(lookup(c.host, c.service, c.hints), c.want);
  }
  EXPECT_TRUE(queries.empty()) << "an address text is no name to ask for";
}

// The cases also fix the order of the checks: host.example with an unknown service gives
// EAI_SERVICE without a query, so the service is settled before the name is looked up.
TEST_F(Gai, BadInputGetsItsCode) {
  // In hints, ai_next and ai_addrlen must be unset; setting either one is enough for EAI_BADHINTS.
  addrinfo next_set = hint(0);
  addrinfo other{};
  next_set.ai_next = &other;
  addrinfo addr_set = hint(0);
  addr_set.ai_addrlen = 16;
  const addrinfo flags8 = hint(8), family1 = hint(0, 1), numeric = hint(AI_NUMERICHOST);
  // Both pairs contradict themselves: 6 is TCP with a datagram type, 17 is UDP with a stream type.
  const addrinfo dgram_tcp = hint(0, AF_INET, SOCK_DGRAM, 6), stream_udp = hint(0, 0, SOCK_STREAM, 17);
  // A raw socket has no ports, so naming a service with it is an error, while NumericHosts gets a
  // record for the same hints without a service.
  const addrinfo raw = hint(0, 0, SOCK_RAW), type7 = hint(0, 0, 7), packet = hint(0, 0, SOCK_PACKET);
  const std::string long_host(5000, 'a');
  // The 79 digits put '%' at index 79 of an 81-character text.
  const std::string long_pct = std::string(79, '1') + "%1";   // '%' just past the cut limit
  const struct {
    const char* host;
    const char* service;
    const addrinfo* hints;
    int code;
  } cases[] = {
      {nullptr, nullptr, nullptr, EAI_NONAME},
      {"10.0.0.1", nullptr, &flags8, EAI_BADFLAGS},
      {"10.0.0.1", nullptr, &family1, EAI_FAMILY},
      {"10.0.0.1", nullptr, &next_set, EAI_BADHINTS},
      {"10.0.0.1", nullptr, &addr_set, EAI_BADHINTS},
      {"10.0.0.1", nullptr, &dgram_tcp, EAI_BADHINTS},
      {"10.0.0.1", nullptr, &stream_udp, EAI_BADHINTS},
      {"10.0.0.1", "80", &raw, EAI_SERVICE},
      {"10.0.0.1", "80", &packet, EAI_SERVICE},
      {"10.0.0.1", "80", &type7, EAI_SOCKTYPE},
      {"host.example", "nosuch", nullptr, EAI_SERVICE},
      {"host.example", nullptr, &numeric, EAI_NONAME},
      {"fe80::1%x", nullptr, nullptr, EAI_NONAME},
      {"fe80::1%0", nullptr, nullptr, EAI_NONAME},
      {"fe80::1%12", nullptr, nullptr, EAI_NONAME},
      {"fe80::1%", nullptr, nullptr, EAI_NONAME},
      {long_host.c_str(), "80", &numeric, EAI_NONAME},
      {long_pct.c_str(), "80", &numeric, EAI_NONAME},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host ? c.host : "NULL").substr(0, 40) + " / " + (c.service ? c.service : "NULL"));
    EXPECT_EQ(lookup(c.host, c.service, c.hints), rows{"error " + std::to_string(c.code)});
  }
  EXPECT_TRUE(queries.empty()) << "every case ends before DNS";
  // Called directly, because lookup has no way to pass a null result pointer.
  EXPECT_EQ(getaddrinfo("10.0.0.1", "80", nullptr, nullptr), EAI_SYSTEM);
  freeaddrinfo(nullptr);
}

// The socket types form the outer loop and the addresses the inner one: 2 types times 2 addresses
// give 4 records, both datagram ones first.
TEST_F(Gai, NamesGiveEveryAddressForEveryRow) {
  EXPECT_EQ(lookup("two.example", "80", nullptr),
            (rows{"2 2 17 10.0.0.7 80", "2 2 17 10.0.0.8 80", "2 1 6 10.0.0.7 80", "2 1 6 10.0.0.8 80"}));
  EXPECT_EQ(lookup("unknown.example", "80", nullptr), rows{"error 7"});
  const addrinfo six = hint(0, AF_INET6);
  EXPECT_EQ(lookup("two.example", nullptr, &six), rows{"error 7"}) << "no IPv6 answer: an error, not IPv4 records";
}

// With AI_CANONNAME the name comes from a PTR query for the address, not from the name asked for.
// An address without a reverse name keeps its record, with no name in it.
TEST_F(Gai, CanonicalNamesComeFromEachAddressesReverseLookup) {
  const addrinfo canon = hint(AI_CANONNAME, AF_INET, SOCK_STREAM);
  // Every address keeps its record though the reverse lookups refill the
  // forward lookup's result; 10.0.0.8 has no reverse name.
  EXPECT_EQ(lookup("two.example", "80", &canon), (rows{"2 1 6 10.0.0.7 80 seven.example", "2 1 6 10.0.0.8 80"}));
  EXPECT_EQ(lookup("10.0.0.9", "80", &canon), rows{"2 1 6 10.0.0.9 80 nine.example"});
  // The lookups above have already sent queries, so the check compares with a count taken here.
  const size_t before = queries.size();
  EXPECT_EQ(lookup("127.0.0.1", "80", &canon), rows{"2 1 6 127.0.0.1 80"});
  EXPECT_EQ(lookup("224.0.0.1", "80", &canon), rows{"2 1 6 224.0.0.1 80"});
  EXPECT_EQ(queries.size(), before) << "no name is sought for the loopback or a group";
}

// A wait hook that returns 0 breaks off the wait. The result is code 14, distinct from the 7 of a
// name that has no address.
TEST_F(Gai, AUserBreakEndsTheCall) {
  resolve_wait_hook = [] { return 0; };
  EXPECT_EQ(lookup("break.example", "80", nullptr), rows{"error 14"});
}

// The index in the array is the code, so the order of the texts is part of the test.
TEST(GaiTexts, CodesAndHostErrors) {
  const char* const gai[] = {
      "Success", "Address family for hostname not supported", "Temporary failure in name resolution",
      "Invalid value for ai_flags", "Non-recoverable failure in name resolution", "ai_family not supported",
      "Memory allocation failure", "No address associated with hostname",
      "hostname nor servname provided, or not known", "servname not supported for ai_socktype",
      "ai_socktype not supported", "System error returned in errno", "Invalid value for hints",
      "Resolved protocol is unknown", "Unknown error",
  };
  for (int i = 0; i < 15; ++i) EXPECT_STREQ(gai_strerror(i), gai[i]) << i;
  // Codes past either end of the table share the text of its last entry.
  EXPECT_STREQ(gai_strerror(20), "Unknown error");
  EXPECT_STREQ(gai_strerror(-1), "Unknown error");
  // Unlike gai_strerror, hstrerror tells the two ends apart: 5 is an unknown error, -1 an internal
  // one.
  const struct {
    int code;
    const char* text;
  } herr[] = {{0, "Error 0"}, {1, "Unknown host"}, {2, "Host name lookup failure"}, {3, "Unknown server error"},
              {4, "No address associated with name"}, {5, "Unknown resolver error"}, {-1, "Resolver internal error"}};
  for (const auto& h : herr) EXPECT_STREQ(hstrerror(h.code), h.text) << h.code;
  EXPECT_STREQ(_res_resultcodes[3], "NXDOMAIN");
  EXPECT_STREQ(_res_resultcodes[15], "NOCHANGE");
  EXPECT_STREQ(_res_opcodes[4], "NOTIFY");
  EXPECT_STREQ(_res_opcodes[15], "ZONEREF");
}

// A prefix is followed by " :" and the text. With an empty or null prefix the separator goes too,
// leaving the text alone.
TEST(GaiTexts, HerrorWritesPrefixAndText) {
  const struct {
    const char* prefix;
    int code;
    const char* out;
  } cases[] = {{"ping", 1, "ping :Unknown host\n"}, {"", 2, "Host name lookup failure\n"}, {nullptr, 9, "Unknown resolver error\n"}};
  for (const auto& c : cases) {
    // herror takes its code from the global h_errno, so it has to be set before the call.
    h_errno = c.code;
    ::testing::internal::CaptureStderr();
    herror(c.prefix);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.out);
  }
}

}  // namespace
}  // namespace kiwa
