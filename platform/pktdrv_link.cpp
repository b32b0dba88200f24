#include "platform/pktdrv_link.h"

#include <cstring>

namespace emu {
namespace {

// Token Ring and FDDI frames carry LLC and SNAP after the addresses, so the
// type lies 8 bytes past them. ARCNET (RFC 1201) has one-byte station
// numbers, source first, and a one-byte protocol identifier.
const link_geometry geometries[] = {
    {link_ethernet, "Ethernet", 14, 6, 0, 6, 12, 2, 0x01, 1},
    {link_token_ring, "Token Ring", 22, 6, 2, 8, 20, 2, 0x80, 6},
    {link_token_ring_alt, "Token Ring", 22, 6, 2, 8, 20, 2, 0x80, 6},
    {link_fddi, "FDDI", 21, 6, 1, 7, 19, 2, 0x01, 10},
    {link_arcnet, "ARCNET", 6, 1, 1, 0, 2, 1, 0x00, 7},
    {link_slip, "SLIP", 0, 0, 0, 0, 0, 0, 0x00, 101},
    {link_ax25, "AX.25", 0, 7, 0, 0, 0, 0, 0x00, 101},
    {link_ppp, "PPP", 0, 0, 0, 0, 0, 0, 0x00, 101},
};

}  // namespace

const link_geometry* link_find(uint8_t link_class) {
  for (const auto& g : geometries)
    if (g.link_class == link_class) return &g;
  return nullptr;
}

bool link_dst_is_broadcast(const link_geometry& g, const uint8_t* frame, size_t len) {
  if (!link_has_dst(g, len)) return false;
  const uint8_t* d = frame + g.dst_offset;
  if (g.addr_len == 1) return d[0] == 0x00;   // ARCNET broadcast station
  static const uint8_t all_ones[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  static const uint8_t tr_broadcast[6] = {0xC0, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  if (std::memcmp(d, all_ones, 6) == 0) return true;
  return g.group_bit == 0x80 && std::memcmp(d, tr_broadcast, 6) == 0;
}

bool link_dst_is_multicast(const link_geometry& g, const uint8_t* frame, size_t len) {
  if (!link_has_dst(g, len) || g.group_bit == 0) return false;
  return (frame[g.dst_offset] & g.group_bit) != 0 && !link_dst_is_broadcast(g, frame, len);
}

}  // namespace emu
