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

// The newest claim wins, so a device can be replaced by claiming again.
const claim* find_claim(uint16_t port) {
  auto& c = claims();
  for (size_t i = c.size(); i-- > 0;)
    if (port >= c[i].first && port <= c[i].last) return &c[i];
  return nullptr;
}

void index_claims() {
  for (uint32_t port = 0; port < detail::isa_ports; ++port) {
    const claim* c = find_claim(uint16_t(port));
    detail::isa_ops[port] = c ? c->ops : port_ops{};
  }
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

namespace detail {

constinit port_ops isa_ops[isa_ports] = {};

uint8_t inportb_above(uint16_t port) {
  const claim* c = find_claim(port);
  return c ? c->ops.in(c->ops.ctx, port) : 0xFF;
}

void outportb_above(uint16_t port, uint8_t value) {
  if (const claim* c = find_claim(port)) c->ops.out(c->ops.ctx, port, value);
}

}  // namespace detail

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
