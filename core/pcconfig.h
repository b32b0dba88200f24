// The configuration reader: locates "KIWANO.CFG", splits it into keyword /
// value pairs and applies them to keyword tables and the modules' section
// hooks. It also owns print_hook and debug_level, through which the whole
// stack prints its diagnostics.
#pragma once
#include <cstdint>

namespace kiwa {

// printf-like output of the stack's diagnostics; initially the C library's printf.
using print_fn = int (*)(const char* fmt, ...);
extern print_fn print_hook;

// Verbosity: negative quiet (even warnings), above 0 .. above 3 more output.
extern int debug_level;
void set_debug_level(uint16_t level);

}  // namespace kiwa
