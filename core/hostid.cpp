#include "core/hostid.h"

#include <cstring>

#include "core/bounded.h"

namespace kiwa {

uint32_t my_ip_addr;
uint32_t my_netmask = 0xFFFFFF00u;
int multihomes;
uint8_t my_ip6_addr[16];
char host_name[HOST_NAME_MAX_LEN + 1] = "random-pc";

namespace {
char domain_buffer[HOST_NAME_MAX_LEN + 1] = "localdomain";
}  // namespace

char* domain_name = domain_buffer;

uint32_t nameserver_list[MAX_NAMESERVERS];
uint16_t nameserver_count;
uint32_t cookie_list[MAX_COOKIES];
uint16_t cookie_count;

uint32_t get_my_ip() { return my_ip_addr; }
void set_my_ip(uint32_t ip) { my_ip_addr = ip; }

void set_my_ip_net(uint32_t ip_net) {
  uint8_t b[4];
  std::memcpy(b, &ip_net, 4);
  my_ip_addr = get_be32(b);
}

void set_my_ip6(const uint8_t addr[16]) { std::memcpy(my_ip6_addr, addr, 16); }

void ip_list_add(uint16_t* count, int max, uint32_t* list, uint32_t value) {
  if (value == 0 || *count >= max) return;
  for (int i = 0; i < *count; ++i)
    if (list[i] == value) return;
  list[(*count)++] = value;
}

}  // namespace kiwa
