// Reverse lookups: the host name of an IPv4 or IPv6 address by a DNS PTR
// query, and the host's own full name from its address at start-up.
#pragma once
#include <cstdint>

namespace kiwa {

// 1 when a name was found (in name, cut after its last whole label that
// fits in size bytes), else 0 with resolve_error set.
int reverse_resolve(uint32_t ip_net, char* name, int size);   // network order
int reverse_resolve6(const void* addr, char* name, int size);  // 16 bytes
// The host takes the name of its own address (DYNAMIC_HOST); 1 when it did.
int resolve_my_fqdn();

// The question name of an address: d.c.b.a.in-addr.arpa, or the 32 nibbles
// of an IPv6 address from the last and ip6.arpa (RFC 3596). size >= 74.
void ptr_name4(uint32_t ip_net, char* name, int size);
void ptr_name6(const uint8_t* addr, char* name, int size);

// What an answer to a PTR question gives: the name of its first record.
struct ptr_answer {
  char* name;
  int size;
  int answered;    // the first record was a PTR: no other server is asked
};
// The judge of a reply to a PTR question (a dns_reply_taker): foreign
// datagrams are ignored; 1 with a non-empty name, else 0 with resolve_error.
int dns_take_ptr_reply(const uint8_t* reply, int len, const uint8_t* question, int question_len,
                       uint16_t qtype, void* out);

}  // namespace kiwa
