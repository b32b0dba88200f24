/*
 * Keeps the entries of a networks file in a linked list and finds them by name, alias or number.
 * load_networks_file runs each line through networks_parse_line and add_line; getnetent instead
 * reads the file line by line and leaves the list alone. Both ways fill the one result in st, so
 * each answer overwrites the one before, and callers must copy what they want to keep.
 */
#include "resolver/getnet.h"

#include <cstring>
#include <strings.h>

#include "core/fortify.h"
#include "core/misc.h"
#include "core/netaddr.h"
#include "core/strings.h"
#include "resolver/netdb.h"

namespace kiwa {

namespace {

constexpr int NET_FAMILY = 2;
constexpr uint32_t NO_NUMBER = 0xFFFFFFFF;

// The module's state: the file, its entries and the static result.
struct networks_state {
  netdb_file networks;
  network_entry* network_list;
  netent result;
  char result_name[NETWORK_TEXT_SIZE];
  // Five aliases at most, and a null that ends the list.
  char* result_aliases[6];
  networks_line line;
};
networks_state st;

// The name is copied, but the alias pointers still lead into the entry, so they hold only until
// endnetent frees it.
netent* found(const network_entry& e) {
  str_copy_bounded(st.result_name, e.name, sizeof st.result_name);
  std::memcpy(st.result_aliases, e.aliases, sizeof st.result_aliases);
  st.result = {st.result_name, st.result_aliases, e.addrtype, e.net};
  return &st.result;
}

bool add_line(const networks_line& l) {
  auto* e = netdb_new_entry<network_entry>(st.networks, l);
  if (!e) return false;
  e->addrtype = NET_FAMILY;
  e->net = l.net;
  // New entries go to the front, so of two lines with the same name or number the later one is
  // found.
  e->next = st.network_list;
  st.network_list = e;
  return true;
}

}  // namespace

int networks_parse_line(char* text, networks_line* out) {
  char* p = netdb_line_text(text);
  if (!p) return 0;
  char* name = netdb_next_field(&p);
  // "loopback 127", "loopback = 127" and "loopback =127" alike.
  char* number = netdb_next_field(&p);
  // A lone "=" is stepped over and "=127" loses its first character. With nothing after a lone
  // "=", number becomes null and the line is refused.
  if (number && !strcmp(number, "=")) number = netdb_next_field(&p);
  else if (number && *number == '=') ++number;
  if (!number) return 0;
  const uint32_t net = net_number_from_text(number);
  if (net == NO_NUMBER) return 0;
  *out = networks_line{};
  str_copy_bounded(out->name, name, sizeof out->name);
  out->net = net;
  char* f;
  // Stops at five aliases or at a comment, whichever comes first; fields beyond the fifth are
  // dropped.
  while (out->naliases < 5 && (f = netdb_next_field(&p)) && !netdb_is_comment(f))
    str_copy_bounded(out->aliases[out->naliases++], f, NETWORK_TEXT_SIZE);
  return 1;
}

netent* getnetbyname(const char* name) {
  if (!name) return nullptr;
  for (const network_entry* e = st.network_list; e; e = e->next) {
    bool match = !strcasecmp(e->name, name);
    // Needs the alias array to be null-ended; the walk has no other bound.
    for (int i = 0; !match && e->aliases[i]; ++i) match = !strcasecmp(e->aliases[i], name);
    if (match) return found(*e);
  }
  return nullptr;
}

netent* getnetbyaddr(uint32_t net, int type) {
  for (const network_entry* e = st.network_list; e; e = e->next)
    if (e->net == net && e->addrtype == type && e->name) return found(*e);
  return nullptr;
}

void setnetent(int stayopen) { netdb_set(st.networks, stayopen); }

netent* getnetent() {
  if (netdb_next(st.networks, networks_parse_line, endnetent, &st.line) != 1) return nullptr;
  // Unused slots are set to null, which ends the list and clears pointers left by an earlier
  // answer. The others point into st.line, which the next call overwrites.
  for (int i = 0; i < 6; ++i) st.result_aliases[i] = i < st.line.naliases ? st.line.aliases[i] : nullptr;
  st.result = {st.line.name, st.result_aliases, NET_FAMILY, st.line.net};
  return &st.result;
}

void endnetent() {
  // While a fatal signal is handled, the list and its memory are left as they are.
  if (in_fatal_signal) return;
  netdb_forget(st.networks);
  while (network_entry* e = st.network_list) {
    st.network_list = e->next;
    netdb_free_entry(e);
  }
}

int load_networks_file(const char* name, int) {
  return netdb_load(st.networks, name, networks_parse_line, endnetent, add_line, "endnetent", 251);
}

void reload_networks_file() { netdb_reload(st.networks, load_networks_file); }

const char* get_networks_file() { return st.networks.name; }

int close_networks_file() { return netdb_close(st.networks); }

void getnet_reset() {
  // Closed first, because the reset below wipes the file's record along with the rest of st.
  netdb_close(st.networks);
  reset_record(st);
}

}  // namespace kiwa
