#include "transport/sock_io.h"

namespace kiwa {

int cfg_sockdelay = 30;

}  // namespace kiwa
