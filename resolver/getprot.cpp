/*
 * Answers protocol lookups from a linked list filled from the protocols file, and also walks that
 * file line by line. The shared netdb functions take protocols_parse_line, add_line and
 * endprotoent as callbacks and work on st.protocols. Lookups and getprotoent hand out the same
 * static st.result, so a successful call overwrites the answer before it.
 */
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

// The module's state: the file, its entries and the static result.
struct protocols_state {
  netdb_file protocols;
  protocol_entry* protocol_list;
  protoent result;
  char result_name[PROTOCOL_NAME_SIZE];
  protocols_line line;
};
protocols_state st;
// A protocol's aliases: always none.
char* no_aliases[1];

// The name is copied, cut to 29 characters, so the answer outlives the list entry it came from.
protoent* found(const char* name, int number) {
  str_copy_bounded(st.result_name, name, sizeof st.result_name);
  st.result = {st.result_name, no_aliases, number};
  return &st.result;
}

protoent* not_found() {
  h_errno = NO_DATA;
  return nullptr;
}

bool add_line(const protocols_line& l) {
  auto* e = static_cast<protocol_entry*>(KIWA_CALLOC(1, sizeof(protocol_entry)));
  if (!e) {
    netdb_too_big(st.protocols);
    return false;
  }
  e->name = KIWA_STRDUP(l.name);
  if (!e->name) {
    KIWA_FREE(e);
    return false;
  }
  e->number = l.number;
  // Linked at the head, so of two entries with the same name or number the one added later is
  // found first.
  e->next = st.protocol_list;
  st.protocol_list = e;
  return true;
}

}  // namespace

int protocols_parse_line(char* text, protocols_line* out) {
  char* p = netdb_line_text(text);
  if (!p) return 0;
  char* number = netdb_next_field(&p);
  char* name = netdb_next_field(&p);
  if (!name) return 0;
  // Cuts at a comma: "17 udp,x" gives the name "udp", and a name that starts with a comma is
  // rejected.
  name[std::strcspn(name, ",")] = '\0';
  if (!*name) return 0;
  *out = protocols_line{};
  str_copy_bounded(out->name, name, sizeof out->name);
  // A st.line written name first has no number: its second field is the name.
  out->number = int(std::strtol(number, nullptr, 10));
  return 1;
}

// udp and tcp are known without any file, whatever a file says of them.
protoent* getprotobyname(const char* name) {
  if (!name) return not_found();
  if (!strcasecmp(name, "udp")) return found("udp", 17);
  if (!strcasecmp(name, "tcp")) return found("tcp", 6);
  for (const protocol_entry* e = st.protocol_list; e; e = e->next)
    if (!strcasecmp(e->name, name)) return found(e->name, e->number);
  return not_found();
}

// Searches the list alone, so 17 and 6 are found here only when a loaded line supplied them.
protoent* getprotobynumber(int number) {
  for (const protocol_entry* e = st.protocol_list; e; e = e->next)
    if (e->number == number) return found(e->name, e->number);
  return not_found();
}

void setprotoent(int stayopen) { netdb_set(st.protocols, stayopen); }

protoent* getprotoent() {
  if (netdb_next(st.protocols, protocols_parse_line, endprotoent, &st.line) != 1) return not_found();
  // Points into st.line rather than at a copy, so reading the next line changes the name the
  // caller holds.
  st.result = {st.line.name, no_aliases, st.line.number};
  h_errno = NETDB_SUCCESS;
  return &st.result;
}

void endprotoent() {
  if (in_fatal_signal) return;
  netdb_forget(st.protocols);
  while (protocol_entry* e = st.protocol_list) {
    st.protocol_list = e->next;
    netdb_free(e->name);
    KIWA_FREE(e);
  }
}

int load_protocols_file(const char* name, int) {
  return netdb_load(st.protocols, name, protocols_parse_line, endprotoent, add_line, "endprotoent", 257);
}

void reload_protocols_file() { netdb_reload(st.protocols, load_protocols_file); }

const char* get_protocols_file() { return st.protocols.name; }

int close_protocols_file() { return netdb_close(st.protocols); }

void getprot_reset() {
  // Closed first, because the reset wipes the record that netdb_close works on.
  netdb_close(st.protocols);
  reset_record(st);
}

}  // namespace kiwa
