// IPv4 reassembly.
#pragma once

namespace kiwa {

extern int _ip4_frag_reasm;   // IP.FRAG_REASM: seconds a datagram may take to complete

// Back to the state at program start (the stack's reset).
void ip4_frag_reset();

}  // namespace kiwa
