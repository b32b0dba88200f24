// The syslog settings: where and what a system-log client would send. The
// stack sends no syslog messages; BOOTP and DHCP fill in the log host from
// their log-server option when the configuration left it empty.
#pragma once
#include <cstdint>

namespace kiwa {

extern char syslog_file[80];     // SYSLOG.FILE
extern char syslog_host[80];     // SYSLOG.HOST: a host name or dotted address
extern uint16_t syslog_port;     // SYSLOG.PORT
extern int syslog_level;         // SYSLOG.LEVEL

// Puts the "SYSLOG." section's hook at the head of the configuration hook
// chain (start-up).
void syslog_cfg_init();
int syslog_cfg_hook(const char* key, const char* value);
// SYSLOG.LEVEL: "all", or the severity words found in the text ORed.
int syslog_cfg_level(const char* value, int len);

// Back to the state at program start (the stack's reset).
void syslog_reset();

}  // namespace kiwa
