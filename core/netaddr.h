// Address text: IPv4 in host and network order, IPv6, hardware addresses and
// the class-based network numbers of the old BSD calls. Results without a
// caller's buffer come from small rings of static buffers, so a few of them
// can stand in one formatted call.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kiwa {

// Address families of addr_to_text / text_to_addr (the stack's numbering).
inline constexpr int addr_family_ip4 = 2;
inline constexpr int addr_family_ip6 = 24;

// IPv4, host order.
char*    ip4_to_text(char* buf, uint32_t ip);    // buf null: alternating static pair
int      is_dotted_text(const char* text);
uint32_t dotted_to_ip4(const char* text);
int      parse_dotless_ip4(const char* text, uint32_t* out);
uint32_t dotless_to_ip4(const char* text);
uint32_t text_to_ip4(const char* text);
// Reads a hardware address "xx:xx:xx:xx:xx:xx" from the start of the text.
// Returns the text after it with blanks and one ',' separator skipped (so an
// address that follows starts the returned text), or null.
const char* mac_from_text(const char* text, uint8_t mac[6]);

// IPv4, network order (the BSD forms).
const char* ip4_net_to_text(uint32_t ip);
char*    ip4_net_to_text_buf(uint32_t ip, char* buf, int len);
uint32_t text_to_ip4_net(const char* text);
int      text_to_ip4_net_checked(const char* text, uint32_t* out);
uint32_t net_number_from_text(const char* text);
uint32_t ip4_net_part(uint32_t ip);
uint32_t ip4_host_part(uint32_t ip);
uint32_t ip4_make_addr(uint32_t net, uint32_t host);

// By family; the addresses are bytes in network order.
char* addr_to_text(int family, const void* addr, char* buf, size_t size);
int   text_to_addr(int family, const char* text, void* addr);
char* ip4_to_text_sized(const void* addr, char* buf, size_t size);
int   text_to_ip4_strict(const char* text, void* addr);
const char*    ip6_to_text(const void* addr);
const uint8_t* text_to_ip6(const char* text);

// Back to the state at program start (the stack's reset).
void netaddr_reset();

}  // namespace kiwa
