// What the host knows about itself: its IPv4 and IPv6 addresses, netmask,
// host and domain names, and the name-server and cookie-server lists.
#pragma once
#include <cstdint>

namespace kiwa {

extern uint32_t my_ip_addr;          // host order; 0 = none yet
extern uint32_t my_netmask;          // host order
extern int      multihomes;          // further consecutive addresses after my_ip_addr
extern uint8_t  my_ip6_addr[16];     // all zero = not set

// How the start-up is to get the address (MY_IP, or no configuration, turns
// them on); the debug file's head and the address clients read them.
extern int bootp_on;
extern int dhcp_on;
extern int rarp_on;

constexpr int HOST_NAME_MAX_LEN = 80;
extern char  host_name[HOST_NAME_MAX_LEN + 1];
extern char* domain_name;            // points into the 81-byte domain buffer

constexpr int MAX_NAMESERVERS = 10;
constexpr int MAX_COOKIES = 10;
extern uint32_t nameserver_list[MAX_NAMESERVERS];   // host order
extern uint16_t nameserver_count;
extern uint32_t cookie_list[MAX_COOKIES];           // host order
extern uint16_t cookie_count;

uint32_t get_my_ip();
void     set_my_ip(uint32_t ip);
void     set_my_ip_net(uint32_t ip_net);
void     set_my_ip6(const uint8_t addr[16]);

// Appends a value unless it is 0, already listed, or the list is full.
void ip_list_add(uint16_t* count, int max, uint32_t* list, uint32_t value);

// Names. 0 on success; -1 with stack_errno EINVAL, EFAULT or ERANGE.
int get_host_name(char* buf, int len);
int set_host_name(const char* text, int len);
int get_domain_name(char* buf, int len);
int set_domain_name(const char* text, int size);   // size counts the terminator
int get_dos_machine_name(char* buf, int size);

// Back to the state at program start (the stack's reset).
void hostid_reset();

}  // namespace kiwa
