// Punycode of any bytes, as a name server's answer may carry it after "xn--":
// the decoder writes only inside the room it is given (outputs exactly that
// large), and what the encoder makes of what it decoded decodes to the same
// code points and case flags.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common.h"
#include "resolver/punycode.h"

using namespace kiwa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiwa_fuzz::fresh_stack();
  if (size == 0) return 0;
  // The first byte is the room, the rest the Punycode text.
  const size_t room = data[0];
  std::vector<char> text(data + 1, data + size);
  std::vector<uint32_t> cps(room);
  std::vector<unsigned char> flags(room);
  size_t n = room;
  int status = punycode_decode(text.size(), text.data(), &n, cps.data(), flags.data());
  if (status < PUNYCODE_SUCCESS || status > PUNYCODE_OVERFLOW) abort();
  if (status != PUNYCODE_SUCCESS) return 0;
  if (n > room) abort();

  std::vector<char> again(4 * text.size() + 16);
  size_t len = again.size();
  // Input that is not in the shortest form may decode to what the encoder
  // finds too long or too large; what it does encode must come back.
  if (punycode_encode(n, cps.data(), flags.data(), &len, again.data()) != PUNYCODE_SUCCESS) return 0;
  if (len > again.size()) abort();
  std::vector<uint32_t> cps2(n);
  std::vector<unsigned char> flags2(n);
  size_t n2 = n;
  if (punycode_decode(len, again.data(), &n2, cps2.data(), flags2.data()) != PUNYCODE_SUCCESS) abort();
  if (n2 != n) abort();
  for (size_t i = 0; i < n; ++i)
    if (cps2[i] != cps[i] || (cps[i] >= 0x80 && flags2[i] != flags[i])) abort();
  return 0;
}

// RFC 3492's samples and the shapes that end early or run over.
extern "C" size_t kiwa_fuzz_seed(unsigned index, const uint8_t** data) {
  static const std::vector<std::vector<uint8_t>> seeds = [] {
    const char* texts[] = {
        "bc-uia", "bcher-kva", "BC-3fa", "egbpdaj6bu4bxfgehfvwxn", "b1abfaaepdrnnbgefbaDotcwatmq2g4l",
        "3B-ww4c5e180e575a65lsy2b", "-> $1.00 <--", "99999999999999", "bcher-kv", "-kva", "wgv71a",
        "989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c",
    };
    std::vector<std::vector<uint8_t>> out;
    for (const char* t : texts) {
      std::vector<uint8_t> s{80};
      for (const char* p = t; *p; ++p) s.push_back(uint8_t(*p));
      out.push_back(s);
    }
    out.push_back({3, 'b', 'c', 'h', 'e', 'r', '-', 'k', 'v', 'a'});
    return out;
  }();
  if (index >= seeds.size()) return 0;
  *data = seeds[index].data();
  return seeds[index].size();
}
