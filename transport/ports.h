// Local port allocation.
#pragma once

namespace kiwa {

extern int rand_lport;   // RAND_LPORT: start the port search at a random place

}  // namespace kiwa
