// Real-mode interrupts and far calls of the emulated machine. A segment:offset
// address is bound to a native handler; the interrupt vector table in
// conventional memory points at such addresses, so a vector search that reads
// memory (signatures at the handler) sees what a DOS program would.
#pragma once
#include <cstdint>

#include "platform/machine.h"

namespace emu {

// The 50-byte real-mode register block of the DPMI simulate-interrupt calls.
// Packed to 2: the flags and segment words follow the eight dwords directly.
#pragma pack(push, 2)
union dpmi_regs {
  struct {
    uint32_t edi, esi, ebp, res, ebx, edx, ecx, eax;
  } d;
  struct {
    uint16_t di, di_hi, si, si_hi, bp, bp_hi, res, res_hi;
    uint16_t bx, bx_hi, dx, dx_hi, cx, cx_hi, ax, ax_hi;
    uint16_t flags, es, ds, fs, gs, ip, cs, sp, ss;
  } x;
  struct {
    uint8_t edi[4], esi[4], ebp[4], res[4];
    uint8_t bl, bh, ebx_b2, ebx_b3, dl, dh, edx_b2, edx_b3;
    uint8_t cl, ch, ecx_b2, ecx_b3, al, ah, eax_b2, eax_b3;
  } h;
};
#pragma pack(pop)
static_assert(sizeof(dpmi_regs) == 50, "real-mode register block is 50 bytes");

constexpr uint16_t flag_carry = 0x0001;
constexpr uint16_t flag_zero  = 0x0040;
constexpr uint16_t flag_if    = 0x0200;

// A native routine standing at a real-mode address. It works only on the
// register block and conventional memory, as real-mode code would.
using rm_handler = void (*)(dpmi_regs& regs, void* ctx);

// Bind / unbind a handler at seg:off. Binding the same address again replaces it.
void rm_bind(uint16_t seg, uint16_t off, rm_handler fn, void* ctx);
void rm_unbind(uint16_t seg, uint16_t off);
bool rm_is_bound(uint16_t seg, uint16_t off);

// Real-mode interrupt vectors (the table at linear 0).
void     set_rm_vector(int vector, uint16_t seg, uint16_t off);
uint32_t get_rm_vector(int vector);   // seg << 16 | off

// Simulate a real-mode interrupt (DPMI 0300h): looks up the vector and calls
// what is bound there. The flags word of the block is cleared before the call.
// Returns 0; a vector pointing at an unbound address is a fatal error naming it.
int dpmi_int(int vector, dpmi_regs* regs);
// Call a real-mode procedure with far return (DPMI 0301h) at regs->x.cs:ip.
int dpmi_call_far(dpmi_regs* regs);

// Virtual interrupt flag (detail::if_flag, machine.h). Emulated devices
// deliver only while it is set. The stack clears and sets it around every
// clock reading and ring access, and every interrupt point asks it: inline.
// CLI; returns nothing, like the run-time's.
inline void disable() { detail::if_flag = false; }
// STI; an interrupt point.
inline void enable() {
  detail::if_flag = true;
  interrupt_point();
}
inline bool interrupts_enabled() { return detail::if_flag; }

// Give up the time slice (INT 2Fh AX=1680h also lands here): runs the
// interrupt points and, unless a device gave the program something since the
// last yield, sleeps until a device's descriptor or stdin has data, a signal
// comes or the machine's clock reaches its next millisecond; then runs them
// again.
void dpmi_yield();
// How the last dpmi_yield on the host clock ended (tests): it had work at
// once and did not sleep, or it woke for a device, a key, a signal, or the
// next millisecond.
enum class yield_end { not_slept, device, key, signal, time };
yield_end last_yield_end();

}  // namespace emu
