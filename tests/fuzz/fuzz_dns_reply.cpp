// Name-server replies of any length and content are judged against a fixed
// question: the parse must stay inside the received bytes (the input is
// copied to a buffer of exactly its size), end on every compression chain,
// and leave the canonical name terminated and within its bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "resolver/udp_dom.h"
#include "seed_builders.h"

using namespace kiwa;

namespace {

// The question for "www.example" type A, class IN, as the resolver writes it.
const uint8_t question[] = {3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > DNS_REPLY_SIZE) size = DNS_REPLY_SIZE;
  std::vector<uint8_t> reply(data, data + size);
  // Half the inputs carry the question behind the header, so the fuzzer
  // reaches the answer records quickly.
  if (size >= 13 && (data[0] & 1) && reply.size() >= 12 + sizeof question) {
    reply[4] = 0;
    reply[5] = 1;
    std::memcpy(reply.data() + 12, question, sizeof question);
  }
  reply.shrink_to_fit();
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

// Replies to the question for "www.example": answers of each type, chains of
// names and pointers, and replies that lie about their own shape.
extern "C" size_t kiwa_fuzz_seed(unsigned index, const uint8_t** data) {
  using namespace kiwa_fuzz;
  static const std::vector<bytes> seeds = [] {
    const bytes name = ptr_to(12);
    const bytes alias = dns_name({"alias", "example"});
    bytes cname_then_a = dns_msg(0x8180, 2, {dns_rr(name, 5, alias), dns_rr(ptr_to(41), 1, {10, 0, 0, 9})});
    bytes loop = dns_msg(0x8180, 1, {dns_rr(ptr_to(29), 1, {10, 0, 0, 1})});
    bytes forward = dns_msg(0x8180, 1, {dns_rr(ptr_to(200), 1, {10, 0, 0, 1})});
    bytes short_rdata = dns_msg(0x8180, 1, {dns_rr(name, 1, {10, 0})});
    bytes too_many = dns_msg(0x8180, 9, {dns_rr(name, 1, {10, 0, 0, 1})});
    bytes cut = dns_msg(0x8180, 1, {dns_rr(name, 1, {10, 0, 0, 1})});
    cut.resize(cut.size() - 3);
    bytes long_label = dns_msg(0x8180, 1, {dns_rr(dns_name({"a-label-of-sixty-three-characters-"
                                                             "makes-the-name-long-enough-here"}),
                                                    1, {10, 0, 0, 2})});
    std::vector<bytes> out = {
        dns_msg(0x8180, 1, {dns_rr(name, 1, {10, 0, 0, 80})}),
        dns_msg(0x8180, 2, {dns_rr(name, 1, {10, 0, 0, 80}), dns_rr(name, 1, {10, 0, 0, 81})}),
        dns_msg(0x8180, 1, {dns_rr(name, 28, bytes(16, 0x20))}, 28),
        cname_then_a,
        dns_msg(0x8180, 1, {dns_rr(name, 5, ptr_to(12))}),
        dns_msg(0x8183, 0, {}),
        dns_msg(0x8182, 0, {}),
        dns_msg(0x0100, 0, {}),
        loop,
        forward,
        short_rdata,
        too_many,
        cut,
        long_label,
        bytes(12, 0),
    };
    // The entry puts the question in when the first byte is odd.
    bytes with_question = out[0];
    with_question[0] = 1;
    out.push_back(with_question);
    return out;
  }();
  return seed_at(seeds, index, data);
}
