// Hosts files and the host caches: the classic lookups of IPv4 hosts by name
// and by address, backed by a cache that holds the hosts file's entries
// (permanent) and the answers of DNS (with a life), the enumeration of the
// file line by line, and the dump of the cache.
#pragma once
#include <cstdint>

#include "core/pcconfig.h"
#include "resolver/netdb.h"

namespace kiwa {

// The BSD host record; each family has one, overwritten by each call.
struct hostent {
  char* h_name;
  char** h_aliases;     // null-ended
  int h_addrtype;       // 2 or 24
  int h_length;         // 4 or 16
  char** h_addr_list;   // null-ended; network order
};

constexpr int HOST_ALIASES = 5;                   // aliases kept per name
constexpr int HOST_ALIAS_SLOTS = HOST_ALIASES + 1;
constexpr int HOST_ADDR_SLOTS = 11;
constexpr int HOST_RESULT_ADDRS = 10;             // addresses a hostent carries
constexpr int HOST_ALIAS_SIZE = 80;               // an alias of a line: 79 characters

// One name a host cache knows; A is the family's address (network order).
template <class A> struct host_entry {
  char* name;                            // official name
  char* aliases[HOST_ALIAS_SLOTS];
  int naddr;                             // addresses in use, 1 to 11
  A addr[HOST_ADDR_SLOTS];
  int negative;                          // the name is known not to exist
  uint32_t ttl;                          // seconds, as DNS gave it (0: hosts file)
  uint32_t expiry;                       // time_seconds(); 0: never expires
  host_entry* next;
};
using host_cache_entry = host_entry<uint32_t>;

// One line of a hosts file of the family, as the enumeration reads it.
template <int Family, int NameSize, class A> struct host_line {
  static constexpr int family = Family;
  char name[NameSize];
  char aliases[HOST_ALIASES][HOST_ALIAS_SIZE];
  int naliases;
  A addr;
  int negative;       // its address text is no address
};
using hosts_line = host_line<2, 81, uint32_t>;
// 1 when the line holds an entry (the line is split in place).
int hosts_parse_line(char* line, hosts_line* out);

extern int netdb_alive;           // NETDB_ALIVE: the longest life of a DNS answer, seconds
extern int hostaddr_skip_cache;   // gethostbyaddr asks DNS without looking at the cache

hostent* gethostbyname(const char* name);
hostent* gethostbyaddr(const void* addr, int len, int family);
hostent* gethostbyname2(const char* name, int family);

void sethostent(int stayopen);
hostent* gethostent();
void endhostent();
int load_hosts_file(const char* name, int len = 0);   // the HOSTS key
void reload_hosts_file();
const char* get_hosts_file();
int close_hosts_file();

// The cache's DNS answers, oldest first, to the socket debug log (or to out).
void dump_hosts_cache();
void dump_hosts_cache_to(print_fn out);

// Back to the state at program start (the stack's reset).
void gethost_reset();

}  // namespace kiwa
