// Lines of a hosts file, read as the IPv4 and the IPv6 file: every entry
// taken has a name, at most five aliases, and texts that end inside their
// buffers.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "resolver/gethost.h"
#include "resolver/gethost6.h"
#include "common.h"

using namespace kiwa;

namespace {

template <class L> void check(const L& l) {
  if (!l.name[0] || !kiwa_fuzz::names_within(l)) abort();
  for (int i = 0; i < l.naliases; ++i)
    if (!l.aliases[i][0]) abort();
}

void parse(char* line) {
  char copy[NETDB_LINE_MAX + 1];
  std::memcpy(copy, line, sizeof copy);
  hosts_line four;
  if (hosts_parse_line(line, &four)) {
    check(four);
    if (four.negative && four.addr != 0xFFFFFFFF) abort();
  }
  hosts6_line six;
  if (hosts6_parse_line(copy, &six)) check(six);
}

// Lines of every shape the format knows, for the mutations to start from.
const char* const texts[] = {
    "10.0.0.5 alpha a1 a2 # comment\n\t10.0.0.6\tbeta\r\n# c\n; c\n\n",
    "0.0.0.0 zero\n255.255.255.255 broadcasthost\n1.2.3 negative\n[10.0.0.1] bracket\n",
    "::1 localhost ip6-localhost\nfe80::1%eth0 scoped\n2001:db8::1:2:3:4:5 six\n::ffff:10.0.0.1 mapped\n",
    "10.0.0.7 g g1 g2 g3 g4 g5 g6 g7\n10.0.0.8 ;semi #hash\n10.0.0.9\n",
};

}  // namespace

KIWA_NETDB_FUZZ_ENTRY(parse, texts)
