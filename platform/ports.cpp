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

// A plain pointer, without the guarded static's cost; the list lives until
// exit.
constinit std::vector<claim>* claim_list = nullptr;

std::vector<claim>& claims() {
  if (!claim_list) claim_list = new std::vector<claim>();
  return *claim_list;
}

// The claim that answers each port of the ISA range (null: none), made anew
// at every claim and release: the 8254 is read at every clock reading, three
// ports each time, and a walk of the claims cost more than the device's work.
constexpr uint32_t isa_ports = 0x400;
constinit const claim* isa_owner[isa_ports] = {};

// The newest claim wins, so a device can be replaced by claiming again.
const claim* find_claim(uint16_t port) {
  auto& c = claims();
  for (size_t i = c.size(); i-- > 0;)
    if (port >= c[i].first && port <= c[i].last) return &c[i];
  return nullptr;
}

void index_claims() {
  for (uint32_t port = 0; port < isa_ports; ++port)
    isa_owner[port] = find_claim(uint16_t(port));
}

const claim* find(uint16_t port) {
  return port < isa_ports ? isa_owner[port] : find_claim(port);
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
