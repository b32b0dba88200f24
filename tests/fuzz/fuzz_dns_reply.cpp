// Name-server replies of any length and content are judged against a fixed
// question: the parse must stay inside the received bytes (the input is
// copied to a buffer of exactly its size), end on every compression chain,
// and leave the canonical name terminated and within its bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "resolver/udp_dom.h"
#include "common.h"

using namespace kiwa;

namespace {

// The question for "www.example" type A, class IN, as the resolver writes it.
const uint8_t question[] = {3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiwa_fuzz::fresh_stack();
  const std::vector<uint8_t> reply = kiwa_fuzz::dns_reply_input(data, size, question, sizeof question);
  for (uint16_t qtype : {DNS_TYPE_A, DNS_TYPE_AAAA}) {
    uint8_t q[sizeof question];
    std::memcpy(q, question, sizeof q);
    q[sizeof q - 3] = uint8_t(qtype);
    uint8_t out[16];
    int r = dns_take_reply(reply.data(), int(reply.size()), q, int(sizeof q), qtype, out);
    if (r != 0 && r != 1 && r != DNS_REPLY_FOREIGN) abort();
    if (std::strlen(resolve_cname) > RESOLVE_CNAME_MAX) abort();
  }
  char name[64];
  for (size_t at = 0; at < reply.size(); ++at) {
    int used = dns_unpack_name(reply.data(), reply.data() + at, int(reply.size() - at), name,
                               sizeof name);
    if (used > int(reply.size() - at)) abort();
    if (used >= 0 && std::strlen(name) >= sizeof name) abort();
  }
  return 0;
}
