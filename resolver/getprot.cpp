#include "resolver/getprot.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/fortify.h"
#include "core/misc.h"
#include "core/strings.h"
#include "resolver/netdb.h"

namespace kiwa {

namespace {

netdb_file protocols;
protocol_entry* protocol_list;
protoent result;
char result_name[PROTOCOL_NAME_SIZE];
char* no_aliases[1];
protocols_line line;

protoent* found(const char* name, int number) {
  str_copy_bounded(result_name, name, sizeof result_name);
  result = {result_name, no_aliases, number};
  return &result;
}

protoent* not_found() {
  h_errno = NO_DATA;
  return nullptr;
}

bool add_line(const protocols_line& l) {
  auto* e = static_cast<protocol_entry*>(KIWA_CALLOC(1, sizeof(protocol_entry)));
  if (!e) {
    netdb_too_big(protocols);
    return false;
  }
  e->name = KIWA_STRDUP(l.name);
  if (!e->name) {
    KIWA_FREE(e);
    return false;
  }
  e->number = l.number;
  e->next = protocol_list;
  protocol_list = e;
  return true;
}

}  // namespace

int protocols_parse_line(char* text, protocols_line* out) {
  char* p = netdb_line_text(text);
  if (!p) return 0;
  char* number = netdb_next_field(&p);
  char* name = netdb_next_field(&p);
  if (!name) return 0;
  name[std::strcspn(name, ",")] = '\0';
  if (!*name) return 0;
  *out = protocols_line{};
  str_copy_bounded(out->name, name, sizeof out->name);
  // A line written name first has no number: its second field is the name.
  out->number = int(std::strtol(number, nullptr, 10));
  return 1;
}

// udp and tcp are known without any file, whatever a file says of them.
protoent* getprotobyname(const char* name) {
  if (!name) return not_found();
  if (!strcasecmp(name, "udp")) return found("udp", 17);
  if (!strcasecmp(name, "tcp")) return found("tcp", 6);
  for (const protocol_entry* e = protocol_list; e; e = e->next)
    if (!strcasecmp(e->name, name)) return found(e->name, e->number);
  return not_found();
}

protoent* getprotobynumber(int number) {
  for (const protocol_entry* e = protocol_list; e; e = e->next)
    if (e->number == number) return found(e->name, e->number);
  return not_found();
}

void setprotoent(int stayopen) { netdb_set(protocols, stayopen); }

protoent* getprotoent() {
  if (netdb_next(protocols, protocols_parse_line, endprotoent, &line) != 1) return not_found();
  result = {line.name, no_aliases, line.number};
  h_errno = NETDB_SUCCESS;
  return &result;
}

void endprotoent() {
  if (in_fatal_signal) return;
  netdb_forget(protocols);
  while (protocol_entry* e = protocol_list) {
    protocol_list = e->next;
    netdb_free(e->name);
    KIWA_FREE(e);
  }
}

int load_protocols_file(const char* name, int) {
  return netdb_load(protocols, name, protocols_parse_line, endprotoent, add_line, "endprotoent", 257);
}

void reload_protocols_file() { netdb_reload(protocols, load_protocols_file); }

const char* get_protocols_file() { return protocols.name; }

int close_protocols_file() { return netdb_close(protocols); }

void getprot_reset() {
  netdb_close(protocols);
  reset_record(protocols);
  protocol_list = nullptr;
  reset_record(result);
  reset_record(result_name);
  reset_record(line);
}

}  // namespace kiwa
