#include "resolver/udp_dom.h"

#include <cstdio>
#include <cstring>

#include <tcp.h>

#include "core/bounded.h"
#include "core/hostid.h"
#include "core/misc.h"
#include "core/netaddr.h"
#include "core/pcbreak.h"
#include "core/pcconfig.h"
#include "core/strings.h"
#include "resolver/gethost.h"
#include "resolver/idna.h"
#include "sys/kiwa_errno.h"
#include "transport/pctcp.h"
#include "transport/ports.h"
#include "transport/sock_io.h"

namespace kiwa {

int domain_timeout;
int domain_recurse = 1;
int domain_idna = 1;
int domain_do_ipv6 = 1;
uint16_t domain_windns;
int dynamic_host;

int resolve_error;
char resolve_cname[RESOLVE_CNAME_MAX + 1];
uint32_t resolve_ttl;
uint32_t resolve_ip4_list[RESOLVE_LIST_SLOTS];
uint8_t resolve_ip6_list[RESOLVE_LIST_SLOTS][16];
int resolve_abort;
int resolve_timed_out;
int (*resolve_wait_hook)();

const char* resolve_suffix;
ms_timeout resolve_deadline;
uint16_t resolve_saved_break_mode;
int resolve_called_by_gethost;
int gethost_called_by_resolve;

namespace {

constexpr size_t DNS_HDR_LEN = 12;
constexpr int NAME_MAX_LEN = 78;          // the longest name resolve accepts
constexpr int CONVERTED_NAME_MAX = 240;   // a name in ASCII-compatible form
constexpr int MAX_LABEL = 63;
constexpr int ID_SLOTS = 100;
constexpr int SCRATCH_NAME = 512;
constexpr uint16_t DNS_PORT = 53;
constexpr uint16_t FLAG_RESPONSE = 0x8000;
constexpr uint16_t FLAG_RECURSION_DESIRED = 0x0100;
constexpr unsigned FIRST_WAIT_S = 2;

const char* const fixed_texts[] = {
    "Success",                  // 0
    "Format error",             // 1
    "Error in response",        // 2
    "Name not found",           // 3
    "Not implemented",          // 4
    "Service refused",          // 5
};
const char* const local_texts[] = {
    "Service refused",            // 16
    "User terminated",            // 17
    "No nameserver defined",      // 18
    "Request timeout",            // 19
    "Illegal short response",     // 20
    "IDNA convertion failed",     // 21
    "Name too large",             // 22
    "Cannot resolve without IP",  // 23
    "IPv6 DNS disabled",          // 24
    "Other error",                // 25
};
char resolve_errbuf[40];

int fail(int code) {
  resolve_error = code;
  return 0;
}

// The name as resolve works on it: at most 78 characters, cut at the first
// CR and the first LF.
void copy_name(char* dst, const char* src) {
  str_copy_bounded(dst, src, NAME_MAX_LEN + 1);
  dst[std::strcspn(dst, "\r\n")] = '\0';
}

char ascii_lower(uint8_t c) { return char(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

// Names compare without regard to letter case (RFC 1035, 2.3.3); length
// bytes never fall in the letter range, so the structure must match exactly.
bool same_question(const uint8_t* a, const uint8_t* b, int len) {
  for (int i = 0; i < len; ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// One exchange asks from a port of its own, chosen at random among those no
// open socket and no binding holds, so a forged answer must guess it too.
uint16_t exchange_port() {
  for (int tries = 0; tries < 64; ++tries) {
    auto port = uint16_t(random_range(1025, 65535));
    if (lport_bitmap && (lport_bitmap[port >> 3] & (1u << (port & 7)))) continue;
    bool held = false;
    for (const _udp_Socket* u = udp_socket_list; u && !held; u = static_cast<const _udp_Socket*>(u->next))
      held = u->own_port == port;
    for (const _tcp_Socket* t = tcp_socket_list; t && !held; t = static_cast<const _tcp_Socket*>(t->next))
      held = t->own_port == port;
    if (!held) return port;
  }
  return find_free_localport(0, 1);
}

struct dns_exchange {
  _udp_Socket sock;
  uint16_t ids[ID_SLOTS];
  int id_count;
  char name[DNS_EXCHANGE_NAME_MAX + 1];
  unsigned wait_s;
  ms_timeout deadline;     // the end of the lookup this exchange serves
  dns_reply_taker take;
};

bool id_was_sent(const dns_exchange& x, uint16_t id) {
  for (int i = 0; i < x.id_count; ++i)
    if (x.ids[i] == id) return true;
  return false;
}

void remember_id(dns_exchange& x, uint16_t id) {
  if (x.id_count < ID_SLOTS)
    x.ids[x.id_count++] = id;
  else
    con_putsnl("udp_dom(): ID cache full");
}

enum wait_outcome { WAIT_RESEND, WAIT_DONE };

// Waits for the answer to the query just sent. WAIT_DONE leaves the
// exchange's result in *result.
wait_outcome await_reply(dns_exchange& x, const uint8_t* query, int qlen, uint16_t qtype,
                         int* no_reply, void* out, int* result) {
  sock_header* s = &x.sock;
  *no_reply = 1;
  sock_set_timer(s, int(x.wait_s));
  for (;;) {
    if (!tcp_tick(s)) {
      *result = fail(RESOLVE_CLOSED);
      return WAIT_DONE;
    }
    if (sock_timer_expired(s) || timer_expired(x.deadline)) {
      x.wait_s *= 2;
      return WAIT_RESEND;
    }
    if (ctrl_break_count || (resolve_wait_hook && !resolve_wait_hook())) {
      resolve_abort = 1;
      *result = fail(RESOLVE_USER_BREAK);
      return WAIT_DONE;
    }
    if (s->yield_fn)
      s->yield_fn();
    else
      idle_yield();
    if (!sock_bytes_ready(s)) continue;

    *no_reply = 0;
    uint8_t reply[DNS_REPLY_SIZE] = {};
    int len = sock_fastread(s, reply, sizeof reply);
    // The rest of a datagram longer than the buffer is no answer of its own.
    udp_read(&x.sock, nullptr, -1);
    int taken = DNS_REPLY_FOREIGN;
    if (len >= int(DNS_HDR_LEN) && id_was_sent(x, get_be16(reply)))
      taken = x.take(reply, len, query, qlen, qtype, out);
    if (taken != DNS_REPLY_FOREIGN) {
      *result = taken;
      return WAIT_DONE;
    }
    // Not the answer: the wait starts over for the full period.
    *no_reply = 1;
    sock_set_timer(s, int(x.wait_s));
  }
}

// The send condition of an exchange: once the deadline of its lookup has
// passed, nothing more is sent.
bool may_send(const dns_exchange& x) {
  unsigned limit = unsigned(domain_timeout > 0 ? domain_timeout : 4 * cfg_sockdelay);
  return x.wait_s < limit - 1 && !resolve_abort && !timer_expired(x.deadline);
}

int exchange(dns_exchange& x, uint8_t* query, uint32_t server, int* no_reply, uint16_t qtype,
             void* out) {
  int qlen = dns_put_question(query, DNS_QUERY_SIZE, x.name, qtype);
  if (qlen < 0) {
    if (-qlen == RESOLVE_NAME_TOO_LARGE) resolve_timed_out = 1;
    return fail(-qlen);
  }
  const int total = int(DNS_HDR_LEN) + qlen;
  const uint16_t port = exchange_port();
  bool opened = false;
  x.wait_s = FIRST_WAIT_S;
  while (may_send(x)) {
    auto id = uint16_t(random_range(1, 65535));
    put_be16(query, id);
    remember_id(x, id);
    opened = true;
    int result = 0;
    if (!udp_open(&x.sock, port, server, DNS_PORT, nullptr)) {
      resolve_timed_out = 1;
      if (debug_level != 0) {
        con_puts("Domain: ");
        con_putsnl(x.sock.err_text);
      }
      result = fail(RESOLVE_STACK_ERROR);
    } else if (sock_write(&x.sock, query, total) != total) {
      resolve_timed_out = 1;
      result = fail(RESOLVE_STACK_ERROR);
    } else if (await_reply(x, query + DNS_HDR_LEN, qlen, qtype, no_reply, out, &result) ==
               WAIT_RESEND) {
      continue;
    }
    sock_close(&x.sock);
    return result;
  }
  if (opened) sock_close(&x.sock);
  if (!*no_reply) return 0;
  resolve_timed_out = 1;
  return fail(RESOLVE_TIMEOUT);
}

// The suffix rounds and the servers in turn; true when a server answered
// with an address.
bool resolve_name(const char* name, bool suffix_search, bool want_a, void* out) {
  if (domain_timeout <= 0) domain_timeout = 4 * cfg_sockdelay;
  resolve_deadline = timer_set(uint32_t(domain_timeout) * 1000u);
  int no_reply[MAX_NAMESERVERS] = {};
  uint8_t query[DNS_QUERY_SIZE];
  dns_query_init(query, !want_a);
  resolve_saved_break_mode = ctrl_break_count_only;
  ctrl_break_count_only = 1;
  ctrl_break_count = 0;
  resolve_timed_out = 0;
  resolve_abort = 0;

  bool has_dot = std::strchr(name, '.') != nullptr;
  bool answered = false;
  for (int n = 0;; ++n) {
    resolve_suffix = nullptr;
    if (suffix_search && !has_dot && (domain_recurse || n != 0)) {
      resolve_suffix = dns_nth_suffix(domain_name, n);
      // An empty suffix adds nothing to the name: the last round asks it as it is.
      if (resolve_suffix && !*resolve_suffix) resolve_suffix = nullptr;
    }
    bool last_round = resolve_suffix == nullptr;
    for (int i = 0; i < nameserver_count && i < MAX_NAMESERVERS && !answered; ++i) {
      if (no_reply[i]) continue;
      answered = udp_dom(query, name, !last_round, nameserver_list[i], &no_reply[i], want_a, out);
      if (resolve_abort) break;
    }
    if (last_round || answered || resolve_abort) break;
  }
  resolve_suffix = nullptr;
  ctrl_break_count_only = resolve_saved_break_mode;
  ctrl_break_count = 0;
  return answered;
}

bool ready_to_ask() {
  if (nameserver_count == 0) {
    con_putsnl("No nameserver defined");
    return fail(RESOLVE_NO_SERVER);
  }
  if (my_ip_addr == 0) {
    con_putsnl("Cannot resolve without IP");
    return fail(RESOLVE_NO_IP);
  }
  return true;
}

}  // namespace

const char* resolve_strerror(int code) {
  if (code >= 0 && code <= 5) return fixed_texts[code];
  if (code >= 16 && code <= 25) return local_texts[code - 16];
  if (code == RESOLVE_STACK_ERROR) return stack_strerror(stack_errno);
  snprintf(resolve_errbuf, sizeof resolve_errbuf, "Unknown error %d", code);
  return resolve_errbuf;
}

void dns_header_init(uint8_t* query) {
  std::memset(query, 0, DNS_HDR_LEN);
  put_be16(query + 2, FLAG_RECURSION_DESIRED);
  put_be16(query + 4, 1);
}

void dns_query_init(uint8_t* query, int ip6) {
  dns_header_init(query);
  if (ip6) {
    std::memset(resolve_ip6_list, 0, sizeof resolve_ip6_list);
  } else {
    for (uint32_t& slot : resolve_ip4_list) slot = 0xFFFFFFFF;
  }
}

const char* dns_nth_suffix(const char* suffix, int n) {
  if (!suffix) return nullptr;
  for (int i = 0; i < n; ++i) {
    suffix = std::strchr(suffix, '.');
    if (!suffix) return nullptr;
    ++suffix;
  }
  return suffix;
}

int dns_unpack_name(const uint8_t* msg, const uint8_t* pos, int limit, char* out, int out_size) {
  if (limit <= 0 || out_size <= 0 || pos < msg) return -1;
  // The message as far as the name may reach: every byte read lies inside.
  const size_t start = size_t(pos - msg);
  bounded_reader m(msg, start + size_t(limit));
  size_t at = start;
  // Each pointer must lead to a name that starts before the one it ends:
  // a reply that points forward or at itself would never end.
  size_t segment = start;
  int used = -1;
  int o = 0;
  for (;;) {
    if (!m.has(at, 1)) return -1;
    uint8_t b = m.u8(at);
    if ((b & 0xC0) == 0xC0) {
      if (!m.has(at, 2)) return -1;
      if (used < 0) used = int(at + 2 - start);
      size_t target = size_t(b & 0x3F) << 8 | m.u8(at + 1);
      if (target >= segment) return -1;
      at = segment = target;
      continue;
    }
    unsigned len = b & 0x3F;
    if (len == 0) break;
    if (!m.has(at + 1, len)) return -1;
    for (unsigned i = 1; i <= len; ++i) {
      if (o >= out_size - 1) return -1;
      out[o++] = char(m.u8(at + i));
    }
    out[o++] = '.';
    at += 1 + len;
  }
  out[o > 0 ? o - 1 : 0] = '\0';
  return used >= 0 ? used : int(at + 1 - start);
}

int dns_put_question(uint8_t* query, size_t size, const char* name, uint16_t qtype) {
  uint8_t* q = query + DNS_HDR_LEN;
  const uint8_t* limit = query + size;
  const char* label = name;
  for (;;) {
    const char* dot = std::strchr(label, '.');
    size_t len = dot ? size_t(dot - label) : std::strlen(label);
    if (len == 0 && !(dot == nullptr && label != name)) {
      // "a..b", ".a" and "" have a label of no characters, which the wire
      // form cannot carry: it would end the name early.
      return -RESOLVE_OTHER;
    }
    if (len > size_t(MAX_LABEL)) return -RESOLVE_NAME_TOO_LARGE;
    if (len == 0) break;   // the end after a trailing dot
    if (size_t(limit - q) < len + 1 + 5) return -RESOLVE_NAME_TOO_LARGE;
    *q++ = uint8_t(len);
    std::memcpy(q, label, len);
    q += len;
    if (!dot) break;
    label = dot + 1;
  }
  *q++ = 0;
  put_be16(q, qtype);
  put_be16(q + 2, DNS_CLASS_IN);
  q += 4;
  return int(q - (query + DNS_HDR_LEN));
}

int dns_reply_repeats(const uint8_t* reply, int len, const uint8_t* question, int question_len) {
  bounded_reader r(reply, len > 0 ? size_t(len) : 0);
  if (question_len < 0 || !r.has(DNS_HDR_LEN + size_t(question_len))) return 0;
  // Only the answer to the question asked counts: a reply to some other
  // question, or one that does not repeat it, is ignored.
  return r.be16(4) == 1 && same_question(reply + DNS_HDR_LEN, question, question_len);
}

namespace {

int take_answer(const uint8_t* reply, int len, const uint8_t* question, int question_len,
                uint16_t qtype, void* out) {
  if (!dns_reply_repeats(reply, len, question, question_len)) return DNS_REPLY_FOREIGN;
  bounded_reader r(reply, size_t(len));

  uint16_t flags = r.be16(2);
  uint16_t ancount = r.be16(6);
  if (flags & 0x0F) return fail(flags & 0x0F);
  if (ancount == 0 || !(flags & FLAG_RESPONSE)) return fail(RESOLVE_NAME_NOT_FOUND);

  const unsigned rdata_len = qtype == DNS_TYPE_A ? 4 : 16;
  size_t p = DNS_HDR_LEN + size_t(question_len);
  int matches = 0;
  resolve_cname[0] = '\0';
  char name[SCRATCH_NAME];
  for (unsigned i = 0; i < ancount && p < r.size(); ++i) {
    int n = dns_unpack_name(reply, reply + p, int(r.size() - p), name, sizeof name);
    if (n < 0) break;
    p += size_t(n);
    // A record counts only when its fixed part and its data arrived whole.
    if (!r.has(p, 10)) break;
    uint16_t type = r.be16(p);
    uint16_t cls = r.be16(p + 2);
    uint32_t ttl = r.be32(p + 4);
    uint16_t rdlen = r.be16(p + 8);
    size_t rd = p + 10;
    if (!r.has(rd, rdlen)) break;
    p = rd + rdlen;
    if (cls != DNS_CLASS_IN) continue;
    if (type == qtype && rdlen == rdata_len) {
      const uint8_t* data = reply + rd;
      if (matches == 0) {
        if (qtype == DNS_TYPE_A) {
          uint32_t host = get_be32(data);
          std::memcpy(out, &host, sizeof host);
        } else {
          std::memcpy(out, data, 16);
        }
        resolve_ttl = ttl;
        resolve_error = RESOLVE_OK;
      } else if (matches < RESOLVE_LIST_SLOTS) {
        if (qtype == DNS_TYPE_A)
          std::memcpy(&resolve_ip4_list[matches - 1], data, 4);
        else
          std::memcpy(resolve_ip6_list[matches - 1], data, 16);
      }
      ++matches;
    } else if (type == DNS_TYPE_CNAME && !resolve_cname[0]) {
      if (dns_unpack_name(reply, reply + rd, int(r.size() - rd), name, sizeof name) >= 0)
        str_copy_bounded(resolve_cname, name, sizeof resolve_cname);
    }
  }
  if (matches == 0) return fail(RESOLVE_NAME_NOT_FOUND);
  return 1;
}

}  // namespace

int dns_take_reply(const uint8_t* reply, int len, const uint8_t* question, int question_len,
                   uint16_t qtype, void* out) {
  int taken = take_answer(reply, len, question, question_len, qtype, out);
  // Whatever the answer gave, its canonical name is shown in the code page.
  if (taken != DNS_REPLY_FOREIGN && domain_idna && resolve_cname[0]) {
    size_t size = sizeof resolve_cname;
    IDNA_convert_from_ACE(resolve_cname, &size);
  }
  return taken;
}

int udp_dom(uint8_t* query, const char* name, int use_suffix, uint32_t server, int* no_reply,
            int want_a, void* out) {
  uint16_t qtype = want_a ? DNS_TYPE_A : DNS_TYPE_AAAA;
  *no_reply = 1;
  if (server == 0) {
    resolve_abort = 1;
    con_putsnl("No nameserver defined");
    return fail(RESOLVE_NO_SERVER);
  }
  while (*name >= 1 && *name <= 32) ++name;
  if (!*name) return fail(RESOLVE_OTHER);

  char asked[DNS_EXCHANGE_NAME_MAX + 1];
  str_copy_bounded(asked, name, CONVERTED_NAME_MAX + 1);
  size_t converted = CONVERTED_NAME_MAX;
  if (domain_idna && !IDNA_convert_to_ACE(asked, &converted)) return fail(RESOLVE_IDNA_FAILED);
  if (use_suffix && resolve_suffix) {
    std::strcat(asked, ".");
    std::strncat(asked, resolve_suffix, RESOLVE_CNAME_MAX);
  }
  return dns_exchange_run(query, asked, qtype, server, resolve_deadline, no_reply, dns_take_reply,
                          out);
}

int dns_exchange_run(uint8_t* query, const char* name, uint16_t qtype, uint32_t server,
                     ms_timeout deadline, int* no_reply, dns_reply_taker take, void* out) {
  dns_exchange x{};
  str_copy_bounded(x.name, name, sizeof x.name);
  x.deadline = deadline;
  x.take = take;
  *no_reply = 1;
  return exchange(x, query, server, no_reply, qtype, out);
}

uint32_t resolve(const char* name) {
  if (!name || !*name) return fail(RESOLVE_OTHER);
  if (std::strlen(name) > size_t(NAME_MAX_LEN)) return fail(RESOLVE_NAME_TOO_LARGE);
  char host[NAME_MAX_LEN + 1];
  copy_name(host, name);
  if (is_dotted_text(host)) {
    resolve_error = RESOLVE_OK;
    return dotted_to_ip4(host);
  }
  bool suffix_search = true;
  size_t n = std::strlen(host);
  if (n > 0 && host[n - 1] == '.') {
    host[n - 1] = '\0';
    suffix_search = false;
    // A second dot at the end leaves an empty label, which no query can carry.
    if (n > 1 && host[n - 2] == '.') return fail(RESOLVE_OTHER);
  }
  if (!resolve_called_by_gethost) {
    // The host table first: the cache, the hosts file and the host's own
    // name answer without a query (a name known not to exist is asked again).
    gethost_called_by_resolve = 1;
    const hostent* h = gethostbyname(host);
    gethost_called_by_resolve = 0;
    if (h) {
      resolve_error = RESOLVE_OK;
      return get_be32(h->h_addr_list[0]);
    }
  }
  if (!ready_to_ask()) return 0;
  uint32_t addr = 0;
  if (!resolve_name(host, suffix_search, true, &addr)) return 0;
  return addr;
}

int resolve_ip6(const char* name, uint8_t out[16]) {
  if (!domain_do_ipv6) {
    if (debug_level > 0) (*print_hook)("%s\n", resolve_strerror(RESOLVE_IP6_DISABLED));
    return fail(RESOLVE_IP6_DISABLED);
  }
  if (!name || !*name) return fail(RESOLVE_OTHER);
  if (std::strlen(name) > size_t(NAME_MAX_LEN)) {
    if (debug_level > 0) (*print_hook)("%s\n", resolve_strerror(RESOLVE_NAME_TOO_LARGE));
    return fail(RESOLVE_NAME_TOO_LARGE);
  }
  char host[NAME_MAX_LEN + 1];
  copy_name(host, name);
  if (!ready_to_ask()) return 0;
  uint8_t addr[16];
  if (!resolve_name(host, true, false, addr)) return 0;
  std::memcpy(out, addr, sizeof addr);
  return 1;
}

void udp_dom_reset() {
  domain_timeout = 0;
  domain_recurse = 1;
  domain_idna = 1;
  domain_do_ipv6 = 1;
  domain_windns = 0;
  dynamic_host = 0;
  resolve_error = 0;
  std::memset(resolve_cname, 0, sizeof resolve_cname);
  resolve_ttl = 0;
  std::memset(resolve_ip4_list, 0, sizeof resolve_ip4_list);
  std::memset(resolve_ip6_list, 0, sizeof resolve_ip6_list);
  resolve_abort = 0;
  resolve_timed_out = 0;
  resolve_wait_hook = nullptr;
  resolve_suffix = nullptr;
  resolve_deadline = 0;
  resolve_saved_break_mode = 0;
  resolve_called_by_gethost = 0;
  gethost_called_by_resolve = 0;
  resolve_errbuf[0] = '\0';
}

}  // namespace kiwa
