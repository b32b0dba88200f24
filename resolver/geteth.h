// The ethers file: hardware addresses of hosts the hosts file names, read
// once at start-up into fixed entries of the ARP cache.
#pragma once
#include <cstdint>

namespace kiwa {

struct ethers_entry {
  uint8_t mac[6];
  uint32_t ip;          // host order
  char* name;           // the host's official name; null when it has none
  ethers_entry* next;
};

constexpr int ETHERS_NAME_MAX = 255;
constexpr int ETHERS_HOST_SIZE = 80;

// One line of an ethers file: "xx:xx:xx:xx:xx:xx host".
struct ethers_line {
  uint8_t mac[6];
  char host[ETHERS_HOST_SIZE];
};
// 1 when the line holds a hardware address and a host name.
int ethers_parse_line(char* line, ethers_line* out);

int set_ethers_file(const char* name, int len = 0);   // the ETHERS key
const char* get_ethers_file();
// Lines with an address and a name read, found or not; -1 before the first.
int get_ethers_count();
void load_ethers_file();
void endethent();

// Back to the state at program start (the stack's reset).
void geteth_reset();

}  // namespace kiwa
