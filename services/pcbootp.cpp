#include "services/pcbootp.h"

namespace kiwa {

uint32_t bootp_host = 0xFFFFFFFFu;
int bootp_timeout = 15;

void pcbootp_reset() {
  bootp_host = 0xFFFFFFFFu;
  bootp_timeout = 15;
}

}  // namespace kiwa
