#include "services/syslog.h"

#include "core/misc.h"

namespace kiwa {

char syslog_host[80] = {};

void syslog_reset() { reset_record(syslog_host); }

}  // namespace kiwa
