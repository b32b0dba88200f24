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
  if (n.net == 0xFFFFFFFF || !n.name[0] || !kiwa_fuzz::ends_within(n.name, sizeof n.name)) abort();
  if (n.naliases < 0 || n.naliases > 5) abort();
  for (int i = 0; i < n.naliases; ++i)
    if (!kiwa_fuzz::ends_within(n.aliases[i], sizeof n.aliases[i])) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiwa_fuzz::netdb_file_input(data, size, parse);
  return 0;
}

extern "C" size_t kiwa_fuzz_seed(unsigned index, const uint8_t** data) {
  static const char* const texts[] = {
      "loopback 127\nloop-eq = 127\nloop-tight =127\nlink-local 169.254.0.0 ll # alias\n",
      "hexnet 0x0A n1 n2 n3 n4 n5 n6\noctnet 012.1\nbad 10.1.2.3.4\nnone\nnonumber =\nx 0x\n",
  };
  return kiwa_fuzz::text_seed(texts, index, data);
}
