// The protocols file: protocol names to numbers and back. Its lines are
// written number first ("17 udp").
#pragma once

namespace kiwa {

struct protoent {
  char* p_name;
  char** p_aliases;     // always empty
  int p_proto;
};

constexpr int PROTOCOL_NAME_SIZE = 30;   // 29 characters

struct protocol_entry {
  char* name;
  char* alias;          // always null
  int number;
  protocol_entry* next;
};

struct protocols_line {
  char name[PROTOCOL_NAME_SIZE];
  int number;
};
int protocols_parse_line(char* line, protocols_line* out);

protoent* getprotobyname(const char* name);
protoent* getprotobynumber(int number);

void setprotoent(int stayopen);
protoent* getprotoent();
void endprotoent();
int load_protocols_file(const char* name, int len = 0);   // the PROTOCOLS key
void reload_protocols_file();
const char* get_protocols_file();
int close_protocols_file();

// Back to the state at program start (the stack's reset).
void getprot_reset();

}  // namespace kiwa
