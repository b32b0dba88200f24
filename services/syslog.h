// The syslog settings: where a system-log client would send. Only the log
// host is used elsewhere (BOOTP and DHCP fill it, the DHCP lease keeps it).
#pragma once

namespace kiwa {

extern char syslog_host[80];   // host name or dotted address; empty: none

// Back to the state at program start (the stack's reset).
void syslog_reset();

}  // namespace kiwa
