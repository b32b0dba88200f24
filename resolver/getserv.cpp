/*
 * Answers service lookups by name, alias or port from a linked list, with port_index as a shortcut
 * into it for ports. Ports stay in network order from parsing to the result, so index, comparison
 * and callers agree. add_line builds list and index together and endservent clears both, while
 * enumeration reads the file through st.line. Both routes return the one static st.result.
 */
#include "resolver/getserv.h"

#include <cstring>
#include <strings.h>

#include "core/bounded.h"
#include "core/fortify.h"
#include "core/misc.h"
#include "core/strings.h"
#include "resolver/netdb.h"

namespace kiwa {

namespace {

// The module's state: the file, its entries and the static result.
struct services_state {
  netdb_file services;
  service_entry* service_list;
  // The newest entry whose port has this first byte on the wire: a lookup
  // by port starts there, all older ones with that byte being behind it.
  service_entry* port_index[256];
  servent result;
  char result_name[SERVICE_TEXT_SIZE];
  char result_proto[SERVICE_TEXT_SIZE];
  char* result_aliases[6];
  services_line line;
};
services_state st;

// Name and protocol are copied, but the alias pointers still lead into the entry, so they hold
// only until endservent frees the list.
servent* found(const service_entry& e) {
  str_copy_bounded(st.result_name, e.name, sizeof st.result_name);
  str_copy_bounded(st.result_proto, e.proto, sizeof st.result_proto);
  std::memcpy(st.result_aliases, e.aliases, sizeof st.result_aliases);
  st.result = {st.result_name, st.result_aliases, e.port, st.result_proto};
  return &st.result;
}

servent* not_found() {
  h_errno = NO_DATA;
  return nullptr;
}

bool proto_matches(const service_entry& e, const char* proto) {
  return !proto || !strcasecmp(e.proto, proto);
}

bool add_line(const services_line& l) {
  auto* e = netdb_new_entry<service_entry>(st.services, l);
  if (!e) return false;
  e->proto = KIWA_STRDUP(l.proto);
  if (!e->proto) {
    netdb_free_entry(e);
    return false;
  }
  e->port = l.port;
  e->next = st.service_list;
  st.service_list = e;
  // Port 8080 is 0x1F90, stored as 0x901F on a little-endian machine, so it goes into slot 0x1F;
  // ports below 256 all share slot 0.
  st.port_index[e->port & 0xFF] = e;
  return true;
}

}  // namespace

int services_parse_line(char* text, services_line* out) {
  char* p = netdb_line_text(text);
  if (!p) return 0;
  char* name = netdb_next_field(&p);
  char* port = netdb_next_field(&p);
  if (!port) return 0;
  // "echo 7/tcp" and "echo 7 tcp" alike.
  char* proto = std::strchr(port, '/');
  if (proto)
    *proto++ = '\0';
  // Also covers a slash with nothing after it: "echo 7/ tcp" takes tcp from the next field.
  if (!proto || !*proto) proto = netdb_next_field(&p);
  if (!proto || !netdb_is_port_number(port) || netdb_port_value(port) == 0) return 0;
  if (strcasecmp(proto, "udp") && strcasecmp(proto, "tcp")) return 0;
  *out = services_line{};
  str_copy_bounded(out->name, name, sizeof out->name);
  str_copy_bounded(out->proto, proto, sizeof out->proto);
  out->port = net16(netdb_port_value(port));
  char* f;
  // The count is tested first, so a sixth alias is never read and the five slots cannot overflow.
  while (out->naliases < 5 && (f = netdb_next_field(&p)) && !netdb_is_comment(f))
    str_copy_bounded(out->aliases[out->naliases++], f, SERVICE_TEXT_SIZE);
  return 1;
}

servent* getservbyname(const char* name, const char* proto) {
  if (!name) return not_found();
  // With a null proto the newest matching entry wins, whether it is udp or tcp.
  for (const service_entry* e = st.service_list; e; e = e->next) {
    if (!proto_matches(*e, proto)) continue;
    bool match = !strcasecmp(e->name, name);
    for (int i = 0; !match && e->aliases[i]; ++i) match = !strcasecmp(e->aliases[i], name);
    if (match) return found(*e);
  }
  return not_found();
}

servent* getservbyport(int port, const char* proto) {
  // Entries with other first bytes lie on the same chain, hence the full 16-bit comparison; an
  // empty slot means no such port.
  for (const service_entry* e = st.port_index[port & 0xFF]; e; e = e->next)
    if ((e->port & 0xFFFF) == (port & 0xFFFF) && proto_matches(*e, proto)) return found(*e);
  return not_found();
}

void setservent(int stayopen) { netdb_set(st.services, stayopen); }

servent* getservent() {
  if (netdb_next(st.services, services_parse_line, endservent, &st.line) != 1) return not_found();
  // At most five aliases are parsed, so the sixth slot is always null and ends the list.
  for (int i = 0; i < 6; ++i) st.result_aliases[i] = i < st.line.naliases ? st.line.aliases[i] : nullptr;
  st.result = {st.line.name, st.result_aliases, st.line.port, st.line.proto};
  h_errno = NETDB_SUCCESS;
  return &st.result;
}

void endservent() {
  if (in_fatal_signal) return;
  netdb_forget(st.services);
  while (service_entry* e = st.service_list) {
    st.service_list = e->next;
    netdb_free(e->proto);
    netdb_free_entry(e);
  }
  // The slots point at entries just freed; left standing, they would lead a later getservbyport
  // into released memory.
  reset_record(st.port_index);
}

int load_services_file(const char* name, int) {
  return netdb_load(st.services, name, services_parse_line, endservent, add_line, "endservent", 255);
}

void reload_services_file() { netdb_reload(st.services, load_services_file); }

const char* get_services_file() { return st.services.name; }

int close_services_file() { return netdb_close(st.services); }

void getserv_reset() {
  netdb_close(st.services);
  reset_record(st);
}

}  // namespace kiwa
