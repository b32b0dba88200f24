#include "resolver/gethost.h"

namespace kiwa {

int netdb_alive = 900;

void gethost_reset() {
  netdb_alive = 900;
}

}  // namespace kiwa
