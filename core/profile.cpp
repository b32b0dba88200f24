#include "core/profile.h"

namespace kiwa {

int profile_enable;
char profile_file_name[80] = ".\\KIWANO.PRO";

}  // namespace kiwa
