// getaddrinfo's records as text for tests: "family type protocol address
// port[%scope] [name]", the socket address read through its public form.
#pragma once
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/kiwa_netdb.h>
#include <sys/kiwa_socket.h>

#include "core/netaddr.h"

namespace kiwa_test {

inline std::string record_text(const kiwa::addrinfo* ai) {
  // A record whose family and length match neither branch keeps "?" and port 0, so an unexpected
  // record still gives a line that a test can compare.
  char addr[64] = "?";
  uint16_t port = 0;
  std::string scope;
  // The length is checked with the family, so the cast happens only when the record claims a full
  // socket address of that kind.
  if (ai->ai_family == kiwa::AF_INET && ai->ai_addrlen == 16) {
    const auto* sin = reinterpret_cast<const kiwa::sockaddr_in*>(ai->ai_addr);
    kiwa::addr_to_text(2, &sin->sin_addr, addr, sizeof addr);
    port = kiwa::ntohs(sin->sin_port);
  } else if (ai->ai_family == kiwa::AF_INET6 && ai->ai_addrlen == 28) {
    const auto* sin6 = reinterpret_cast<const kiwa::sockaddr_in6*>(ai->ai_addr);
    kiwa::addr_to_text(24, &sin6->sin6_addr, addr, sizeof addr);
    port = kiwa::ntohs(sin6->sin6_port);
    // Hex digits are lowered so that expected texts don't depend on the case addr_to_text writes.
    // The cast matters because tolower is undefined for negative char values.
    for (char* c = addr; *c; ++c) *c = char(std::tolower(static_cast<unsigned char>(*c)));
    // The scope follows the port, not the address: port 80 with scope 3 reads "80%3", and scope 0
    // adds nothing.
    if (sin6->sin6_scope_id) scope = "%" + std::to_string(sin6->sin6_scope_id);
  }
  // This read is done for records of any family, so ai_addr must point to at least two bytes even
  // where the address prints as "?".
  const uint16_t sa_family = *reinterpret_cast<const uint16_t*>(ai->ai_addr);
  std::string s = std::to_string(ai->ai_family) + " " + std::to_string(ai->ai_socktype) + " " +
                  std::to_string(ai->ai_protocol) + " " + addr + " " + std::to_string(port) + scope;
  if (sa_family != ai->ai_family) s += " family-field-" + std::to_string(sa_family);
  if (ai->ai_canonname) s += std::string(" ") + ai->ai_canonname;
  return s;
}

inline std::vector<std::string> records(const kiwa::addrinfo* ai) {
  std::vector<std::string> v;
  for (; ai; ai = ai->ai_next) v.push_back(record_text(ai));
  return v;
}

inline kiwa::addrinfo hint(int flags, int family = 0, int socktype = 0, int protocol = 0) {
  kiwa::addrinfo h{};
  h.ai_flags = flags;
  h.ai_family = family;
  h.ai_socktype = socktype;
  h.ai_protocol = protocol;
  return h;
}

// getaddrinfo's records, or "error N" (and "result left" when the result
// pointer was not cleared).
inline std::vector<std::string> gai_rows(const char* host, const char* service, const kiwa::addrinfo* hints) {
  // The start value is a non-null marker that is never dereferenced; after a failure it shows
  // whether the call set the pointer to null.
  kiwa::addrinfo* res = reinterpret_cast<kiwa::addrinfo*>(1);
  const int rc = kiwa::getaddrinfo(host, service, hints, &res);
  if (rc != 0) {
    std::vector<std::string> v{"error " + std::to_string(rc)};
    if (res) v.push_back("result left");
    return v;
  }
  // The texts are built before the list is freed, so the returned rows hold no pointers into it.
  std::vector<std::string> v = records(res);
  kiwa::freeaddrinfo(res);
  return v;
}

}  // namespace kiwa_test
