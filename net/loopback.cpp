#include "net/loopback.h"

namespace kiwa {

uint16_t loopback_mode = 1;

}  // namespace kiwa
