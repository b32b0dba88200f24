// The DNS resolver: host names to addresses through the configured name servers.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/timer.h"

namespace kiwa {

extern int domain_timeout;       // DOMAIN.TIMEOUT, seconds; 0 = 4 x SOCKDELAY
extern int domain_recurse;       // DOMAIN.RECURSE: try one-label names with the suffixes
extern int domain_idna;          // DOMAIN.IDNA: international names to ASCII form
extern int domain_do_ipv6;       // DOMAIN.DO_IPV6
extern uint16_t domain_windns;   // DOMAIN.WINDNS, stored only
// DYNAMIC_HOST: start-up takes the host's name from its own address (the
// reverse lookups share the resolver's settings).
extern int dynamic_host;

// Results of the last resolution.
constexpr int RESOLVE_CNAME_MAX = 80;
constexpr int RESOLVE_LIST_SLOTS = 11;
extern int resolve_error;
extern char resolve_cname[RESOLVE_CNAME_MAX + 1];
extern uint32_t resolve_ttl;
extern uint32_t resolve_ip4_list[RESOLVE_LIST_SLOTS];     // network order; all ones = unused
extern uint8_t resolve_ip6_list[RESOLVE_LIST_SLOTS][16];  // all zero = unused
extern int resolve_abort;        // stop at once; no negative cache entry
extern int resolve_timed_out;    // a local cause or no reply; no negative cache entry
extern int (*resolve_wait_hook)();   // 0 from it ends the resolution as a user break

// Working state of the resolution in progress.
extern const char* resolve_suffix;
extern ms_timeout resolve_deadline;
extern uint16_t resolve_saved_break_mode;
extern int resolve_called_by_gethost;
extern int gethost_called_by_resolve;

// Codes of resolve_error.
enum : int {
  RESOLVE_OK = 0,
  RESOLVE_NAME_NOT_FOUND = 3,
  RESOLVE_STACK_ERROR = 15,
  RESOLVE_CLOSED = 16,
  RESOLVE_USER_BREAK = 17,
  RESOLVE_NO_SERVER = 18,
  RESOLVE_TIMEOUT = 19,
  RESOLVE_SHORT_REPLY = 20,
  RESOLVE_IDNA_FAILED = 21,
  RESOLVE_NAME_TOO_LARGE = 22,
  RESOLVE_NO_IP = 23,
  RESOLVE_IP6_DISABLED = 24,
  RESOLVE_OTHER = 25,
};

constexpr size_t DNS_QUERY_SIZE = 528;
constexpr size_t DNS_REPLY_SIZE = 524;
constexpr uint16_t DNS_TYPE_A = 1;
constexpr uint16_t DNS_TYPE_CNAME = 5;
constexpr uint16_t DNS_TYPE_PTR = 12;
constexpr uint16_t DNS_TYPE_AAAA = 28;
constexpr uint16_t DNS_CLASS_IN = 1;

uint32_t resolve(const char* name);                 // host order, 0 on failure
int resolve_ip6(const char* name, uint8_t out[16]);
const char* resolve_strerror(int code);

int udp_dom(uint8_t* query, const char* name, int use_suffix, uint32_t server, int* no_reply,
            int want_a, void* out);
// The header of a query: id 0, recursion desired, one question.
void dns_header_init(uint8_t* query);
void dns_query_init(uint8_t* query, int ip6);
int dns_unpack_name(const uint8_t* msg, const uint8_t* pos, int limit, char* out, int out_size);
const char* dns_nth_suffix(const char* suffix, int n);

// Writes the question for the name behind the 12-byte header: its length,
// or the resolver code (negated) of a name that cannot be asked.
int dns_put_question(uint8_t* query, size_t size, const char* name, uint16_t qtype);

// Judges one received datagram as the answer to the question held in
// query[12 .. 12 + question_len): DNS_REPLY_FOREIGN when it is not the
// answer to it (too short, another question), else 1 (an address went to
// out) or 0 with resolve_error set. The identifier is checked by the caller.
constexpr int DNS_REPLY_FOREIGN = -1;
int dns_take_reply(const uint8_t* reply, int len, const uint8_t* query, int question_len,
                   uint16_t qtype, void* out);
using dns_reply_taker = int (*)(const uint8_t* reply, int len, const uint8_t* question,
                                int question_len, uint16_t qtype, void* out);
// 1 when the datagram holds one question and it is ours (name in any letter
// case, type and class).
int dns_reply_repeats(const uint8_t* reply, int len, const uint8_t* question, int question_len);

// One exchange with one server, forward and reverse lookups alike: the
// question for name is sent from a random port with a fresh random id per
// transmission, the waits double while they stay below DOMAIN.TIMEOUT - 1,
// nothing is sent once the deadline has passed, and only a datagram with an
// id sent and, by take, our question ends the wait. 1, or 0 with
// resolve_error; *no_reply stays 1 when no answer came.
constexpr int DNS_EXCHANGE_NAME_MAX = 240 + 1 + RESOLVE_CNAME_MAX;
int dns_exchange_run(uint8_t* query, const char* name, uint16_t qtype, uint32_t server,
                     ms_timeout deadline, int* no_reply, dns_reply_taker take, void* out);

// Back to the state at program start (the stack's reset).
void udp_dom_reset();

}  // namespace kiwa
