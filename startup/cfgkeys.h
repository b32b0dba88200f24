// The main keyword table of the configuration file and its handlers: the
// host's addresses and names, the address-configuration method, resolver,
// IP and TCP settings, the network database files and a few commands.
#pragma once

#include "core/pcconfig.h"

namespace kiwa {

extern const config_table_entry main_cfg_table[];

// IPv4 requires every link to carry datagrams of 68 bytes (RFC 791); a
// smaller MTU leaves no room for a header with options and a fragment, so
// neither the MTU key nor a driver may set one.
constexpr int MIN_LINK_MTU = 68;

// Marks the keys whose values are passwords, so that no trace of the reader
// shows them, also while the module that reads them is not part of the
// program. Called by the start-up before the main pass.
void cfg_mark_secrets();

// Receives the value of PRINT instead of the console when set.
extern void (*cfg_print_hook)(const char* text);

// Back to the state at program start (the stack's reset).
void cfgkeys_reset();

int cfg_set_my_ip(const char* value, int len);
int cfg_set_hostname(const char* value, int len);
int cfg_set_gateway(const char* value, int len);
int cfg_set_nameserver(const char* value, int len);
int cfg_set_cookie(const char* value, int len);
int cfg_set_eaddr(const char* value, int len);
int cfg_set_ethip(const char* value, int len);
int cfg_set_debug(const char* value, int len);
int cfg_set_domain_suffix(const char* value, int len);
int cfg_old_domainslist(const char* value, int len);
int cfg_old_domain_list(const char* value, int len);
int cfg_old_domainto(const char* value, int len);
int cfg_old_domain_to(const char* value, int len);
int cfg_old_domain_recurse(const char* value, int len);
int cfg_print(const char* value, int len);
int cfg_set_recv_win(const char* value, int len);

}  // namespace kiwa
