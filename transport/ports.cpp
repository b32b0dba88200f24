#include "transport/ports.h"

namespace kiwa {

int rand_lport = 1;

}  // namespace kiwa
