#include "net/ip4_frag.h"

namespace kiwa {

int _ip4_frag_reasm = 15;

void ip4_frag_reset() {
  _ip4_frag_reasm = 15;
}

}  // namespace kiwa
