/*
 * Answers IPv4 host lookups by name and by address from one cache, hosts4, which the hosts file
 * and DNS both feed. A lookup first passes host_lookup_begin, then tries what needs no cache
 * (address texts, the host's own address, broadcasts), then the cache, and DNS last. The
 * enumeration and the file handling work on the same hosts4 through shared templates. The helpers
 * for tracing, failure and the own name also serve the IPv6 lookups, so both families report
 * errors alike.
 */
#include "resolver/gethost.h"

#include <cstring>
#include <strings.h>

#include "core/bounded.h"
#include "core/hostid.h"
#include "core/netaddr.h"
#include "diag/bsddbug.h"
#include "net/ip4_in.h"
#include "resolver/gethost6.h"
#include "resolver/hostdb.h"
#include "resolver/udp_dom.h"
#include "resolver/udp_rev.h"

namespace kiwa {

int netdb_alive = 900;
int hostaddr_skip_cache;

namespace {

host_db<host_cache_entry, hosts_line> hosts4;

// Marks an address text that did not convert and ends the address scan in find_addr. All bits are
// set, so it reads the same in either byte order.
constexpr uint32_t NO_ADDRESS = 0xFFFFFFFF;

const host_dump_format dump_format = {
    " \n\nCached IPv4 hosts:                         Address         TTL       Alias\n",
    "  %-40s %-15s %8s  ",
    "<none>",
    "%42s %s\n",
};

uint32_t own_ip_net() { return net32(my_ip_addr); }

// resolve, told that the host table was looked at already.
int ask_resolve(const char* name, uint8_t* first) {
  resolve_called_by_gethost = 1;
  const uint32_t ip = resolve(name);
  resolve_called_by_gethost = 0;
  // resolve answers in host order, the cache keeps network order: 0x01020304 is stored as the
  // bytes 1, 2, 3, 4. An answer of 0 counts as failure.
  put_be32(first, ip);
  return ip != 0;
}

// The address list is passed as plain bytes because the shared template serves four-byte and
// sixteen-byte addresses.
hostent* name_from_dns(const char* name, host_cache_entry* refresh) {
  return host_name_from_dns(hosts4, name, refresh, ask_resolve,
                            reinterpret_cast<const uint8_t*>(resolve_ip4_list));
}

int ask_reverse(const void* addr, char* name, int size) {
  return reverse_resolve(get_mem32(addr), name, size);
}

// The cache walk of a lookup by address: negative entries are passed over,
// an entry matches by any of its addresses.
host_cache_entry* find_addr(uint32_t ip) {
  for (host_cache_entry* e = hosts4.list; e; e = e->next) {
    if (e->negative) continue;
    for (int i = 0; i < e->naddr && e->addr[i] != NO_ADDRESS; ++i)
      if (e->addr[i] == ip) return e;
  }
  return nullptr;
}

bool add_line(const hosts_line& l) { return host_add_line(hosts4, l); }

}  // namespace

// Every family but 2 is read as IPv6, so the caller must make sure that sixteen bytes stand behind
// addr.
const char* host_addr_text(int family, const void* addr) {
  return family == 2 ? ip4_net_to_text(get_mem32(addr)) : ip6_to_text(addr);
}

// Tries the configured host name first, then the full name, both without regard to case. The
// result may point into the caller's buffer, which must therefore outlive it; null means that
// neither matched or the full name could not be had.
const char* host_own_name(const char* name, char* full, int size) {
  if (host_name[0] && !strcasecmp(host_name, name)) return host_name;
  if (get_host_name(full, size) != 0) return nullptr;
  // Ends the text even when the name filled the whole buffer, since strcasecmp needs the
  // terminator.
  full[size - 1] = '\0';
  return strcasecmp(full, name) ? nullptr : full;
}

bool host_addr_unused(const uint8_t* addr, size_t len) {
  bool zero = true, ones = true;
  for (size_t i = 0; i < len; ++i) {
    zero = zero && addr[i] == 0;
    ones = ones && addr[i] == 0xFF;
  }
  return zero || ones;
}

// Presets HOST_NOT_FOUND, so a lookup that simply finds nothing already has its code, and clears
// the timeout and abort marks an earlier lookup may have left. Callers pass null to refuse bad
// arguments; that, or a stack that is not ready, gives NO_RECOVERY.
bool host_lookup_begin(const void* what) {
  h_errno = HOST_NOT_FOUND;
  resolve_timed_out = 0;
  resolve_abort = 0;
  if (what && netdb_stack_ready()) return true;
  h_errno = NO_RECOVERY;
  return false;
}

// The error text comes from the resolver's own code if DNS was asked, otherwise from h_errno.
hostent* host_name_failed(bool asked_dns) {
  bsddbug_printf(", failed (%s)", asked_dns ? resolve_strerror(resolve_error) : hstrerror(h_errno));
  return nullptr;
}

hostent* host_addr_failed() {
  bsddbug_printf(" failed (%s) ", hstrerror(h_errno));
  return nullptr;
}

void host_trace_addrs(const hostent* h) {
  for (char** a = h->h_addr_list; *a; ++a) bsddbug_printf(" %s,", host_addr_text(h->h_addrtype, *a));
}

int hosts_parse_line(char* line, hosts_line* out) {
  char* addr;
  if (!host_line_fields(line, out, &addr) || !is_dotted_text(addr)) return 0;
  // Settled by its text, so this address can never end up as a negative entry. Other dotted text
  // that does not convert is kept as one, not dropped.
  if (!strcmp(addr, "0.0.0.0")) {
    out->addr = 0;
  } else if (!text_to_ip4_net_checked(addr, &out->addr)) {
    out->addr = NO_ADDRESS;
    out->negative = 1;
  }
  return 1;
}

hostent* gethostbyname(const char* name) {
  bsddbug_printf("\ngethostbyname: `%s'", name ? name : "");
  if (!host_lookup_begin(name)) return host_name_failed(false);
  uint32_t literal;
  // An address text is answered from a temporary entry; neither the cache nor DNS is consulted.
  if (is_dotted_text(name) && text_to_ip4_net_checked(name, &literal)) {
    hostent* h = host_fill(hosts4, host_single<host_cache_entry>(name, &literal));
    host_trace_addrs(h);
    return h;
  }
  const uint32_t own = own_ip_net();
  return host_by_name(hosts4, name, &own, "hosts-file", gethost_called_by_resolve != 0,
                      name_from_dns);
}

hostent* gethostbyaddr(const void* addr, int len, int family) {
  bsddbug_printf("\ngethostbyaddr: %s",
                 addr && (family == 2 || family == 24) ? host_addr_text(family, addr) : "");
  // Passed on before host_lookup_begin, because gethostbyaddr6 makes that call itself.
  if (family == 24 && len == 16 && addr) {
    bsddbug_indent_inc();
    hostent* h = gethostbyaddr6(addr);
    bsddbug_indent_dec();
    return h;
  }
  // A wrong family or a length under 4 becomes null here, so it fails with NO_RECOVERY before addr
  // is read.
  if (!host_lookup_begin(family == 2 && len >= 4 ? addr : nullptr)) return host_addr_failed();
  const uint32_t ip = get_mem32(addr);
  char full[HOST_ALIAS_SIZE];
  // Address 0 is taken as this host too. If the host name cannot be had, the lookup goes on to the
  // steps below.
  if ((ip == 0 || ip == own_ip_net()) && get_host_name(full, sizeof full) == 0) {
    full[sizeof full - 1] = '\0';
    return host_addr_found(hosts4, host_single<host_cache_entry>(full, &ip), "hosts-file");
  }
  // A /31 or /32 has no directed broadcast: every address on it is a host's.
  if (ip == NO_ADDRESS || ip4_is_bcast_under_mask(host32(ip)))
    return host_addr_found(hosts4, host_single<host_cache_entry>("broadcast", &ip), "hosts-file");
  // Stays null when the cache is skipped or has no match. An expired entry is not answered from
  // but handed to the DNS step.
  host_cache_entry* refresh = nullptr;
  if (!hostaddr_skip_cache) {
    if (host_cache_entry* e = find_addr(ip)) {
      if (!host_expired(*e, time_seconds()))
        return host_addr_found(hosts4, *e, host_source_word(*e, false, "hosts-file"));
      refresh = e;
    }
  }
  return host_addr_from_dns(hosts4, refresh, reinterpret_cast<const uint8_t*>(&ip), ask_reverse);
}

hostent* gethostbyname2(const char* name, int family) {
  if (family == 2) return gethostbyname(name);
  if (family == 24) return gethostbyname6(name);
  h_errno = TRY_AGAIN;
  return nullptr;
}

void sethostent(int stayopen) { netdb_set(hosts4.file, stayopen); }

// Walks the lines of the file, not the cache, so DNS answers do not show up here.
hostent* gethostent() {
  const hosts_line* l = host_next_line(hosts4, hosts_parse_line, endhostent);
  return l ? host_fill_line(hosts4, *l) : nullptr;
}

void endhostent() { host_end(hosts4); }

int load_hosts_file(const char* name, int) {
  return netdb_load(hosts4.file, name, hosts_parse_line, endhostent, add_line, "endhostent", 254);
}

void reload_hosts_file() { netdb_reload(hosts4.file, load_hosts_file); }

const char* get_hosts_file() { return hosts4.file.name; }

int close_hosts_file() { return netdb_close(hosts4.file); }

void dump_hosts_cache_to(print_fn out) { host_dump(hosts4, out, dump_format); }

void dump_hosts_cache() { dump_hosts_cache_to(bsddbug_printf); }

void gethost_reset() {
  // Must agree with the initial value at the definition, or a reset would differ from a fresh
  // start.
  netdb_alive = 900;
  hostaddr_skip_cache = 0;
  host_db_reset(hosts4);
}

}  // namespace kiwa
