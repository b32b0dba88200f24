#include "transport/ports.h"

#include "core/fortify.h"
#include "core/misc.h"
#include "transport/pctcp.h"

namespace kiwa {

int rand_lport = 1;
uint8_t* lport_bitmap = nullptr;

namespace {

// Ports below this are the well-known services; the automatic search never
// hands them out for the ordinary request.
constexpr uint16_t first_dynamic_port = 1025;
constexpr uint16_t random_start_high = 1500;
// A request of 0xFFFF asks for a port from the BSD-reserved range upward.
constexpr uint16_t reserved_start_port = 513;

bool port_bit(uint16_t port) { return lport_bitmap[port >> 3] & (1u << (port & 7)); }

bool port_held_by_open_socket(uint16_t port) {
  for (const _udp_Socket* u = udp_socket_list; u; u = static_cast<const _udp_Socket*>(u->next))
    if (u->own_port == port) return true;
  for (const _tcp_Socket* t = tcp_socket_list; t; t = static_cast<const _tcp_Socket*>(t->next))
    if (t->own_port == port) return true;
  return false;
}

}  // namespace

uint16_t init_localport() {
  if (!lport_bitmap) lport_bitmap = static_cast<uint8_t*>(KIWA_CALLOC(LPORT_BITMAP_SIZE, 1));
  if (!lport_bitmap) return 0;
  RUNDOWN_ADD(exit_localport, 303);
  return 0xFFFF;
}

void exit_localport() {
  // Inside the fatal-signal handler the heap may be what failed.
  if (lport_bitmap && !in_fatal_signal) KIWA_FREE(lport_bitmap);
  lport_bitmap = nullptr;
}

uint16_t find_free_localport(uint16_t port, int check_bitmap) {
  if (port != 0 && port != 0xFFFF) return port;
  uint32_t candidate;
  if (port == 0xFFFF)
    candidate = reserved_start_port;
  else if (rand_lport)
    candidate = random_range(first_dynamic_port, random_start_high);
  else
    candidate = first_dynamic_port;
  for (; candidate < 0xFFFF; ++candidate) {
    auto p = uint16_t(candidate);
    if (!localport_in_use(p, check_bitmap)) break;
  }
  mark_localport(uint16_t(candidate));
  return uint16_t(candidate);
}

int mark_localport(uint16_t port) {
  if (!lport_bitmap) return -1;
  int was = port_bit(port);
  lport_bitmap[port >> 3] |= uint8_t(1u << (port & 7));
  return was;
}

int localport_in_use(uint16_t port, int check_bitmap) {
  if (check_bitmap && lport_bitmap && port_bit(port)) return 1;
  return port_held_by_open_socket(port) ? 1 : 0;
}

int sock_release_localport(_tcp_Socket* s) {
  // A socket of the BSD layer keeps its port until that layer deletes it.
  if (sock_hook && sock_hook(SOCK_HOOK_FIND_TCP, s) != 0) return 0;
  return release_localport(s->own_port);
}

int release_localport(uint16_t port) {
  if (!lport_bitmap) return -1;
  int was = port_bit(port);
  lport_bitmap[port >> 3] &= uint8_t(~(1u << (port & 7)));
  return was;
}

void ports_reset() {
  rand_lport = 1;
  lport_bitmap = nullptr;
}

}  // namespace kiwa
