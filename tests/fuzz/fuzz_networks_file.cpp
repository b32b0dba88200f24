// Lines of a networks file: an entry taken has a name, a number the
// network-number parser accepted, and texts inside their buffers.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "resolver/getnet.h"
#include "common.h"

using namespace kiwa;

namespace {

void parse(char* line) {
  networks_line n;
  if (!networks_parse_line(line, &n)) return;
  if (n.net == 0xFFFFFFFF || !n.name[0] || !kiwa_fuzz::names_within(n)) abort();
}

// Lines of every shape the format knows, for the mutations to start from.
const char* const texts[] = {
    "loopback 127\nloop-eq = 127\nloop-tight =127\nlink-local 169.254.0.0 ll # alias\n",
    "hexnet 0x0A n1 n2 n3 n4 n5 n6\noctnet 012.1\nbad 10.1.2.3.4\nnone\nnonumber =\nx 0x\n",
};

}  // namespace

KIWA_NETDB_FUZZ_ENTRY(parse, texts)
