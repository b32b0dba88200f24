// Lines of an ethers file: an entry taken has a host name of one word that
// ends inside its buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "resolver/geteth.h"
#include "common.h"

using namespace kiwa;

namespace {

void parse(char* line) {
  ethers_line e;
  if (!ethers_parse_line(line, &e)) return;
  if (!e.host[0] || !kiwa_fuzz::ends_within(e.host, sizeof e.host) || std::strpbrk(e.host, " \t")) abort();
}

// Lines of every shape the format knows, for the mutations to start from.
const char* const texts[] = {
    "# hardware addresses\n02:00:00:00:00:05 alpha\n2:0:0:0:0:6 10.0.0.6\r\n",
    "02:00:00:00:00:07\tgamma\n02:00:00:00:00 gamma\n02:00:00:00:00:07:01 gamma\n"
    "02:00:00:00:zz:07 gamma\n   \n02:00:00:00:00:07\n0123456789:0:0:0:0:7 long   \n",
};

}  // namespace

KIWA_NETDB_FUZZ_ENTRY(parse, texts)
