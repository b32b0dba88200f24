/*
 * Turns a host and a service into a chain of addrinfo records, and converts between the one
 * interface's name and its index. lookup checks the hints and the service, then numeric_pass takes
 * the host as an address text (or as NULL), and only when that makes no record and AI_NUMERICHOST
 * is not set does name_pass ask the resolver. Both passes walk the explore rows that fit the hints
 * and append to one ai_list, which getaddrinfo hands to the caller on success and frees on any
 * error. Socket support and the interface name come through the hooks in gai_bsd.
 */
#include "resolver/getaddrinfo.h"

#include <cstdint>
#include <cstring>
#include <strings.h>

#include "core/bounded.h"
#include "core/fortify.h"
#include "core/netaddr.h"
#include "diag/bsddbug.h"
#include "resolver/gethost.h"
#include "resolver/getserv.h"
#include "resolver/netdb.h"
#include "resolver/udp_dom.h"
#include "sys/kiwa_errno.h"

namespace kiwa {

// Both hooks may be null. Without probe_socket a NULL host gives no records, and without
// iface_name the interface counts as nameless.
gai_bsd_calls gai_bsd;

// Indexed by the four-bit response code of a DNS header, hence 16 entries; codes without a name
// here show their number.
const char* const _res_resultcodes[16] = {
    "NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED", "6", "7",
    "8",       "9",       "10",       "11",       "12",     "13",      "14", "NOCHANGE",
};
const char* const _res_opcodes[16] = {
    "QUERY", "IQUERY",  "CQUERYM", "CQUERYU",  "NOTIFY",  "5",        "6",        "7",
    "8",     "UPDATEA", "UPDATED", "UPDATEDA", "UPDATEM", "UPDATEMA", "ZONEINIT", "ZONEREF",
};

namespace {

constexpr int AI_KNOWN_FLAGS = AI_PASSIVE | AI_CANONNAME | AI_NUMERICHOST;
constexpr int SOCK_STREAM_TYPE = 1;
constexpr int SOCK_DGRAM_TYPE = 2;
constexpr int SOCK_RAW_TYPE = 3;
constexpr int SOCK_PACKET_TYPE = 10;
constexpr int SA_PORT_OFFSET = 2;     // both socket address forms
// In the IPv6 form the scope follows family (2), port (2), flow information (4) and address (16):
// 24 bytes. With its own 4 bytes that makes the 28 of SA_MAX, the larger of the two forms.
constexpr int SA6_SCOPE_OFFSET = 24;
constexpr int SA_MAX = 28;
// A '%' this far into an IPv6 text at most starts its scope.
constexpr size_t SCOPE_CUT_MAX = 79;

// What differs between the two address families, so that the code below needs few special cases.
// The address bytes are in network order, and IPv4 uses only the first four of each array.
struct family_desc {
  int family;
  int addr_len;
  int sockaddr_len;
  int addr_offset;
  uint8_t any[16];
  uint8_t loopback[16];
  bool scoped;
};

// Searched in this order: IPv6 first.
constexpr family_desc families[] = {
    {24, 16, 28, 8, {}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true},
    {2, 4, 16, 4, {}, {127, 0, 0, 1}, false},
};

// One kind of record that can be made. A wild flag lets a 0 on either side, hint or row, match
// whatever the other side has.
struct explore_row {
  int family;
  int socktype;
  int protocol;
  bool wild_family;
  bool wild_socktype;
  bool wild_protocol;
};

// A hint's socket type of 0 reaches the datagram and stream rows only: a raw
// record is made only when asked for.
constexpr explore_row explore[] = {
    {24, SOCK_DGRAM_TYPE, 17, true, true, true}, {24, SOCK_STREAM_TYPE, 6, true, true, true},
    {24, SOCK_RAW_TYPE, 0, true, false, true},   {2, SOCK_DGRAM_TYPE, 17, true, true, true},
    {2, SOCK_STREAM_TYPE, 6, true, true, true},  {2, SOCK_RAW_TYPE, 0, true, false, true},
};

// gai_strerror uses the EAI code as the index, so the order here must follow the values of the
// codes.
const char* const gai_texts[] = {
    "Success",
    "Address family for hostname not supported",
    "Temporary failure in name resolution",
    "Invalid value for ai_flags",
    "Non-recoverable failure in name resolution",
    "ai_family not supported",
    "Memory allocation failure",
    "No address associated with hostname",
    "hostname nor servname provided, or not known",
    "servname not supported for ai_socktype",
    "ai_socktype not supported",
    "System error returned in errno",
    "Invalid value for hints",
    "Resolved protocol is unknown",
    "Unknown error",
};

// The records made so far, in order.
struct ai_list {
  addrinfo* head = nullptr;
  // Points at the link the next record goes into: head at first, then the ai_next of the last
  // record. Since it can point into the list itself, pass an ai_list by reference and do not copy
  // it.
  addrinfo** tail = &head;
  // Takes a single record whose ai_next is null, as ai_alloc makes it. The list owns the record
  // from here on.
  void append(addrinfo* ai) {
    *tail = ai;
    tail = &ai->ai_next;
  }
};

const family_desc* ai_find_family(int family) {
  if (family == 0) return nullptr;
  for (const family_desc& d : families)
    if (d.family == family) return &d;
  return nullptr;
}

// With wild set, a hint of 0 fits a row's 17 and a hint of 1 fits a raw row's protocol 0. Without
// it the two must be equal, which is what keeps a socket type of 0 away from the raw rows.
bool wild_match(int hint, int row, bool wild) { return hint == row || (wild && (hint == 0 || row == 0)); }

bool row_matches(const addrinfo& ask, const explore_row& r) {
  return wild_match(ask.ai_family, r.family, r.wild_family) &&
         wild_match(ask.ai_socktype, r.socktype, r.wild_socktype) &&
         wild_match(ask.ai_protocol, r.protocol, r.wild_protocol);
}

// The hints as one row sees them.
addrinfo row_work(const addrinfo& ask, const explore_row& r) {
  // What the caller left at 0 is filled in from the row, and what was given stays. Empty hints on
  // the first row become family 24, type 2, protocol 17; a raw request for protocol 1 keeps the 1.
  addrinfo w = ask;
  w.ai_family = r.family;
  if (w.ai_socktype == 0 && r.socktype != 0) w.ai_socktype = r.socktype;
  if (w.ai_protocol == 0 && r.protocol != 0) w.ai_protocol = r.protocol;
  return w;
}

int ai_digit_value(char c) { return c >= '0' && c <= '9' ? c - '0' : 0; }

uint8_t* sockaddr_bytes(addrinfo* ai) { return reinterpret_cast<uint8_t*>(ai->ai_addr); }

// The service's port into the record (or only checked): 0, or the code.
int ai_get_port(addrinfo* ai, const char* service, bool check_only) {
  if (!service) return 0;
  if (ai->ai_family != 2 && ai->ai_family != 24) return 0;
  // Raw and packet sockets have no ports, so naming any service for them is an error. This comes
  // before the range test, which would otherwise give the packet type, 10, the code for a bad
  // socket type.
  if (ai->ai_socktype == SOCK_RAW_TYPE || ai->ai_socktype == SOCK_PACKET_TYPE) return EAI_SERVICE;
  if (ai->ai_socktype < 0 || ai->ai_socktype > SOCK_RAW_TYPE) return EAI_SOCKTYPE;
  uint16_t port = 0;
  if (netdb_is_port_number(service)) {
    // The record holds the port in network order. The number has to be swapped for that, while
    // s_port further down already comes in that order.
    port = net16(netdb_port_value(service));
  } else {
    // A socket type of 0 leaves the protocol null, which lets getservbyname accept the service
    // under any protocol.
    const char* proto = ai->ai_socktype == SOCK_STREAM_TYPE  ? "tcp"
                        : ai->ai_socktype == SOCK_DGRAM_TYPE ? "udp"
                                                             : nullptr;
    bsddbug_indent_inc();
    const servent* se = getservbyname(service, proto);
    bsddbug_indent_dec();
    if (!se) return EAI_SERVICE;
    port = uint16_t(se->s_port);
  }
  // With check_only set, ai_addr is not touched; ai_check_port depends on that, as its probe has
  // no socket address behind it.
  if (!check_only) put_mem16(sockaddr_bytes(ai) + SA_PORT_OFFSET, port);
  return 0;
}

int ai_check_port(const addrinfo& w, const char* service) {
  addrinfo probe = w;
  return ai_get_port(&probe, service, true);
}

// One record with its socket address behind it: the hints' flags, type and
// protocol, the family's lengths and the address; port 0.
addrinfo* ai_alloc(const addrinfo& w, const family_desc& d, const uint8_t* addr) {
  // The zeroed block leaves port, flow information, scope, ai_next and ai_canonname empty. Every
  // record gets room for the larger address form, whatever its family.
  auto* ai = static_cast<addrinfo*>(KIWA_CALLOC(1, sizeof(addrinfo) + SA_MAX));
  if (!ai) return nullptr;
  ai->ai_flags = w.ai_flags;
  ai->ai_family = d.family;
  ai->ai_socktype = w.ai_socktype;
  ai->ai_protocol = w.ai_protocol;
  ai->ai_addrlen = d.sockaddr_len;
  // The socket address sits in the same block right behind the record, so one free releases both
  // and ai_addr must not be freed by itself.
  ai->ai_addr = reinterpret_cast<sockaddr*>(ai + 1);
  put_mem16(sockaddr_bytes(ai), uint16_t(d.family));
  std::memcpy(sockaddr_bytes(ai) + d.addr_offset, addr, size_t(d.addr_len));
  return ai;
}

void ai_free_chain(addrinfo* ai) {
  while (ai) {
    // The link is read before its record is freed. The canonical name is a separate block and goes
    // first; a null chain does nothing.
    addrinfo* next = ai->ai_next;
    if (ai->ai_canonname) KIWA_FREE(ai->ai_canonname);
    KIWA_FREE(ai);
    ai = next;
  }
}

// A record for the address, named by its reverse lookup (the cache is passed
// by, so the name is the one DNS holds now); without a name it is the bare
// address. 0 with the record, or the code.
int ai_canon_numeric(const uint8_t* addr, const family_desc& d, const char* service,
                     const addrinfo& w, addrinfo** out) {
  bsddbug_indent_inc();
  // The flag is global, so it is set for this one lookup and cleared right after, or later lookups
  // would pass the cache by as well.
  hostaddr_skip_cache = 1;
  const hostent* h = gethostbyaddr(addr, d.addr_len, d.family);
  hostaddr_skip_cache = 0;
  bsddbug_indent_dec();
  // The length has to agree because ai_alloc copies d.addr_len bytes from the address found here.
  const bool named = h && h->h_name && h->h_addr_list && h->h_addr_list[0] && h->h_length == d.addr_len;
  addrinfo* ai = ai_alloc(w, d, named ? reinterpret_cast<const uint8_t*>(h->h_addr_list[0]) : addr);
  if (!ai) return EAI_MEMORY;
  int rc = ai_get_port(ai, service, false);
  if (rc == 0 && named && (w.ai_flags & AI_CANONNAME)) {
    ai->ai_canonname = KIWA_STRDUP(h->h_name);
    if (!ai->ai_canonname) rc = EAI_MEMORY;
  }
  // The record is in no list yet, so it must be freed here when the port or the name fails.
  if (rc != 0) {
    ai_free_chain(ai);
    return rc;
  }
  *out = ai;
  return 0;
}

// Addresses that have no name worth asking for: multicast, class E, this
// network and the loopback; IPv6 unspecified, loopback, mapped, link and
// site locals, multicast.
bool name_sought(const family_desc& d, const uint8_t* a) {
  if (d.family == 2) return a[0] < 224 && a[0] != 0 && a[0] != 127;
  // The first byte alone decides: 0x00 takes in unspecified, loopback and mapped addresses, 0xFE
  // the link and site locals, 0xFF multicast.
  return a[0] != 0x00 && a[0] != 0xFE && a[0] != 0xFF;
}

// The address record (or a named one) of a numeric host text; a text that is
// not an address of the family adds nothing.
int ai_numeric_host(const addrinfo& w, const family_desc& d, const char* text, const char* service,
                    ai_list& out) {
  // A service this row cannot offer only skips the row, since another may have it: a service known
  // for udp alone still gives a datagram record.
  if (ai_check_port(w, service) != 0) return 0;
  uint8_t addr[16];
  if (text_to_addr(d.family, text, addr) != 1) return 0;
  if ((w.ai_flags & AI_CANONNAME) && name_sought(d, addr)) {
    addrinfo* ai = nullptr;
    if (ai_canon_numeric(addr, d, service, w, &ai) == 0) out.append(ai);
    return 0;
  }
  addrinfo* ai = ai_alloc(w, d, addr);
  if (!ai) return EAI_MEMORY;
  // Appended before the port is filled in, so that if this fails the record is freed with the rest
  // of the list.
  out.append(ai);
  return ai_get_port(ai, service, false);
}

// An IPv6 text's '%' suffix names the interface by its index: one digit, 1
// to 9 (there is one interface). The text before it goes to cut; no '%'
// leaves cut empty and the scope 0.
int cut_scope(const char* host, char (&cut)[SCOPE_CUT_MAX + 1], uint32_t* scope) {
  cut[0] = '\0';
  *scope = 0;
  // At most 80 bytes are searched, so a '%' is found at index 79 at the latest; the text before it
  // then fills cut exactly, with the terminator in its last byte.
  const size_t look = strnlen(host, SCOPE_CUT_MAX + 1);
  const char* pct = static_cast<const char*>(std::memchr(host, '%', look));
  if (!pct) return 0;
  const size_t n = size_t(pct - host);
  // `fe80::1%2` gives `fe80::1` and scope 2, while `%0`, `%10` and a bare `%` are refused. The
  // tests run left to right, so the byte after the digit is read only when there is a digit.
  if (pct[1] < '1' || pct[1] > '9' || pct[2] != '\0') return EAI_NONAME;
  std::memcpy(cut, host, n);
  cut[n] = '\0';
  *scope = uint32_t(ai_digit_value(pct[1]));
  return 0;
}

bool scope_applies(const uint8_t* a) {
  // The mask keeps the top two bits of the second byte, so fe80 to febf all count as link-local.
  // For multicast the low four bits hold the scope, and 2 means the link.
  const bool link_local = a[0] == 0xFE && (a[1] & 0xC0) == 0x80;
  const bool link_multicast = a[0] == 0xFF && (a[1] & 0x0F) == 2;
  return link_local || link_multicast;
}

void set_scopes(addrinfo* ai, uint32_t scope) {
  for (; ai; ai = ai->ai_next) {
    uint8_t* sa = sockaddr_bytes(ai);
    if (ai->ai_family == 24 && scope_applies(sa + 8)) put_mem32(sa + SA6_SCOPE_OFFSET, scope);
  }
}

// A host NULL: the loopback address, or the "any" address to bind to, for
// every family that has sockets.
int null_host_row(const addrinfo& w, const family_desc& d, const char* service, ai_list& out) {
  // A family without sockets is left out quietly. If no family passes, lookup returns EAI_NONAME,
  // as there is no host to look up by name.
  if (!gai_bsd.probe_socket || !gai_bsd.probe_socket(d.family)) return 0;
  if (ai_check_port(w, service) != 0) return 0;
  addrinfo* ai = ai_alloc(w, d, (w.ai_flags & AI_PASSIVE) ? d.any : d.loopback);
  if (!ai) return EAI_MEMORY;
  out.append(ai);
  return ai_get_port(ai, service, false);
}

int numeric_row(const addrinfo& w, const family_desc& d, const char* host, const char* service,
                ai_list& out) {
  if (ai_check_port(w, service) != 0) return 0;
  char cut[SCOPE_CUT_MAX + 1];
  uint32_t scope = 0;
  if (d.scoped) {
    if (int rc = cut_scope(host, cut, &scope)) return rc;
  }
  // Remembers the link this row's first record will go into, so the scope reaches this row's
  // records and not those of earlier rows. If the row adds nothing the link is null and set_scopes
  // does nothing.
  addrinfo** first = out.tail;
  // The scope is never 0 when a '%' was accepted, so a scope of 0 means the whole host text is to
  // be used.
  const int rc = ai_numeric_host(w, d, scope ? cut : host, service, out);
  if (scope) set_scopes(*first, scope);
  return rc;
}

int numeric_pass(const addrinfo& ask, const char* host, const char* service, ai_list& out) {
  for (const explore_row& r : explore) {
    if (!row_matches(ask, r)) continue;
    const addrinfo w = row_work(ask, r);
    // Not null, because the explore rows use only families that are in the families table.
    const family_desc& d = *ai_find_family(r.family);
    const int rc = host ? numeric_row(w, d, host, service, out) : null_host_row(w, d, service, out);
    if (rc != 0) return rc;
  }
  return 0;
}

bool ip4_mapped(const uint8_t* a) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a, prefix, sizeof prefix) == 0;
}

int lookup_code(int herr) {
  if (herr == HOST_NOT_FOUND || herr == NO_DATA) return EAI_NODATA;
  if (herr == TRY_AGAIN) return EAI_AGAIN;
  return EAI_FAIL;
}

// One row of the name pass: every address of the family the host lookup
// gives becomes a record.
int name_row(const addrinfo& w, const family_desc& d, const char* host, const char* service,
             ai_list& out) {
  if (ai_check_port(w, service) != 0) return 0;
  const hostent* h = gethostbyname2(host, d.family);
  if (!h) return lookup_code(h_errno);
  if (!h->h_name || !*h->h_name || !h->h_addr_list || !h->h_addr_list[0]) return EAI_FAIL;
  // An answer of another family or length is passed over, since the copies below take d.addr_len
  // bytes from each address.
  if (h->h_addrtype != d.family || h->h_length != d.addr_len) return 0;
  // Taken out first: the reverse lookups for the names refill the very
  // record these addresses are in.
  uint8_t addrs[HOST_ADDR_SLOTS][16];
  int n = 0;
  for (char* const* p = h->h_addr_list; *p && n < HOST_ADDR_SLOTS; ++p) {
    const auto* a = reinterpret_cast<const uint8_t*>(*p);
    if (d.family == 24 && ip4_mapped(a)) continue;   // an IPv4 address
    std::memcpy(addrs[n++], a, size_t(d.addr_len));
  }
  for (int i = 0; i < n; ++i) {
    if (w.ai_flags & AI_CANONNAME) {
      addrinfo* ai = nullptr;
      if (ai_canon_numeric(addrs[i], d, service, w, &ai) == 0) out.append(ai);
      continue;
    }
    addrinfo* ai = ai_alloc(w, d, addrs[i]);
    if (!ai) return EAI_MEMORY;
    out.append(ai);
    if (int rc = ai_get_port(ai, service, false)) return rc;
  }
  return 0;
}

int name_pass(const addrinfo& ask, const char* host, const char* service, ai_list& out) {
  // Keeps the last error of a row, which counts only if no row made a record: a host with IPv4
  // addresses alone succeeds although its IPv6 lookups failed.
  int remembered = 0;
  for (const family_desc& d : families) {
    if (ask.ai_family != 0 && ask.ai_family != d.family) continue;
    for (const explore_row& r : explore) {
      if (r.family != d.family || !row_matches(ask, r)) continue;
      const int rc = name_row(row_work(ask, r), d, host, service, out);
      // Checked after each row so that an abort stops the remaining lookups. Records already made
      // do not count then; getaddrinfo frees them.
      if (resolve_abort) return EAI_MAX;
      if (rc != 0) remembered = rc;
    }
  }
  if (out.head) return 0;
  return remembered ? remembered : EAI_FAIL;
}

int check_hints(const addrinfo& h) {
  if (h.ai_addrlen != 0 || h.ai_canonname || h.ai_addr || h.ai_next) return EAI_BADHINTS;
  if (h.ai_flags & ~AI_KNOWN_FLAGS) return EAI_BADFLAGS;
  if (h.ai_family != 0 && !ai_find_family(h.ai_family)) return EAI_FAMILY;
  if (h.ai_socktype == 0 || h.ai_protocol == 0) return 0;
  // Looks for a type and protocol that contradict each other: a stream type with protocol 17 meets
  // the row with 6 and is refused. Raw rows have protocol 0 and are skipped, so a raw type goes
  // with any protocol.
  for (const explore_row& r : explore) {
    if (!wild_match(h.ai_family, r.family, r.wild_family) || r.socktype == 0 || r.protocol == 0) continue;
    if (r.socktype == h.ai_socktype && r.protocol != h.ai_protocol) return EAI_BADHINTS;
  }
  return 0;
}

int lookup(const char* host, const char* service, const addrinfo* hints, ai_list& out) {
  if (!host && !service) return EAI_NONAME;
  addrinfo ask{};
  if (hints) {
    if (int rc = check_hints(*hints)) return rc;
    ask.ai_flags = hints->ai_flags;
    ask.ai_family = hints->ai_family;
    ask.ai_socktype = hints->ai_socktype;
    ask.ai_protocol = hints->ai_protocol;
  }
  addrinfo pre = ask;
  // ai_get_port ignores the service for a family of 0, so one with ports stands in for this check.
  // An unusable service is reported here with its code; in the rows it would only make them skip.
  if (pre.ai_family == 0) pre.ai_family = 24;
  if (int rc = ai_check_port(pre, service)) return rc;
  if (int rc = numeric_pass(ask, host, service, out)) return rc;
  if (out.head) return 0;
  if (!host || (ask.ai_flags & AI_NUMERICHOST)) return EAI_NONAME;
  return name_pass(ask, host, service, out);
}

const char* trace_text(const char* s) { return s ? s : "(null)"; }

// The interface's name, "" without one (a link class with no name).
void iface_name(char (&name)[IF_NAMESIZE]) {
  std::memset(name, 0, sizeof name);
  if (gai_bsd.iface_name) gai_bsd.iface_name(name);
  // The buffer is cleared first and ended by force, so the name is a proper string whatever the
  // hook leaves. A name that does not end in a digit counts as no name, as the index is made from
  // that digit.
  name[IF_NAMESIZE - 1] = '\0';
  const size_t n = std::strlen(name);
  if (n == 0 || name[n - 1] < '0' || name[n - 1] > '9') name[0] = '\0';
}

unsigned iface_index(const char (&name)[IF_NAMESIZE]) {
  // Indexes start at 1, with 0 kept for no interface: a name ending in 0 has index 1. Only the
  // last digit counts.
  return name[0] ? unsigned(ai_digit_value(name[std::strlen(name) - 1]) + 1) : 0;
}

}  // namespace

int getaddrinfo(const char* host, const char* service, const addrinfo* hints, addrinfo** res) {
  bsddbug_printf("\ngetaddrinfo: `%s', `%s'", trace_text(host), trace_text(service));
  // Caught before any lookup, since there is nowhere to put a result. On success the chain belongs
  // to the caller, who gives it back through freeaddrinfo.
  if (!res) {
    set_stack_errno(E_FAULT);
    bsddbug_printf(": %s", gai_strerror(EAI_SYSTEM));
    return EAI_SYSTEM;
  }
  ai_list out;
  const int rc = lookup(host, service, hints, out);
  if (rc != 0) {
    ai_free_chain(out.head);
    *res = nullptr;
    bsddbug_printf(": %s", gai_strerror(rc));
    return rc;
  }
  *res = out.head;
  return 0;
}

void freeaddrinfo(addrinfo* ai) {
  if (!ai) return;
  bsddbug_printf("\nfreeaddrinfo: %08lX", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(ai)));
  ai_free_chain(ai);
}

const char* gai_strerror(int code) {
  // Codes outside the table, negative ones included, share the text of EAI_MAX, so the index stays
  // in range.
  if (code < 0 || code > EAI_MAX) code = EAI_MAX;
  return gai_texts[code];
}

unsigned if_nametoindex(const char* name) {
  char own[IF_NAMESIZE];
  iface_name(own);
  // The compare ignores case. A null or different name, or an interface without a name, gives 0,
  // which is no valid index.
  if (!name || !own[0] || strcasecmp(name, own) != 0) return 0;
  return iface_index(own);
}

char* if_indextoname(unsigned index, char* buf) {
  char own[IF_NAMESIZE];
  iface_name(own);
  // The test for an empty name comes before the index, or index 0 would match a nameless
  // interface. buf must have room for IF_NAMESIZE bytes, because the whole array is copied.
  if (!buf || !own[0] || index != iface_index(own)) {
    set_stack_errno(E_NXIO);
    return nullptr;
  }
  std::memcpy(buf, own, sizeof own);
  return buf;
}

// Sets both hooks back to null, the state they have at program start.
void getaddrinfo_reset() { gai_bsd = {}; }

}  // namespace kiwa
