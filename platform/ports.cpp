// Port I/O dispatch: devices claim ranges of ports; what no device claims
// reads as a floating bus (FFh) and swallows writes.
#include "platform/ports.h"

#include <cstddef>
#include <vector>

#include "platform/machine.h"
#include "platform/services.h"

namespace emu {
namespace {

struct claim { uint16_t first, last; port_ops ops; };

std::vector<claim>& claims() {
  static std::vector<claim>* c = new std::vector<claim>();
  return *c;
}

// The claim that answers each port of the ISA range, by index + 1 (0: none):
// the 8254 is read at every clock reading, three ports each time, and a walk
// of the claims cost more than the device's work.
constexpr uint32_t isa_ports = 0x400;
constinit uint16_t isa_owner[isa_ports] = {};

// The newest claim wins, so a device can be replaced by claiming again.
const claim* find_claim(uint16_t port) {
  auto& c = claims();
  for (size_t i = c.size(); i-- > 0;)
    if (port >= c[i].first && port <= c[i].last) return &c[i];
  return nullptr;
}

void index_claims() {
  auto& c = claims();
  for (uint32_t port = 0; port < isa_ports; ++port) {
    const claim* k = find_claim(uint16_t(port));
    isa_owner[port] = k ? uint16_t(k - c.data() + 1) : 0;
  }
}

const claim* find(uint16_t port) {
  if (port >= isa_ports) return find_claim(port);
  uint16_t k = isa_owner[port];
  return k ? &claims()[k - 1] : nullptr;
}

}  // namespace

void port_claim(uint16_t first, uint16_t last, const port_ops& ops) {
  if (first > last || !ops.in || !ops.out)
    fatal("bad claim of ports %04Xh-%04Xh", first, last);
  port_release(first, last);
  claims().push_back({first, last, ops});
  index_claims();
}

void port_release(uint16_t first, uint16_t last) {
  auto& c = claims();
  for (size_t i = c.size(); i-- > 0;)
    if (c[i].first == first && c[i].last == last) c.erase(c.begin() + long(i));
  index_claims();
}

uint8_t inportb(uint16_t port) {
  machine_init();
  interrupt_point();
  const claim* c = find(port);
  return c ? c->ops.in(c->ops.ctx, port) : 0xFF;
}

void outportb(uint16_t port, uint8_t value) {
  machine_init();
  interrupt_point();
  if (const claim* c = find(port)) c->ops.out(c->ops.ctx, port, value);
}

// A word access to byte-wide devices is two byte accesses, low port first.
uint16_t inportw(uint16_t port) {
  uint8_t lo = inportb(port);
  uint8_t hi = inportb(uint16_t(port + 1));
  return uint16_t(lo | hi << 8);
}

void outportw(uint16_t port, uint16_t value) {
  outportb(port, uint8_t(value));
  outportb(uint16_t(port + 1), uint8_t(value >> 8));
}

void ports_reset() {
  claims().clear();
  index_claims();
}

}  // namespace emu
