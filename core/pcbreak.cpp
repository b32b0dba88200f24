#include "core/pcbreak.h"

namespace kiwa {

int ctrl_break_count;
uint16_t ctrl_break_count_only;

void pcbreak_reset() {
  ctrl_break_count = 0;
  ctrl_break_count_only = 0;
}

}  // namespace kiwa
