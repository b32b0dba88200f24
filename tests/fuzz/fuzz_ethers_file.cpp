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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiwa_fuzz::netdb_file_input(data, size, parse);
  return 0;
}

extern "C" size_t kiwa_fuzz_seed(unsigned index, const uint8_t** data) {
  static const char* const texts[] = {
      "# hardware addresses\n02:00:00:00:00:05 alpha\n2:0:0:0:0:6 10.0.0.6\r\n",
      "02:00:00:00:00:07\tgamma\n02:00:00:00:00 gamma\n02:00:00:00:00:07:01 gamma\n"
      "02:00:00:00:zz:07 gamma\n   \n02:00:00:00:00:07\n0123456789:0:0:0:0:7 long   \n",
  };
  return kiwa_fuzz::text_seed(texts, index, data);
}
