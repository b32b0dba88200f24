/*
 * Reads an ethers file into a linked list and enters each address pair into the ARP cache as it
 * goes. set_ethers_file must store the path first; load_ethers_file then has ethers_parse_line
 * check each line, known_host find the host's IPv4 address and add_line link the entry. Names are
 * looked up in the host table alone, so the hosts file has to be loaded before this one. endethent
 * frees the list.
 */
#include "resolver/geteth.h"

#include <cstdio>
#include <cstring>

#include "core/fortify.h"
#include "core/misc.h"
#include "core/pcconfig.h"
#include "core/strings.h"
#include "net/pcarp.h"
#include "resolver/gethost.h"
#include "resolver/netdb.h"
#include "resolver/udp_dom.h"

namespace kiwa {

namespace {

char ethers_file[ETHERS_NAME_MAX + 1];
ethers_entry* ethers_list;
// The first counted line turns -1 into 1, and endethent leaves 0, so "nothing read yet" and "list
// released" stay distinct.
int ethers_count = -1;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Six fields of hexadecimal digits between colons; of each the low byte.
bool parse_mac(const char* s, uint8_t mac[6]) {
  for (int i = 0; i < 6; ++i) {
    int digits = 0;
    unsigned v = 0;
    // The mask keeps the last two digits: "1a2" goes 0x01, 0x1A, 0xA2, while a lone "5" gives
    // 0x05.
    for (int d; (d = hex_digit(*s)) >= 0; ++s, ++digits) v = (v << 4 | unsigned(d)) & 0xFF;
    if (digits == 0) return false;
    mac[i] = uint8_t(v);
    if (i < 5 && *s++ != ':') return false;
  }
  return *s == '\0';
}

// The host of a line, as only the host table answers for it (never DNS):
// its address in host order.
const hostent* known_host(const char* name) {
  // The old value is put back instead of 0, so a flag already set by an outer call survives this
  // one.
  const int saved = gethost_called_by_resolve;
  gethost_called_by_resolve = 1;
  const hostent* h = gethostbyname(name);
  gethost_called_by_resolve = saved;
  return h;
}

// One line's host as a fixed ARP entry; false when memory ran out.
bool add_line(const ethers_line& l, const hostent& h) {
  auto* e = static_cast<ethers_entry*>(KIWA_CALLOC(1, sizeof(ethers_entry)));
  if (!e) return false;
  std::memcpy(e->mac, l.mac, 6);
  e->ip = get_be32(h.h_addr_list[0]);
  _arp_add_cache(e->ip, e->mac, 0);
  if (h.h_name && *h.h_name) {
    e->name = KIWA_STRDUP(h.h_name);
    if (!e->name) {
      KIWA_FREE(e);
      return false;
    }
  }
  e->next = ethers_list;
  ethers_list = e;
  return true;
}

}  // namespace

int ethers_parse_line(char* text, ethers_line* out) {
  str_trim_right(text);
  char* p = netdb_line_text(text);
  if (!p) return 0;
  // Only a blank ends the address; what follows it is the host's field.
  char* blank = std::strchr(p, ' ');
  // The length includes the blank itself, so at most 78 characters follow it and the host fits its
  // 80 bytes with the terminator.
  if (!blank || std::strlen(blank) >= size_t(ETHERS_HOST_SIZE)) return 0;
  *blank = '\0';
  ethers_line l{};
  if (!parse_mac(p, l.mac)) return 0;
  char* rest = blank + 1;
  char* host = netdb_next_field(&rest);
  if (!host) return 0;
  str_copy_bounded(l.host, host, sizeof l.host);
  *out = l;
  return 1;
}

int set_ethers_file(const char* name, int) {
  if (!name || !*name) return 0;
  str_copy_bounded(ethers_file, name, sizeof ethers_file);
  return 1;
}

const char* get_ethers_file() { return ethers_file[0] ? ethers_file : nullptr; }

int get_ethers_count() { return ethers_count; }

void load_ethers_file() {
  if (!ethers_file[0]) return;
  FILE* f = stack_fopen(ethers_file, "rt");
  if (!f) {
    warn_not_found(ethers_file);
    return;
  }
  netdb_line text;
  ethers_line l;
  while (netdb_read_line(f, text)) {
    if (!ethers_parse_line(text, &l)) continue;
    ethers_count = ethers_count < 0 ? 1 : ethers_count + 1;
    const hostent* h = known_host(l.host);
    // An unknown host only skips its line, though it was counted; failed memory ends the reading.
    if (h && !add_line(l, *h)) break;
  }
  std::fclose(f);
  RUNDOWN_ADD(endethent, 250);
}

void endethent() {
  if (in_fatal_signal) return;
  while (ethers_entry* e = ethers_list) {
    // The head moves on before the entry is freed, so the list never points at released memory.
    ethers_list = e->next;
    netdb_free(e->name);
    KIWA_FREE(e);
  }
  ethers_count = 0;
}

void geteth_reset() {
  reset_record(ethers_file);
  ethers_list = nullptr;
  ethers_count = -1;
}

}  // namespace kiwa
