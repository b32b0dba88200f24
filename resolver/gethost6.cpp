/*
 * Answers IPv6 host lookups by name and by address, running the same templates as the IPv4 side
 * over its own cache, hosts6. A name is tried as an address text before host_by_name gets it; an
 * address is compared with the host's own, then with the cache, and goes to reverse DNS last.
 * Lookups begin and fail through the helpers in gethost.cpp, so h_errno follows the same rules in
 * both families.
 */
#include "resolver/gethost6.h"

#include <cstring>

#include "core/hostid.h"
#include "core/netaddr.h"
#include "diag/bsddbug.h"
#include "resolver/hostdb.h"
#include "resolver/udp_dom.h"
#include "resolver/udp_rev.h"

namespace kiwa {

namespace {

host_db<host6_cache_entry, hosts6_line> hosts6;

constexpr uint8_t LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr uint8_t UNSET[16] = {};

const host_dump_format dump_format = {
    " \n\nCached IPv6 hosts:                         Address                                  TTL       Alias\n",
    "  %-40s %-40s %8s  ",
    "::",
    "%62s %s\n",
};

// The address is bytes in network order from the start, so the byte swap of the IPv4 counterpart
// is not needed.
int ask_resolve(const char* name, uint8_t* first) { return resolve_ip6(name, first); }

hostent* name_from_dns(const char* name, host6_cache_entry* refresh) {
  return host_name_from_dns(hosts6, name, refresh, ask_resolve, resolve_ip6_list[0]);
}

// Only the host's own addresses carry its name: the loopback address and the
// address it was given. A link-local address of another host is that host's.
bool is_own_address(const uint8_t* a) {
  if (!std::memcmp(a, LOOPBACK, 16)) return true;
  // Without the test against UNSET, a host with no IPv6 address yet would claim "::" as its own.
  return std::memcmp(my_ip6_addr, UNSET, 16) && !std::memcmp(a, my_ip6_addr, 16);
}

// The cache walk of a lookup by address: an entry matches by its first.
host6_cache_entry* find_addr(const uint8_t* a) {
  // Further addresses of an entry are not compared: a host with two addresses is found here only
  // by the one in slot 0. Negative entries are passed over.
  for (host6_cache_entry* e = hosts6.list; e; e = e->next)
    if (!e->negative && !std::memcmp(e->addr[0], a, 16)) return e;
  return nullptr;
}

bool add_line(const hosts6_line& l) { return host_add_line(hosts6, l); }

}  // namespace

int hosts6_parse_line(char* line, hosts6_line* out) {
  char* addr;
  // The fields may be written to out before the address is checked, so out counts only when 1 is
  // returned.
  if (!host_line_fields(line, out, &addr)) return 0;
  const uint8_t* a = text_to_ip6(addr);
  if (!a) return 0;
  std::memcpy(out->addr, a, 16);
  return 1;
}

hostent* gethostbyname6(const char* name) {
  bsddbug_printf("\ngethostbyname6: `%s'", name ? name : "");
  if (!host_lookup_begin(name)) return host_name_failed(false);
  if (const uint8_t* literal = text_to_ip6(name)) {
    uint8_t a[16];
    // The text's address lies in storage this function does not own, so it is copied before
    // further calls are made.
    std::memcpy(a, literal, 16);
    hostent* h = host_fill(hosts6, host_single<host6_cache_entry>(name, a));
    host_trace_addrs(h);
    return h;
  }
  // The false stands where the IPv4 lookup passes gethost_called_by_resolve; that flag has no
  // effect on IPv6 names.
  return host_by_name(hosts6, name, my_ip6_addr, "hosts6-file", false, name_from_dns);
}

hostent* gethostbyaddr6(const void* addr) {
  bsddbug_printf("\ngethostbyaddr6: %s", addr ? ip6_to_text(addr) : "");
  if (!host_lookup_begin(addr)) return host_addr_failed();
  uint8_t a[16];
  std::memcpy(a, addr, 16);
  char full[HOST_ALIAS_SIZE];
  if (is_own_address(a) && get_host_name(full, sizeof full) == 0) {
    full[sizeof full - 1] = '\0';
    return host_addr_found(hosts6, host_single<host6_cache_entry>(full, my_ip6_addr), "hosts-file");
  }
  // hostaddr_skip_cache is not looked at here, so the cache is searched on every IPv6 lookup that
  // gets this far.
  host6_cache_entry* refresh = nullptr;
  if (host6_cache_entry* e = find_addr(a)) {
    if (!host_expired(*e, time_seconds()))
      return host_addr_found(hosts6, *e, host_source_word(*e, false, "hosts-file"));
    refresh = e;
  }
  return host_addr_from_dns(hosts6, refresh, a, reverse_resolve6);
}

void sethostent6(int stayopen) { netdb_set(hosts6.file, stayopen); }

hostent* gethostent6() {
  // The parser refuses lines without an IPv6 address; a null line ends the enumeration with a null
  // result.
  const hosts6_line* l = host_next_line(hosts6, hosts6_parse_line, endhostent6);
  return l ? host_fill_line(hosts6, *l) : nullptr;
}

void endhostent6() { host_end(hosts6); }

int load_hosts6_file(const char* name, int) {
  return netdb_load(hosts6.file, name, hosts6_parse_line, endhostent6, add_line, "endhostent6", 256);
}

void reload_hosts6_file() { netdb_reload(hosts6.file, load_hosts6_file); }

const char* get_hosts6_file() { return hosts6.file.name; }

int close_hosts6_file() { return netdb_close(hosts6.file); }

void dump_hosts6_cache_to(print_fn out) { host_dump(hosts6, out, dump_format); }

void dump_hosts6_cache() { dump_hosts6_cache_to(bsddbug_printf); }

// The two settings shared by the host lookups are put back by gethost_reset, not here.
void gethost6_reset() { host_db_reset(hosts6); }

}  // namespace kiwa
