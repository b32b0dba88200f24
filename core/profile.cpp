#include "core/profile.h"

#include <cstring>

namespace kiwa {

int profile_enable;
char profile_file_name[80] = ".\\KIWANO.PRO";

void profile_reset() {
  profile_enable = 0;
  std::strcpy(profile_file_name, ".\\KIWANO.PRO");
}

}  // namespace kiwa
