// Lines of a protocols file (number first): an entry taken has a name that
// holds no ',' and ends inside its buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "resolver/getprot.h"
#include "common.h"

using namespace kiwa;

namespace {

void parse(char* line) {
  protocols_line p;
  if (!protocols_parse_line(line, &p)) return;
  if (!kiwa_fuzz::ends_within(p.name, sizeof p.name) || !p.name[0] || std::strchr(p.name, ',')) abort();
}

// Lines of every shape the format knows, for the mutations to start from.
const char* const texts[] = {
    "1 icmp ICMP # internet control\n17 udp UDP\n47 gre,GRE\n",
    "ipv6 41 IPv6\n132\n99999999999999999999 big\n-5 negative\n   254 ppppppppppppppppppppppppppppppppppppp\n",
};

}  // namespace

KIWA_NETDB_FUZZ_ENTRY(parse, texts)
