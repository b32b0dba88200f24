// Replies of any length and content to a PTR question: the judge stays
// inside the received bytes (the input is copied to a buffer of exactly its
// size), ends on every compression chain, and writes into the caller's
// buffer only a name cut after a whole label that ends inside it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "resolver/udp_dom.h"
#include "resolver/udp_rev.h"
#include "common.h"

using namespace kiwa;

namespace {

// The question for 9.0.0.10.in-addr.arpa, type PTR, class IN.
const uint8_t question[] = {1, '9', 1, '0', 1, '0', 2, '1', '0', 7, 'i', 'n', '-', 'a', 'd', 'd',
                            'r', 4, 'a', 'r', 'p', 'a', 0, 0, 12, 0, 1};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiwa_fuzz::fresh_stack();
  const std::vector<uint8_t> reply = kiwa_fuzz::dns_reply_input(data, size, question, sizeof question);
  for (int room : {1, 8, 80}) {
    std::vector<char> name(size_t(room) + 1, '#');
    ptr_answer answer = {name.data(), room, 0};
    int r = dns_take_ptr_reply(reply.data(), int(reply.size()), question, int(sizeof question),
                               DNS_TYPE_PTR, &answer);
    if (r != 0 && r != 1 && r != DNS_REPLY_FOREIGN) abort();
    if (name[size_t(room)] != '#') abort();
    if (r == 1 && (!answer.answered || !name[0] || !kiwa_fuzz::ends_within(name.data(), size_t(room)))) abort();
  }
  return 0;
}

extern "C" size_t kiwa_fuzz_seed(unsigned index, const uint8_t** data) {
  static std::vector<uint8_t> seeds[3];
  if (seeds[0].empty()) {
    const uint8_t header[] = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
    const uint8_t ptr[] = {0xC0, 0x0C, 0, 12, 0, 1, 0, 0, 1, 44, 0, 14,
                           5, 'a', 'l', 'p', 'h', 'a', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
    const uint8_t cname_first[] = {0xC0, 0x0C, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xC0, 0x0C};
    const uint8_t loop[] = {0xC0, 0x0C, 0, 12, 0, 1, 0, 0, 0, 60, 0, 2, 0xC0, 39};
    for (auto* part : {&seeds[0], &seeds[1], &seeds[2]}) {
      part->assign(header, header + sizeof header);
      part->insert(part->end(), question, question + sizeof question);
    }
    seeds[0].insert(seeds[0].end(), ptr, ptr + sizeof ptr);
    seeds[1].insert(seeds[1].end(), cname_first, cname_first + sizeof cname_first);
    seeds[2].insert(seeds[2].end(), loop, loop + sizeof loop);
  }
  if (index >= 3) return 0;
  *data = seeds[index].data();
  return seeds[index].size();
}
