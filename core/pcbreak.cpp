#include "core/pcbreak.h"

namespace kiwa {

int ctrl_break_count;
uint16_t ctrl_break_count_only;

}  // namespace kiwa
