// The networks file: network names to numbers and back.
#pragma once
#include <cstdint>

namespace kiwa {

struct netent {
  char* n_name;
  char** n_aliases;     // null-ended
  int n_addrtype;       // 2
  uint32_t n_net;
};

constexpr int NETWORK_TEXT_SIZE = 80;   // names and aliases: 79 characters

struct network_entry {
  char* name;
  char* aliases[6];
  int addrtype;
  uint32_t net;
  network_entry* next;
};

struct networks_line {
  char name[NETWORK_TEXT_SIZE];
  char aliases[5][NETWORK_TEXT_SIZE];
  int naliases;
  uint32_t net;
};
int networks_parse_line(char* line, networks_line* out);

netent* getnetbyname(const char* name);
netent* getnetbyaddr(uint32_t net, int type);

void setnetent(int stayopen);
netent* getnetent();
void endnetent();
int load_networks_file(const char* name, int len = 0);   // the NETWORKS key
void reload_networks_file();
const char* get_networks_file();
int close_networks_file();

// Back to the state at program start (the stack's reset).
void getnet_reset();

}  // namespace kiwa
