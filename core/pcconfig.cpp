#include "core/pcconfig.h"

#include <cstdio>

namespace kiwa {

print_fn print_hook = std::printf;
int debug_level = 0;

void set_debug_level(uint16_t level) { debug_level = level; }

}  // namespace kiwa
