/*
 * Keeps the last IPv4 and TCP headers of recent connections, separately for each direction, and
 * counts the packets seen. vj_note updates this state frame by frame; vj_publish copies it into
 * emulated memory as a record followed by linked slots. The copy does not follow later frames, so
 * it must be published again to show them.
 */
#include "platform/pktdrv_vj.h"

#include <strings.h>

#include <cstring>

#include "platform/memory.h"

namespace emu {
namespace {

// Where the IPv4 packet of a frame starts, or -1 when the frame holds none.
long ipv4_start(const link_geometry& g, const uint8_t* frame, size_t len) {
  // On Ethernet the type is at 12 and the packet at 14, so a frame needs at least 34 bytes; on a
  // serial class the packet starts at 0.
  size_t at = g.header_len;
  if (!link_is_serial(g)) {
    if (g.type_len != 2 || len < size_t(g.type_offset) + 2) return -1;
    if (frame[g.type_offset] != 0x08 || frame[g.type_offset + 1] != 0x00) return -1;
  }
  if (len < at + 20 || (frame[at] >> 4) != 4 || (frame[at] & 0x0F) < 5) return -1;
  if (len < at + size_t(frame[at] & 0x0F) * 4) return -1;
  return long(at);
}

// The connection's slot, taking one over (the oldest) for a new connection.
vj_slot& slot_for(vj_way& w, const uint8_t* ip, const uint8_t* tcp, bool* miss) {
  for (int i = 0; i < w.in_use; ++i) {
    const uint8_t* h = w.slots[i].headers;
    size_t ihl = size_t(h[0] & 0x0F) * 4;
    // A connection is matched by both IP addresses (8 bytes from offset 12) and both TCP ports.
    // The ports are found with the saved packet's own header length, which may differ from the new
    // one's.
    if (std::memcmp(h + 12, ip + 12, 8) == 0 && std::memcmp(h + ihl, tcp, 4) == 0) {
      *miss = false;
      return w.slots[i];
    }
  }
  *miss = true;
  int i;
  if (w.in_use < vj_slots_per_way) {
    i = w.in_use++;
  } else {
    // Slots are taken over in the order they were filled, in turn 0, 1, 2, 3, 0, however recently
    // they were used.
    i = w.oldest;
    w.oldest = (w.oldest + 1) % vj_slots_per_way;
  }
  w.slots[i].used = true;
  w.slots[i].id = uint8_t(i);
  return w.slots[i];
}

// Low byte first, as the emulated x86 program reads it: 0x1234 is stored as 34 12.
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

bool vj_driver_name(const char* name) {
  return strcasecmp(name, "PPPD220F") == 0 || strcasecmp(name, "LADSoftPPP$") == 0;
}

void vj_note(vj_state& s, bool tx, const link_geometry& g, const uint8_t* frame, size_t len) {
  long at = ipv4_start(g, frame, len);
  if (at < 0) {
    // Sent frames without IPv4 count here as well; received ones that are not TCP are not counted.
    if (tx) ++s.tx_non_tcp;
    return;
  }
  const uint8_t* ip = frame + at;
  size_t ihl = size_t(ip[0] & 0x0F) * 4;
  size_t room = len - size_t(at);
  bool tcp = ip[9] == 6 && room >= ihl + 20 && (ip[ihl + 12] >> 4) >= 5;
  if (!tcp) {
    if (tx) ++s.tx_non_tcp;
    return;
  }
  const uint8_t* th = ip + ihl;
  size_t keep = ihl + size_t(th[12] >> 4) * 4;
  // The TCP options may run past the end of the frame, so only bytes that are present are copied.
  if (keep > room) keep = room;
  if (keep > sizeof(vj_slot::headers)) keep = sizeof(vj_slot::headers);
  vj_way& w = tx ? s.tx : s.rx;
  bool miss = false;
  vj_slot& slot = slot_for(w, ip, th, &miss);
  // A shorter header must not leave the tail of an earlier one behind it.
  std::memset(slot.headers, 0, sizeof slot.headers);
  std::memcpy(slot.headers, ip, keep);
  w.recent = slot.id;
  if (tx) {
    ++s.tx_tcp;
    ++s.searches;
    if (miss) ++s.misses;
  } else {
    ++s.rx_tcp;
  }
}

void vj_publish(const vj_state& s, uint16_t seg, uint16_t offset) {
  const uint16_t tx_first = uint16_t(offset + vj_record_len);
  // With offset 0 the sent slots start at 58 and the received ones at 58 + 4 * 123 = 550.
  const uint16_t rx_first = uint16_t(tx_first + vj_slots_per_way * vj_slot_len);
  uint8_t rec[vj_record_len] = {};
  put16(rec + 0, s.tx.in_use ? tx_first : 0);
  put16(rec + 2, s.rx.in_use ? rx_first : 0);
  rec[4] = uint8_t(s.tx.in_use);
  rec[5] = uint8_t(s.rx.in_use);
  rec[6] = uint8_t(s.tx.oldest);
  rec[7] = s.tx.recent;
  rec[8] = s.rx.recent;
  put32(rec + 10, s.tx_non_tcp);
  put32(rec + 14, s.tx_tcp);
  put32(rec + 18, s.tx_tcp);     // nothing is compressed: every TCP packet goes as it is
  put32(rec + 26, s.searches);
  put32(rec + 30, s.misses);
  put32(rec + 34, s.rx_tcp);
  dosmemput(rec, sizeof rec, linear(seg, offset));
  const vj_way* ways[2] = {&s.tx, &s.rx};
  const uint16_t firsts[2] = {tx_first, rx_first};
  for (int k = 0; k < 2; ++k) {
    const vj_way& w = *ways[k];
    for (int i = 0; i < vj_slots_per_way; ++i) {
      uint8_t out[vj_slot_len] = {};
      uint16_t here = uint16_t(firsts[k] + i * vj_slot_len);
      if (i < w.in_use) {
        out[0] = w.slots[i].id;
        // The last slot in use has 0 as its next offset, which ends the chain; unused slots are
        // written as zeros.
        put16(out + 1, i + 1 < w.in_use ? uint16_t(here + vj_slot_len) : 0);
        std::memcpy(out + 3, w.slots[i].headers, sizeof w.slots[i].headers);
      }
      dosmemput(out, sizeof out, linear(seg, here));
    }
  }
}

}  // namespace emu
