// The packet debugger's receive hook, and the name helpers that the layers
// use for their own traces.
#pragma once
#include <cstdint>

namespace kiwa {

// A PPPoE code's name ("PADI", "PADO", ...), "??" for any other.
const char* pppoe_code_name(uint8_t code);

// Given each frame a receive handler has finished with and did not pass on:
// the socket or null, the packet from the first byte after the link header,
// the handler's source file and line. Null until the debugger is turned on.
using dbug_hook_fn = void (*)(const void* sock, const uint8_t* packet, const char* file,
                              unsigned line);
extern dbug_hook_fn dbug_recv_hook;

// Back to the state at program start (the stack's reset).
void pcdbug_reset();

}  // namespace kiwa
