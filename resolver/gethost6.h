// The IPv6 half of the hosts files and host caches: the same design as the
// IPv4 half, with sixteen-byte addresses.
#pragma once
#include <cstdint>

#include "resolver/gethost.h"

namespace kiwa {

using host6_cache_entry = host_entry<uint8_t[16]>;
// Negative never: a line without an IPv6 address is no entry.
using hosts6_line = host_line<24, 80, uint8_t[16]>;
int hosts6_parse_line(char* line, hosts6_line* out);

hostent* gethostbyname6(const char* name);
hostent* gethostbyaddr6(const void* addr);

void sethostent6(int stayopen);
hostent* gethostent6();
void endhostent6();
int load_hosts6_file(const char* name, int len = 0);   // the IP6.HOSTS key
void reload_hosts6_file();
const char* get_hosts6_file();
int close_hosts6_file();

void dump_hosts6_cache();
void dump_hosts6_cache_to(print_fn out);

// Back to the state at program start (the stack's reset).
void gethost6_reset();

}  // namespace kiwa
