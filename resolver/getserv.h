// The services file: service names to ports and back.
#pragma once
#include <cstdint>

namespace kiwa {

struct servent {
  char* s_name;
  char** s_aliases;     // null-ended
  int s_port;           // network order
  char* s_proto;
};

constexpr int SERVICE_TEXT_SIZE = 20;   // names, aliases and protocols: 19 characters

struct service_entry {
  char* name;
  char* aliases[6];     // null-ended, at most 5 filled
  int port;             // network order in the low 16 bits
  char* proto;          // "udp" or "tcp" as written
  service_entry* next;
};

// One line of a services file, as the enumeration reads it.
struct services_line {
  char name[SERVICE_TEXT_SIZE];
  char aliases[5][SERVICE_TEXT_SIZE];
  int naliases;
  int port;             // network order
  char proto[SERVICE_TEXT_SIZE];
};
// 1 when the line holds a service (the line is split in place).
int services_parse_line(char* line, services_line* out);

servent* getservbyname(const char* name, const char* proto);   // proto null: any
servent* getservbyport(int port, const char* proto);            // port in network order

void setservent(int stayopen);
servent* getservent();
void endservent();
int load_services_file(const char* name, int len = 0);   // the SERVICES key
void reload_services_file();
const char* get_services_file();
int close_services_file();

// Back to the state at program start (the stack's reset).
void getserv_reset();

}  // namespace kiwa
