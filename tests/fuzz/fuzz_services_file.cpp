// Lines of a services file: an entry taken has a port that is not 0, the
// protocol udp or tcp, and texts inside their buffers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "resolver/getserv.h"
#include "common.h"

using namespace kiwa;

namespace {

void parse(char* line) {
  services_line s;
  if (!services_parse_line(line, &s)) return;
  if ((s.port & 0xFFFF) == 0 || (s.port & ~0xFFFF) != 0) abort();
  if (strcasecmp(s.proto, "udp") && strcasecmp(s.proto, "tcp")) abort();
  if (!kiwa_fuzz::names_within(s)) abort();
}

// Lines of every shape the format knows, for the mutations to start from.
const char* const texts[] = {
    "echo 7/tcp\necho\t7 udp ping\r\nhttp 80/TCP www www-http # World Wide Web\n",
    "zero 0/tcp\nwrap 65536/tcp\nthree 65539/udp\nsctp 9/sctp\nletters 80x/tcp\nnoproto 81\n",
    "many 99/tcp a1 a2 a3 a4 a5 a6 a7\nslash 5/ tcp\nlong 98/udp abcdefghijklmnopqrstuvwxyz\n",
};

}  // namespace

KIWA_NETDB_FUZZ_ENTRY(parse, texts)
