// getaddrinfo with any host and service text and any hints: the code is one
// of the table's, a failure leaves no list, and every record holds a family,
// type and protocol of the tables (a raw one the protocol asked for) with a
// socket address of its family's length. Names meet the host cache and a
// resolver without name servers, so no input waits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/kiwa_netdb.h>

#include "common.h"
#include "core/misc.h"
#include "resolver/gethost.h"

using namespace kiwa;

namespace {

int stack_runs() { return 1; }

// A literal with its zero bytes, without the terminating one.
template <size_t N> std::string lit(const char (&s)[N]) { return std::string(s, N - 1); }

const int families[] = {0, 2, 24, 1};
const int socktypes[] = {0, 1, 2, 3, 10, 7, -1};
const int protocols[] = {0, 6, 17, 1};

void check_record(const addrinfo* ai, int asked_protocol) {
  const bool v4 = ai->ai_family == 2 && ai->ai_addrlen == 16;
  const bool v6 = ai->ai_family == 24 && ai->ai_addrlen == 28;
  if (!v4 && !v6) abort();
  if (ai->ai_socktype < 1 || ai->ai_socktype > 3) abort();
  // A raw record carries the protocol asked for; the others their own.
  const int row_protocol = ai->ai_socktype == 1 ? 6 : ai->ai_socktype == 2 ? 17 : 0;
  if (ai->ai_protocol != row_protocol && !(ai->ai_socktype == 3 && ai->ai_protocol == asked_protocol)) abort();
  uint16_t sa_family;
  std::memcpy(&sa_family, ai->ai_addr, 2);
  if (sa_family != ai->ai_family) abort();
  if (reinterpret_cast<const uint8_t*>(ai->ai_addr) != reinterpret_cast<const uint8_t*>(ai + 1)) abort();
  if (ai->ai_canonname && std::strlen(ai->ai_canonname) > 255) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiwa_fuzz::fresh_udp_client_stack();
  stack_ready_hook = stack_runs;
  if (size < 5) return 0;
  addrinfo hints{};
  hints.ai_flags = data[0] & 0x0F;
  hints.ai_family = families[data[1] % 4];
  hints.ai_socktype = socktypes[data[2] % 7];
  hints.ai_protocol = protocols[data[3] % 4];
  const uint8_t which = data[4];
  // The host up to the first zero byte, the service after it.
  const std::string rest(reinterpret_cast<const char*>(data + 5), size - 5);
  const size_t cut = rest.find('\0');
  const std::string host = rest.substr(0, cut);
  const std::string service = cut == std::string::npos ? std::string() : rest.substr(cut + 1);
  addrinfo* res = reinterpret_cast<addrinfo*>(1);
  const int rc = getaddrinfo(which & 1 ? nullptr : host.c_str(), which & 2 ? nullptr : service.c_str(),
                             which & 4 ? nullptr : &hints, &res);
  if (rc < 0 || rc > EAI_MAX) abort();
  if (rc != 0) {
    if (res) abort();
    if (!gai_strerror(rc)) abort();
    return 0;
  }
  if (!res) abort();
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) check_record(ai, which & 4 ? 0 : hints.ai_protocol);
  freeaddrinfo(res);
  return 0;
}

// Addresses, scopes, service numbers and names, and hints of each kind.
extern "C" size_t kiwa_fuzz_seed(unsigned index, const uint8_t** data) {
  static const std::string seeds[] = {
      lit("\0\0\0\0\0" "10.0.0.1\0" "80"),
      lit("\x01\x01\0\0\x01" "\0" "53"),
      lit("\x02\x02\x01\0\0" "fe80::1%2\0" "7"),
      lit("\0\x02\x02\x01\0" "ff02::1%9\0" "65590"),
      lit("\x04\0\0\0\0" "host.example\0" "domain"),
      lit("\x02\0\x01\0\0" "127.0.0.1\0" "http"),
      lit("\0\0\x03\0\x02" "::ffff:10.1.2.3"),
      lit("\x08\x03\x05\x02\0" "fe80::1%x\0" ""),
      lit("\0\0\0\0\x04" "localhost\0" "0"),
  };
  if (index >= sizeof seeds / sizeof seeds[0]) return 0;
  *data = reinterpret_cast<const uint8_t*>(seeds[index].data());
  return seeds[index].size();
}
