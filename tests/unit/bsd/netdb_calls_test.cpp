// What getaddrinfo and the interface lookups borrow from the socket layer:
// the loopback and "any" records for a family that has sockets, and the
// interface's name by link class.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/kiwa_netdb.h>
#include <sys/kiwa_socket.h>

#include "bsd/socket.h"
#include "link/pcpkt.h"
#include "bsd_fixture.h"
#include "support/addrinfo_text.h"

namespace kiwa {
namespace {

using kiwa_test::gai_rows;
using kiwa_test::hint;
using rows = std::vector<std::string>;

class NoHost : public kiwa_test::bsd_fixture {};

TEST_F(NoHost, LoopbackOrAnyForEachFamilyWithSockets) {
  const addrinfo passive4 = hint(AI_PASSIVE, AF_INET), plain4 = hint(0, AF_INET), six = hint(0, AF_INET6);
  const addrinfo raw = hint(AI_PASSIVE, 0, SOCK_RAW), stream = hint(0, 0, SOCK_STREAM);
  const struct {
    const char* service;
    const addrinfo* hints;
    rows want;
  } cases[] = {
      {"53", &passive4, {"2 2 17 0.0.0.0 53", "2 1 6 0.0.0.0 53"}},
      {"53", &plain4, {"2 2 17 127.0.0.1 53", "2 1 6 127.0.0.1 53"}},
      {"53", nullptr, {"24 2 17 ::1 53", "24 1 6 ::1 53", "2 2 17 127.0.0.1 53", "2 1 6 127.0.0.1 53"}},
      {"53", &six, {"24 2 17 ::1 53", "24 1 6 ::1 53"}},
      {"53", &stream, {"24 1 6 ::1 53", "2 1 6 127.0.0.1 53"}},
      {nullptr, &raw, {"error 8"}},   // neither host nor service
      {"7", &raw, {"error 9"}},
  };
  for (const auto& c : cases) {
    // A null service must not reach the trace as a string.
    SCOPED_TRACE(c.service ? c.service : "NULL");
    EXPECT_EQ(gai_rows(nullptr, c.service, c.hints), c.want);
  }
  // Finding out which families have sockets means opening some, and none may be left on the list
  // after the lookups.
  EXPECT_EQ(sk_list, nullptr) << "the probe sockets are closed again";
}

TEST_F(NoHost, CallsAndFailuresAreTraced) {
  kiwa_test::trace_log log;
  const addrinfo plain4 = hint(0, AF_INET), six = hint(0, AF_INET6);
  addrinfo* res = nullptr;
  ASSERT_EQ(getaddrinfo(nullptr, "53", &plain4, &res), 0);
  char freed[32];
  // The expected line is made while the result is still allocated, so the pointer is not used
  // after freeaddrinfo.
  std::snprintf(freed, sizeof freed, "\nfreeaddrinfo: %08lX", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(res)));
  freeaddrinfo(res);
  // With neither host nor service there is nothing to look up, whatever the family. This supplies
  // the failure text searched for below.
  EXPECT_EQ(getaddrinfo(nullptr, nullptr, &six, &res), EAI_NONAME);
  const std::string text = log.text();
  EXPECT_NE(text.find("\ngetaddrinfo: `(null)', `53'"), std::string::npos) << text;
  EXPECT_NE(text.find(freed), std::string::npos) << text;
  EXPECT_NE(text.find(": hostname nor servname provided, or not known"), std::string::npos) << text;
}

TEST(IfIndex, TheOneInterfaceByNameAndIndex) {
  // Names match without regard to case, while the name handed back is lower case. The single
  // interface has index 1, and 0 means no such interface, as for "eth1".
  const struct {
    uint16_t cls;
    const char* ask;
    unsigned index;
    const char* name;
  } cases[] = {
      {PDCLASS_ETHER, "ETH0", 1, "eth0"}, {PDCLASS_ETHER, "eth1", 0, "eth0"},
      {PDCLASS_PPP, "ppp0", 1, "ppp0"},   {PDCLASS_TOKEN, "Tr0", 1, "tr0"},
      {PDCLASS_AX25, "??", 0, nullptr},   // a class without a name has no interface to name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ask);
    _pktdevclass = c.cls;
    EXPECT_EQ(if_nametoindex(c.ask), c.index);
    // Starts with other text, so a matching name must have been written by the call.
    char buf[IF_NAMESIZE] = "x";
    stack_errno = 0;
    char* got = if_indextoname(1, buf);
    if (c.name) {
      EXPECT_EQ(got, buf);
      EXPECT_STREQ(buf, c.name);
    } else {
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(stack_errno, E_NXIO);
    }
    // Reset so that the E_NXIO below comes from this call and not from the one before.
    stack_errno = 0;
    EXPECT_EQ(if_indextoname(2, buf), nullptr);
    EXPECT_EQ(stack_errno, E_NXIO);
  }
  EXPECT_EQ(if_nametoindex(nullptr), 0u);
}

}  // namespace
}  // namespace kiwa
