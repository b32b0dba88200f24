// The packet debugger's name helpers that the layers below use for their own
// traces.
#pragma once
#include <cstdint>

namespace kiwa {

// A PPPoE code's name ("PADI", "PADO", ...), "??" for any other.
const char* pppoe_code_name(uint8_t code);

}  // namespace kiwa
