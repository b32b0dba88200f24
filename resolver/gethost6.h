// The IPv6 half of the hosts files and host caches: the same design as the
// IPv4 half, with sixteen-byte addresses.
#pragma once
#include <cstdint>

#include "resolver/gethost.h"

namespace kiwa {

struct host6_cache_entry {
  char* name;
  char* aliases[HOST_ALIAS_SLOTS];
  int naddr;
  uint8_t addr[HOST_ADDR_SLOTS][16];
  int negative;
  uint32_t ttl;
  uint32_t expiry;
  host6_cache_entry* next;
};

struct hosts6_line {
  static constexpr int family = 24;
  char name[80];
  char aliases[HOST_ALIASES][HOST_ALIAS_SIZE];
  int naliases;
  uint8_t addr[16];
  int negative;       // never: a line without an IPv6 address is no entry
};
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
