// Splits arbitrary bytes as a received frame of each link class and checks
// that every row the list holds lies inside those bytes and that the list's
// end marker survives.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "diag/split.h"
#include "link/pcpkt.h"
#include "common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiwa;
  if (size < 1) return 0;
  static const uint16_t classes[] = {PDCLASS_ETHER, PDCLASS_TOKEN, PDCLASS_FDDI,
                                     PDCLASS_ARCNET, PDCLASS_SLIP};
  uint16_t cls = classes[data[0] % (sizeof classes / sizeof classes[0])];
  kiwa_fuzz::fresh_wire_link(uint8_t(cls));
  // a buffer of exactly the frame's length: a read past it is an ASan report
  std::vector<uint8_t> frame(data + 1, data + size);
  const uint8_t* base = frame.data();
  split_entry* list = _split_frame_in(base, unsigned(frame.size()));
  for (int i = 0; i < MAX_SPLITS && list[i].data; ++i) {
    if (i == MAX_SPLITS - 1) std::abort();   // only the marker row may be last
    size_t off = size_t(list[i].data - base);
    if (list[i].data < base || off > frame.size() || list[i].length < 0 ||
        size_t(list[i].length) > frame.size() - off)
      std::abort();
  }
  if (uint32_t(_split_in_list()[MAX_SPLITS - 1].type) != MARKER) std::abort();
  return 0;
}
