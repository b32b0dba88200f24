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
#include "support/udp_frames.h"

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

// Replies to the question for "www.example": answers of each type, chains of

// Replies to the question for "www.example": answers of each type, chains of
// names and pointers, and replies that lie about their own shape.
extern "C" size_t kiwa_fuzz_seed(unsigned index, const uint8_t** data) {
  using namespace kiwa_test;
  static const std::vector<bytes> seeds = [] {
    // The question ends at 29, where the first record begins.
    const bytes q = dns_question("www.example", DNS_TYPE_A);
    const bytes name{0xC0, 12};
    auto reply = [&](uint16_t flags, uint16_t an, std::initializer_list<bytes> rrs,
                     const bytes& question) {
      bytes m = cat({dns_header(0, flags, 1, an), question});
      for (const bytes& r : rrs) m.insert(m.end(), r.begin(), r.end());
      return m;
    };
    auto a = [&](const bytes& owner, const bytes& rdata) { return dns_rr(owner, DNS_TYPE_A, 1, 3600, rdata); };
    const bytes q6 = dns_question("www.example", DNS_TYPE_AAAA);
    bytes cut = reply(0x8180, 1, {a(name, {10, 0, 0, 1})}, q);
    cut.resize(cut.size() - 3);
    std::vector<bytes> out = {
        reply(0x8180, 1, {a(name, {10, 0, 0, 80})}, q),
        reply(0x8180, 2, {a(name, {10, 0, 0, 80}), a(name, {10, 0, 0, 81})}, q),
        reply(0x8180, 1, {dns_rr(name, DNS_TYPE_AAAA, 1, 60, bytes(16, 0x20))}, q6),
        reply(0x8180, 2, {dns_rr(name, 5, 1, 60, dns_name("alias.example")), a({0xC0, 41}, {10, 0, 0, 9})}, q),
        reply(0x8180, 1, {dns_rr(name, 5, 1, 60, name)}, q),
        reply(0x8183, 0, {}, q),
        reply(0x8182, 0, {}, q),
        reply(0x0100, 0, {}, q),
        reply(0x8180, 1, {a({0xC0, 29}, {10, 0, 0, 1})}, q),
        reply(0x8180, 1, {a({0xC0, 200}, {10, 0, 0, 1})}, q),
        reply(0x8180, 1, {a(name, {10, 0})}, q),
        reply(0x8180, 9, {a(name, {10, 0, 0, 1})}, q),
        cut,
        reply(0x8180, 1, {a(dns_name("a-label-of-sixty-three-characters-makes-the-name-long-enough-here"), {10, 0, 0, 2})}, q),
        bytes(12, 0),
    };
    // The entry puts the question in itself when the first byte is odd.
    bytes own_question = out[0];
    own_question[0] = 1;
    out.push_back(own_question);
    return out;
  }();
  if (index >= seeds.size()) return 0;
  *data = seeds[index].data();
  return seeds[index].size();
}
