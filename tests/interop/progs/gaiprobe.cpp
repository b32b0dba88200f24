// getaddrinfo against real files and name servers, with the stack started
// from KIWANO.CFG. Each argument is one lookup, all in one process:
//   gaiprobe HOST|SERVICE|FAMILY|SOCKTYPE|PROTOCOL|FLAGS ...
// ("-" for a NULL host or service; numbers as the stack has them). For each
// lookup: "E code", or "R n" and n records
//   family socktype protocol address port scope canonname-or-"-" socket
// where socket is "ok" when a socket of the record's family, type and
// protocol opens, else its error number. Exit 0, or 2 on misuse.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/kiwa_netdb.h>
#include <sys/kiwa_socket.h>

#include "core/netaddr.h"
#include "startup/sock_ini.h"

using namespace kiwa;

namespace {

std::vector<std::string> fields(const char* arg) {
  std::vector<std::string> v;
  std::string s = arg;
  size_t start = 0;
  for (size_t bar; (bar = s.find('|', start)) != std::string::npos; start = bar + 1) v.push_back(s.substr(start, bar - start));
  v.push_back(s.substr(start));
  return v;
}

std::string socket_check(const addrinfo* ai) {
  const int s = kiwa::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (s < 0) return std::to_string(stack_errno);
  close_socket(s);
  return "ok";
}

void print_record(const addrinfo* ai) {
  char text[64] = "?";
  unsigned port = 0, scope = 0;
  if (ai->ai_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    addr_to_text(AF_INET, &sin->sin_addr, text, sizeof text);
    port = ntohs(sin->sin_port);
  } else if (ai->ai_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
    addr_to_text(AF_INET6, &sin6->sin6_addr, text, sizeof text);
    port = ntohs(sin6->sin6_port);
    scope = sin6->sin6_scope_id;
  }
  printf("%d %d %d %s %u %u %s %s\n", ai->ai_family, ai->ai_socktype, ai->ai_protocol, text, port, scope,
         ai->ai_canonname ? ai->ai_canonname : "-", socket_check(ai).c_str());
}

bool lookup(const char* arg) {
  const std::vector<std::string> f = fields(arg);
  if (f.size() != 6) return false;
  addrinfo hints{};
  hints.ai_family = atoi(f[2].c_str());
  hints.ai_socktype = atoi(f[3].c_str());
  hints.ai_protocol = atoi(f[4].c_str());
  hints.ai_flags = atoi(f[5].c_str());
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(f[0] == "-" ? nullptr : f[0].c_str(), f[1] == "-" ? nullptr : f[1].c_str(), &hints, &res);
  if (rc != 0) {
    printf("E %d\n", rc);
    return true;
  }
  int n = 0;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) ++n;
  printf("R %d\n", n);
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) print_record(ai);
  freeaddrinfo(res);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: gaiprobe HOST|SERVICE|FAMILY|SOCKTYPE|PROTOCOL|FLAGS ...\n");
    return 2;
  }
  sock_init(0, 0);
  for (int i = 1; i < argc; ++i)
    if (!lookup(argv[i])) {
      fprintf(stderr, "gaiprobe: bad lookup '%s'\n", argv[i]);
      return 2;
    }
  fflush(stdout);
  return 0;
}
