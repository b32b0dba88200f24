// The configuration registers of a Cyrix processor: index port 22h, data
// port 23h. Present only while the emulated CPU is a Cyrix part. Registers
// from E8h up (CCR4, CCR5 ...) answer only while CCR3's MAPEN field (bits
// 4-7) is 1, as on the chip; DIR0 and DIR1 always answer.
#include "platform/ports.h"
#include "platform/services.h"

namespace emu {
namespace {

struct cyrix_state {
  bool present = false;
  uint8_t index = 0;
  bool index_set = false;        // each data access needs a fresh index write
  uint8_t regs[256] = {};
};

cyrix_state& cy() {
  static cyrix_state* c = new cyrix_state();
  return *c;
}

constexpr uint8_t ccr3 = 0xC3, ccr4 = 0xE8, dir0 = 0xFE, dir1 = 0xFF;

bool mapped(uint8_t reg) {
  if (reg == dir0 || reg == dir1 || reg < 0xE8) return true;
  return (cy().regs[ccr3] & 0xF0) == 0x10;
}

uint8_t cy_in(void*, uint16_t port) {
  auto& c = cy();
  if (port != 0x23 || !c.index_set) return 0xFF;
  c.index_set = false;
  return mapped(c.index) ? c.regs[c.index] : 0xFF;
}

void cy_out(void*, uint16_t port, uint8_t v) {
  auto& c = cy();
  if (port == 0x22) {
    c.index = v;
    c.index_set = true;
    return;
  }
  if (!c.index_set) return;
  c.index_set = false;
  if (c.index == dir0 || c.index == dir1 || !mapped(c.index)) return;
  c.regs[c.index] = v;
}

}  // namespace

void cyrix_set_present(bool on, uint8_t dir0_value) {
  auto& c = cy();
  c = cyrix_state{};
  c.present = on;
  if (!on) {
    port_release(0x22, 0x23);
    return;
  }
  c.regs[dir0] = dir0_value;
  c.regs[dir1] = 0x05;
  port_claim(0x22, 0x23, {cy_in, cy_out, nullptr});
}

bool cyrix_cpuid_enabled() { return cy().present && (cy().regs[ccr4] & 0x80); }

void cyrix_reset() { cy() = cyrix_state{}; }

}  // namespace emu
