// Real-mode interrupts and far calls: native handlers bound to real-mode
// addresses, found through the vector table in conventional memory.
#include "platform/dpmi.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <vector>

#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/memory.h"
#include "platform/services.h"

namespace emu {
namespace {

struct binding { rm_handler fn; void* ctx; };

struct dpmi_state {
  std::map<uint32_t, binding> bound;   // by linear address: aliases of seg:off meet
};

dpmi_state& st() {
  static dpmi_state* s = new dpmi_state();
  return *s;
}

// The packet driver's entry and the receiver's two calls are made for every
// frame, in turn: the last few addresses called answer without a search of
// the bindings. An empty row holds an address far past the first megabyte
// and the HMA, where no real-mode code lies, so a row is one compare.
constexpr uint32_t no_call = 0xFFFFFFFF;
struct recent_call {
  uint32_t lin = no_call;
  binding b{};
};
constexpr unsigned recent_calls = 4;
struct recent_calls_state {
  recent_call row[recent_calls]{};
  unsigned next = 0;             // the row the next miss replaces
};
constinit recent_calls_state recent{};

void forget_last_call() { recent = recent_calls_state{}; }

const binding* recent_binding(uint32_t lin) {
  for (const recent_call& r : recent.row)
    if (r.lin == lin) return &r.b;
  return nullptr;
}

void check_vector(int vector) {
  if (vector < 0 || vector > 0xFF) fatal("interrupt vector %d out of range", vector);
}

// vector < 0: a far call. The name of the call is made only for the message:
// formatting it on every interrupt would cost more than the lookup.
void call_bound(uint16_t seg, uint16_t off, dpmi_regs& regs, int vector) {
  const uint32_t lin = linear(seg, off);
  const binding* known = recent_binding(lin);
  if (!known) {
    auto it = st().bound.find(lin);
    if (it == st().bound.end()) {
      if (vector < 0) fatal("far call to %04X:%04X, where no code is bound", seg, off);
      fatal("INT %02Xh to %04X:%04X, where no code is bound", unsigned(vector), seg, off);
    }
    recent_call& r = recent.row[recent.next];
    recent.next = (recent.next + 1) % recent_calls;
    r = {lin, it->second};
    known = &r.b;
  }
  binding b = *known;          // the handler may rebind its own address
  b.fn(regs, b.ctx);
}

}  // namespace

namespace detail {
constinit bool if_flag = true;
}  // namespace detail

void dpmi_reset() {
  st().bound.clear();
  forget_last_call();
  detail::if_flag = true;
}

void rm_bind(uint16_t seg, uint16_t off, rm_handler fn, void* ctx) {
  machine_init();
  if (!fn) fatal("binding a null handler at %04X:%04X", seg, off);
  st().bound[linear(seg, off)] = {fn, ctx};
  forget_last_call();
}

void rm_unbind(uint16_t seg, uint16_t off) {
  st().bound.erase(linear(seg, off));
  forget_last_call();
}

bool rm_is_bound(uint16_t seg, uint16_t off) {
  return st().bound.count(linear(seg, off)) != 0;
}

void set_rm_vector(int vector, uint16_t seg, uint16_t off) {
  check_vector(vector);
  pokew(uint32_t(vector) * 4, off);
  pokew(uint32_t(vector) * 4 + 2, seg);
}

namespace {
// The offset word, then the segment word: one little-endian dword. Read at
// every interrupt (a send of a frame is one): in line.
inline uint32_t vector_entry(int vector) { return peekl(uint32_t(vector) * 4); }
}  // namespace

uint32_t get_rm_vector(int vector) {
  check_vector(vector);
  return vector_entry(vector);
}

int dpmi_int(int vector, dpmi_regs* regs) {
  machine_init();
  check_vector(vector);
  if (!regs) fatal("INT %02Xh with no register block", vector);
  interrupt_point();
  uint32_t v = vector_entry(vector);
  regs->x.flags = 0;
  call_bound(uint16_t(v >> 16), uint16_t(v), *regs, vector);
  return 0;
}

int dpmi_call_far(dpmi_regs* regs) {
  machine_init();
  if (!regs) fatal("far call with no register block");
  interrupt_point();
  call_bound(regs->x.cs, regs->x.ip, *regs, -1);
  return 0;
}

}  // namespace emu
