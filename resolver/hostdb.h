// What the IPv4 and IPv6 host halves share, written once for both: the
// module state of a family, its cache (walks, additions and refreshes, the
// result records), the enumeration and loading of its file, and its dump.
// E is the family's cache entry, L the record of one line of its file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <strings.h>

#include "core/fortify.h"
#include "core/netaddr.h"
#include "core/strings.h"
#include "core/timer.h"
#include "diag/bsddbug.h"
#include "resolver/gethost.h"
#include "resolver/netdb.h"
#include "resolver/udp_dom.h"

namespace kiwa {

template <class E, class L> struct host_db {
  static constexpr size_t addr_len = sizeof(E::addr[0]);
  netdb_file file;
  E* list;                                  // newest first
  // The family's static result.
  hostent result;
  char result_name[sizeof(L::name)];
  char* result_aliases[HOST_ALIAS_SLOTS];
  char* result_addr_list[HOST_RESULT_ADDRS + 1];
  uint8_t result_addrs[HOST_RESULT_ADDRS][addr_len];
  // The enumeration's copy of the line it read last.
  L line;
};

// Puts a family's state back to its start; an open file is closed.
template <class E, class L> void host_db_reset(host_db<E, L>& db) {
  if (db.file.file) std::fclose(db.file.file);
  reset_record(db);
}

template <class E> uint8_t* host_addr(E& e, int i) { return reinterpret_cast<uint8_t*>(&e.addr[i]); }
template <class E> const uint8_t* host_addr(const E& e, int i) {
  return reinterpret_cast<const uint8_t*>(&e.addr[i]);
}

// An entry whose expiry is the current second still counts.
template <class E> bool host_expired(const E& e, uint32_t now) { return e.expiry != 0 && e.expiry < now; }

// The text of an address of the family, in a static ring.
const char* host_addr_text(int family, const void* addr);
// The host's own name when the asked name is it: its host name, else its
// full name (into full, size bytes); null when it is neither.
const char* host_own_name(const char* name, char* full, int size);
// The address slot ends a list of the resolver's: all zero or all ones.
bool host_addr_unused(const uint8_t* addr, size_t len);

enum host_walk { HOST_MISS, HOST_HIT, HOST_NEGATIVE, HOST_EXPIRED };

// The walk of a lookup by name, newest first: the name or one of the first
// five aliases, in any letter case. *entry is the entry found (an expired
// one to be refreshed); *alias the alias that matched, if one did.
template <class E>
host_walk host_find_name(E* list, const char* name, uint32_t now, E** entry, const char** alias) {
  for (E* e = list; e; e = e->next) {
    const char* hit = nullptr;
    bool match = e->name && !strcasecmp(e->name, name);
    for (int i = 0; !match && i < HOST_ALIASES && e->aliases[i]; ++i)
      if (!strcasecmp(e->aliases[i], name)) {
        match = true;
        hit = e->aliases[i];
      }
    if (!match) continue;
    *entry = e;
    *alias = hit;
    if (host_expired(*e, now)) return HOST_EXPIRED;
    return e->negative ? HOST_NEGATIVE : HOST_HIT;
  }
  return HOST_MISS;
}

// The family's result record from an entry; null for an entry without a name.
template <class E, class L> hostent* host_fill(host_db<E, L>& db, const E& e) {
  if (!e.name) return nullptr;
  std::memset(db.result_addrs, 0, sizeof db.result_addrs);
  std::memcpy(db.result_aliases, e.aliases, sizeof db.result_aliases);
  int n = e.naddr < HOST_RESULT_ADDRS ? e.naddr : HOST_RESULT_ADDRS;
  for (int i = 0; i < n; ++i) {
    std::memcpy(db.result_addrs[i], host_addr(e, i), db.addr_len);
    db.result_addr_list[i] = reinterpret_cast<char*>(db.result_addrs[i]);
  }
  db.result_addr_list[n] = nullptr;
  str_copy_bounded(db.result_name, e.name, sizeof db.result_name);
  db.result = {db.result_name, db.result_aliases, L::family, int(db.addr_len), db.result_addr_list};
  h_errno = NETDB_SUCCESS;
  return &db.result;
}

// An entry of one name and one address that lives only in the lookup (a
// literal address, the host itself, a broadcast).
template <class E> E host_single(const char* name, const void* addr) {
  E e{};
  e.name = const_cast<char*>(name);
  e.naddr = 1;
  std::memcpy(host_addr(e, 0), addr, sizeof e.addr[0]);
  return e;
}

// A DNS answer (or a name DNS does not know, negative) into the cache: a new
// entry at the head, or the expired entry given refreshed in place. Its life
// is the TTL, at most NETDB_ALIVE; 0 makes it permanent. With a canonical
// name that is the entry's name and the asked name its first alias. The new
// strings are made before the old ones go, so without memory the entry
// stays as it was and the result is null. more: the resolver's list of
// further addresses.
template <class E, class L>
E* host_cache_add(host_db<E, L>& db, E* refresh, const char* name, const char* cname,
                  const uint8_t* more, const uint8_t* first, uint32_t ttl, int negative) {
  const uint32_t alive = uint32_t(netdb_alive);
  const uint32_t life = ttl > alive ? alive : ttl;
  if (cname && !*cname) cname = nullptr;
  if (!negative) bsddbug_printf(", CNAME %s, ttl %lus,", cname ? cname : "<none>", (unsigned long)ttl);
  char* new_name = KIWA_STRDUP(cname ? cname : name);
  char* new_alias = cname && new_name ? KIWA_STRDUP(name) : nullptr;
  E* e = refresh;
  if (!e && new_name && (!cname || new_alias)) e = static_cast<E*>(KIWA_CALLOC(1, sizeof(E)));
  if (!e || !new_name || (cname && !new_alias)) {
    netdb_free(new_name);
    netdb_free(new_alias);
    bsddbug_printf(" ENOMEM");
    return nullptr;
  }
  if (refresh) {
    netdb_free(e->name);
    netdb_free(e->aliases[0]);
    std::memset(host_addr(*e, 1), 0, (HOST_ADDR_SLOTS - 1) * db.addr_len);
  } else {
    e->next = db.list;
    db.list = e;
  }
  e->name = new_name;
  e->aliases[0] = new_alias;
  e->expiry = life ? time_seconds() + life : 0;
  e->ttl = ttl;
  e->negative = negative;
  std::memcpy(host_addr(*e, 0), first, db.addr_len);
  e->naddr = 1;
  for (int i = 0; more && i < HOST_RESULT_ADDRS; ++i) {
    const uint8_t* a = more + size_t(i) * db.addr_len;
    if (host_addr_unused(a, db.addr_len)) break;
    std::memcpy(host_addr(*e, e->naddr++), a, db.addr_len);
  }
  return e;
}

// A failed reverse lookup is remembered as the name "*unknown*" only when
// DNS answered that the address has no name; a server's error or a local
// failure leaves the cache as it is.
template <class E, class L> void host_cache_unknown(host_db<E, L>& db, E* refresh, const void* addr) {
  if (resolve_error != RESOLVE_NAME_NOT_FOUND || resolve_abort || resolve_timed_out) return;
  host_cache_add(db, refresh, "*unknown*", nullptr, nullptr, static_cast<const uint8_t*>(addr),
                 uint32_t(netdb_alive), 0);
}

// The trace's word for where a result came from.
template <class E> const char* host_source_word(const E& e, bool own, const char* file_word) {
  if (e.expiry) return "cached";
  return own ? "sethostname" : file_word;
}

// The start of every lookup: h_errno 1, the resolver's flags clear. False,
// with h_errno 3, when there is nothing to look up or the stack does not run.
bool host_lookup_begin(const void* what);
// The ends of failed lookups, with their traces: by name the reason DNS gave
// when it was asked, else h_errno's.
hostent* host_name_failed(bool asked_dns);
hostent* host_addr_failed();
void host_trace_addrs(const hostent* h);

// A lookup by address found its entry.
template <class E, class L>
hostent* host_addr_found(host_db<E, L>& db, const E& e, const char* source) {
  hostent* h = host_fill(db, e);
  if (!h) return host_addr_failed();
  bsddbug_printf(" `%s'", h->h_name);
  if (source) bsddbug_printf(", %s", source);
  return h;
}

// DNS for a name neither the cache nor the host itself knows: ask puts the
// first address into first (1) or fails (0); more is the resolver's list of
// the further ones. A failure that was local, a time-out or a break leaves no
// trace in the cache; any other a negative entry for NETDB_ALIVE seconds.
template <class E, class L>
hostent* host_name_from_dns(host_db<E, L>& db, const char* name, E* refresh,
                            int (*ask)(const char* name, uint8_t* first), const uint8_t* more) {
  uint8_t first[host_db<E, L>::addr_len];
  const int found = ask(name, first);
  if (resolve_abort || resolve_timed_out) return host_name_failed(true);
  if (!found) {
    std::memset(first, 0xFF, sizeof first);
    host_cache_add(db, refresh, name, nullptr, nullptr, first, uint32_t(netdb_alive), 1);
    return host_name_failed(true);
  }
  E* e = host_cache_add(db, refresh, name, resolve_cname, more, first, resolve_ttl, 0);
  if (!e) return host_name_failed(true);
  hostent* h = host_fill(db, *e);
  host_trace_addrs(h);
  return h;
}

// The lookup by name once the literal address is ruled out: the cache, the
// host's own names (own_addr), then DNS unless cache_only.
template <class E, class L>
hostent* host_by_name(host_db<E, L>& db, const char* name, const void* own_addr,
                      const char* file_word, bool cache_only,
                      hostent* (*from_dns)(const char* name, E* refresh)) {
  E* found = nullptr;
  const char* alias = nullptr;
  const host_walk walk = host_find_name(db.list, name, time_seconds(), &found, &alias);
  if (walk == HOST_NEGATIVE) return host_name_failed(false);
  E work{};
  bool own = false;
  char full[HOST_ALIAS_SIZE];
  if (walk == HOST_HIT) {
    work = *found;
  } else if (walk == HOST_MISS) {
    if (const char* own_name = host_own_name(name, full, sizeof full)) {
      work = host_single<E>(own_name, own_addr);
      own = true;
    }
  }
  if (!work.name) {
    if (cache_only) {
      bsddbug_printf(", unknown (called from resolve)");
      return nullptr;
    }
    return from_dns(name, walk == HOST_EXPIRED ? found : nullptr);
  }
  hostent* h = host_fill(db, work);
  if (!h) return host_name_failed(false);
  host_trace_addrs(h);
  bsddbug_printf(" %s", host_source_word(work, own, file_word));
  if (alias) bsddbug_printf(" (alias %s)", alias);
  return h;
}

// The end of a lookup by address that the cache could not answer: reverse
// DNS, and the cache refreshed or grown by its answer.
template <class E, class L>
hostent* host_addr_from_dns(host_db<E, L>& db, E* refresh, const uint8_t* addr,
                            int (*reverse)(const void* addr, char* name, int size)) {
  char name[HOST_ALIAS_SIZE];
  if (!reverse(addr, name, sizeof name)) {
    host_cache_unknown(db, refresh, addr);
    bsddbug_printf(" failed (%s) ", resolve_strerror(resolve_error));
    return nullptr;
  }
  E* e = host_cache_add(db, refresh, name, resolve_cname, nullptr, addr, resolve_ttl, 0);
  return e ? host_addr_found(db, *e, nullptr) : host_addr_failed();
}

template <class E, class L> void host_cache_free(host_db<E, L>& db) {
  while (E* e = db.list) {
    db.list = e->next;
    netdb_free_entry(e);
  }
}

// The end call of a family: file, file name and cache are gone.
template <class E, class L> void host_end(host_db<E, L>& db) {
  if (in_fatal_signal) return;
  netdb_forget(db.file);
  host_cache_free(db);
}

// The next entry of the family's file as its line record; null at the end,
// or, with h_errno 3, when the stack does not run or no file is open.
template <class E, class L>
const L* host_next_line(host_db<E, L>& db, int (*parse)(char*, L*), void (*end)()) {
  const int got = netdb_next(db.file, parse, end, &db.line);
  if (got < 0) h_errno = NO_RECOVERY;
  return got > 0 ? &db.line : nullptr;
}

// The result of the enumeration: the line's name, aliases and one address.
template <class E, class L> hostent* host_fill_line(host_db<E, L>& db, const L& l) {
  E e = host_single<E>(l.name, &l.addr);
  for (int i = 0; i < l.naliases; ++i) e.aliases[i] = const_cast<char*>(l.aliases[i]);
  return host_fill(db, e);
}

// The fields of a hosts line: its address text and its name, then up to
// five aliases until a comment. False when it holds no name.
template <class L> bool host_line_fields(char* line, L* out, char** addr_text) {
  char* p = netdb_line_text(line);
  if (!p) return false;
  char* addr = netdb_next_field(&p);
  char* name = netdb_next_field(&p);
  if (!name) return false;
  *out = L{};
  str_copy_bounded(out->name, name, sizeof out->name);
  char* f;
  while (out->naliases < HOST_ALIASES && (f = netdb_next_field(&p)) && !netdb_is_comment(f))
    str_copy_bounded(out->aliases[out->naliases++], f, HOST_ALIAS_SIZE);
  *addr_text = addr;
  return true;
}

// One line of the family's file as a permanent cache entry, linked at the
// head, so that of two lines of a name the later wins; false when memory ran
// out and the loading stops.
template <class E, class L> bool host_add_line(host_db<E, L>& db, const L& l) {
  E* e = netdb_new_entry<E>(db.file, l);
  if (!e) return false;
  e->naddr = 1;
  std::memcpy(host_addr(*e, 0), &l.addr, db.addr_len);
  e->negative = l.negative;
  e->next = db.list;
  db.list = e;
  return true;
}

// How a family's dump looks.
struct host_dump_format {
  const char* header;
  const char* row;          // name, first address, life
  const char* negative;     // the address shown for a name that does not exist
  const char* more;         // a further address
};

// The DNS answers of the cache, oldest first: the list is turned round in
// place (and stays so). Nothing when none has a life.
template <class E, class L>
void host_dump(host_db<E, L>& db, print_fn out, const host_dump_format& fmt) {
  int count = 0, living = 0;
  for (E* e = db.list; e; e = e->next) {
    ++count;
    if (e->expiry) ++living;
  }
  if (living == 0) return;
  E** order = static_cast<E**>(KIWA_MALLOC(sizeof(E*) * size_t(count)));
  if (!order) return;
  int n = 0;
  for (E* e = db.list; e; e = e->next) order[n++] = e;
  db.list = nullptr;
  for (int i = 0; i < n; ++i) {
    order[i]->next = db.list;
    db.list = order[i];
  }
  KIWA_FREE(order);
  const uint32_t now = time_seconds();
  out("%s", fmt.header);
  for (E* e = db.list; e; e = e->next) {
    if (e->ttl == 0) continue;
    const char* first = e->negative ? fmt.negative : host_addr_text(L::family, host_addr(*e, 0));
    out(fmt.row, e->name ? e->name : "", first, host_expired(*e, now) ? "timedout" : hms_text(e->ttl));
    for (int i = 0; i < HOST_ALIAS_SLOTS && e->aliases[i]; ++i) out("%s ", e->aliases[i]);
    out("%s", e->aliases[0] ? " \n" : "<none>\n");
    for (int i = 1; i < e->naddr; ++i) out(fmt.more, "", host_addr_text(L::family, host_addr(*e, i)));
  }
}

}  // namespace kiwa
