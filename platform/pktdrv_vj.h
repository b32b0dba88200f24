// The compression statistics two DOS PPP drivers offer as a vendor function:
// a 58-byte record of Van Jacobson header-compression counts and, in driver
// memory, chains of 123-byte connection-state slots (id, offset of the next
// slot, the saved IPv4 and TCP headers), one chain each way.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/pktdrv_link.h"

namespace emu {

constexpr size_t vj_record_len = 58;
constexpr size_t vj_slot_len = 123;
constexpr int vj_slots_per_way = 4;
// Driver memory the record and the 2 x vj_slots_per_way slots take.
constexpr size_t vj_memory_len = vj_record_len + 2 * vj_slots_per_way * vj_slot_len;

// Driver names that carry the extension (compared ignoring case).
bool vj_driver_name(const char* name);

struct vj_slot {
  bool used;
  uint8_t id;
  uint8_t headers[vj_slot_len - 3];   // IPv4 header, then TCP header
};

struct vj_way {
  vj_slot slots[vj_slots_per_way];
  int in_use;
  int oldest;      // slot to take over when every slot is in use
  uint8_t recent;  // id of the slot used last
};

struct vj_state {
  vj_way tx, rx;
  uint32_t tx_non_tcp, tx_tcp, searches, misses, rx_tcp;
};

// Notes one frame the card sent (tx) or handed up (rx).
void vj_note(vj_state& s, bool tx, const link_geometry& g, const uint8_t* frame, size_t len);

// Writes the record at seg:offset and the slots right after it; the slot
// offsets in the record and the chains are relative to seg.
void vj_publish(const vj_state& s, uint16_t seg, uint16_t offset);

}  // namespace emu
