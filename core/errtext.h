// Error numbers and texts of the stack (numbers and entry points: the public
// header sys/kiwa_errno.h).
#pragma once
#include "sys/kiwa_errno.h"

namespace kiwa {

// "Description (SYMBOL)" per error number; entry 0 is "No Error".
extern const char* const stack_errno_texts[stack_errno_count];

// Back to the state at program start (the stack's reset).
void errtext_reset();

}  // namespace kiwa
