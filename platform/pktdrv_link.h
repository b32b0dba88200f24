// Link classes of the Packet Driver interface as the emulated network card
// sees them: where a frame's addresses and type lie, and which destinations
// are broadcast or multicast.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace emu {

enum link_class_id : uint8_t {
  link_ethernet = 1,
  link_token_ring = 3,
  link_slip = 6,
  link_arcnet = 8,
  link_ax25 = 9,
  link_fddi = 12,
  link_token_ring_alt = 17,
  link_ppp = 18,
};

struct link_geometry {
  uint8_t link_class;
  const char* name;
  uint8_t header_len;   // bytes before the network-layer packet; 0 = serial
  uint8_t addr_len;     // hardware address length (AX.25 has one, unframed)
  uint8_t dst_offset;   // destination address inside the header
  uint8_t src_offset;
  uint8_t type_offset;  // type field inside the header
  uint8_t type_len;     // 0: the medium carries no type field
  uint8_t group_bit;    // first-byte bit that marks a group destination
  uint16_t pcap_type;   // capture file link type
};

// The geometry of a class, or null for a class no card here speaks.
const link_geometry* link_find(uint8_t link_class);

// Serial classes carry bare network packets: no link header, no addresses
// in the frame, so every frame is for us.
inline bool link_is_serial(const link_geometry& g) { return g.header_len == 0; }

// Whether n bytes (a type field, an address: a handful) agree. The card
// compares them on every frame each way: compares of a known size the
// compiler keeps in line, where the C library's compare is a call that costs
// more than the bytes.
inline bool link_bytes_equal(const uint8_t* a, const uint8_t* b, size_t n) {
  if (n == 2) return std::memcmp(a, b, 2) == 0;   // an Ethernet type
  if (n == 6) return std::memcmp(a, b, 6) == 0;   // an IEEE 802 address
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Destination tests on a frame of len bytes; false on a serial class or a
// frame too short to hold a destination.
inline bool link_has_dst(const link_geometry& g, size_t len) {
  return !link_is_serial(g) && len >= size_t(g.dst_offset) + g.addr_len;
}
bool link_dst_is_broadcast(const link_geometry& g, const uint8_t* frame, size_t len);
// A group destination other than broadcast.
bool link_dst_is_multicast(const link_geometry& g, const uint8_t* frame, size_t len);
inline bool link_dst_equals(const link_geometry& g, const uint8_t* frame, size_t len,
                            const uint8_t* addr) {
  return link_has_dst(g, len) && link_bytes_equal(frame + g.dst_offset, addr, g.addr_len);
}

}  // namespace emu
