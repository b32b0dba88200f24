// The profiler: timed sections written to the profile file.
#pragma once

namespace kiwa {

extern int profile_enable;            // PROFILE.ENABLE
extern char profile_file_name[80];    // PROFILE.FILE

// Back to the state at program start (the stack's reset).
void profile_reset();

}  // namespace kiwa
