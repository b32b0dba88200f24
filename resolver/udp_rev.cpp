/*
 * Turns an IPv4 or IPv6 address into a question name under in-addr.arpa or ip6.arpa and puts it to
 * the configured name servers through the exchange code shared with forward lookups. That code
 * hands received datagrams back to the PTR judge here, which writes the name into the caller's
 * buffer through a ptr_answer and marks it answered, so the server loop stops. Results also travel
 * through resolver globals such as resolve_error and resolve_ttl, so a lookup overwrites what an
 * earlier one left there.
 */
#include "resolver/udp_rev.h"

#include <cstdio>
#include <cstring>

#include "core/bounded.h"
#include "core/hostid.h"
#include "core/language.h"
#include "core/pcbreak.h"
#include "core/pcconfig.h"
#include "core/strings.h"
#include "resolver/idna.h"
#include "resolver/udp_dom.h"
#include "transport/sock_io.h"

namespace kiwa {

namespace {

constexpr size_t DNS_HDR_LEN = 12;
constexpr int SCRATCH_NAME = 512;
constexpr int OWN_NAME_SIZE = 80;
constexpr int PTR_NAME_SIZE = 80;

int fail(int code) {
  resolve_error = code;
  return 0;
}

// As much of a name as fits in size bytes, ending after a whole label.
void copy_whole_labels(char* out, int size, const char* name) {
  // With size 10, "host.example.com" has one dot in reach, at index 4, and becomes "host". A first
  // label that does not fit gives an empty string. The dot's index is at most size - 1, which
  // leaves room for the terminator.
  int n = int(std::strlen(name));
  if (n >= size) {
    n = 0;
    for (int i = 0; i < size && name[i]; ++i)
      if (name[i] == '.') n = i;
  }
  std::memcpy(out, name, size_t(n));
  out[n] = '\0';
}

// Every name server in turn, each with the whole DOMAIN.TIMEOUT of its own,
// until one gives a name. A server's failure leaves its code and the next is
// asked; a break ends the search.
int dns_ptr_query(const char* qname, char* out, int size) {
  if (!out || size <= 0) return fail(RESOLVE_OTHER);
  if (domain_timeout <= 0) domain_timeout = 4 * cfg_sockdelay;
  // While the lookup runs, breaks are only counted, and the exchange polls that count. The
  // caller's mode must be put back on the way out.
  const uint16_t saved_break_mode = ctrl_break_count_only;
  ctrl_break_count_only = 1;
  ctrl_break_count = 0;
  resolve_timed_out = 0;
  resolve_abort = 0;
  out[0] = '\0';
  resolve_cname[0] = '\0';
  // Stands as the result when the loop finds no server to ask.
  resolve_error = RESOLVE_NO_SERVER;
  uint8_t query[DNS_QUERY_SIZE];
  dns_header_init(query);
  // Shared by all rounds: the judge sets answered, which ends the loop even when the name came out
  // empty.
  ptr_answer answer = {out, size, 0};
  for (int i = 0; i < nameserver_count && i < MAX_NAMESERVERS; ++i) {
    if (answer.answered || resolve_abort) break;
    if (nameserver_list[i] == 0) {
      con_putsnl("No nameserver defined");
      resolve_error = RESOLVE_NO_SERVER;
      continue;
    }
    int no_reply;
    dns_exchange_run(query, qname, DNS_TYPE_PTR, nameserver_list[i],
                     timer_set(uint32_t(domain_timeout) * 1000u), &no_reply, dns_take_ptr_reply,
                     &answer);
  }
  ctrl_break_count = 0;
  ctrl_break_count_only = saved_break_mode;
  return out[0] != '\0';
}

}  // namespace

void ptr_name4(uint32_t ip_net, char* name, int size) {
  uint8_t b[4];
  std::memcpy(b, &ip_net, 4);
  snprintf(name, size_t(size), "%u.%u.%u.%u.in-addr.arpa", b[3], b[2], b[1], b[0]);
}

void ptr_name6(const uint8_t* addr, char* name, int size) {
  static const char hex[] = "0123456789abcdef";
  int n = 0;
  // Each byte gives its low nibble first: 0x2a becomes "a.2.". Sixteen bytes take 64 characters,
  // and "ip6.arpa" with its terminator 9 more.
  for (int i = 15; i >= 0 && n + 4 < size; --i) {
    name[n++] = hex[addr[i] & 0x0F];
    name[n++] = '.';
    name[n++] = hex[addr[i] >> 4];
    name[n++] = '.';
  }
  snprintf(name + n, size_t(size - n), "ip6.arpa");
}

int dns_take_ptr_reply(const uint8_t* reply, int len, const uint8_t* question, int question_len,
                       uint16_t, void* out) {
  // Passing this check also proves that the header and question lie inside the reply, so the fixed
  // reads below need no check of their own.
  if (!dns_reply_repeats(reply, len, question, question_len)) return DNS_REPLY_FOREIGN;
  auto* answer = static_cast<ptr_answer*>(out);
  bounded_reader r(reply, size_t(len));
  const uint16_t flags = r.be16(2);
  if (flags & 0x0F) return fail(flags & 0x0F);
  if (r.be16(6) == 0) return fail(RESOLVE_NAME_NOT_FOUND);
  char name[SCRATCH_NAME];
  size_t p = DNS_HDR_LEN + size_t(question_len);
  // The owner name is unpacked only for its length; the buffer is used again for the record's
  // data.
  const int owner = dns_unpack_name(reply, reply + p, int(r.size() - p), name, sizeof name);
  if (owner < 0) return fail(RESOLVE_SHORT_REPLY);
  p += size_t(owner);
  // Only the first record counts, and only a PTR record: a CNAME first is
  // no answer here, whatever follows it.
  if (!r.has(p, 10) || r.be16(p) != DNS_TYPE_PTR) return fail(RESOLVE_SHORT_REPLY);
  const uint32_t ttl = r.be32(p + 4);
  // Type, class, TTL and data length take 2 + 2 + 4 + 2 = 10 bytes before the data.
  const size_t rd = p + 10;
  if (dns_unpack_name(reply, reply + rd, int(r.size() - rd), name, sizeof name) < 0)
    return fail(RESOLVE_SHORT_REPLY);
  resolve_ttl = ttl;
  // The whole name is converted before it is cut, so no label is cut short.
  size_t name_size = sizeof name;
  if (domain_idna && !IDNA_convert_from_ACE(name, &name_size)) return fail(RESOLVE_IDNA_FAILED);
  copy_whole_labels(answer->name, answer->size, name);
  answer->answered = 1;
  resolve_error = RESOLVE_OK;
  return answer->name[0] ? 1 : 0;
}

int reverse_resolve(uint32_t ip_net, char* name, int size) {
  char qname[PTR_NAME_SIZE];
  ptr_name4(ip_net, qname, sizeof qname);
  std::memset(resolve_ip4_list, 0, sizeof resolve_ip4_list);
  return dns_ptr_query(qname, name, size);
}

int reverse_resolve6(const void* addr, char* name, int size) {
  char qname[PTR_NAME_SIZE];
  uint8_t a[16];
  std::memcpy(a, addr, sizeof a);
  ptr_name6(a, qname, sizeof qname);
  std::memset(resolve_ip6_list, 0, sizeof resolve_ip6_list);
  return dns_ptr_query(qname, name, size);
}

int resolve_my_fqdn() {
  char name[OWN_NAME_SIZE];
  // my_ip_addr is held in host order, while the lookup takes network order.
  if (!reverse_resolve(net32(my_ip_addr), name, sizeof name)) return 0;
  if (debug_level > 0) {
    con_puts(lang_translate("My FQDN: "));
    con_putsnl(name);
  }
  return set_host_name(name, int(std::strlen(name))) == 0;
}

}  // namespace kiwa
