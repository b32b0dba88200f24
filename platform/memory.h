// Conventional memory of the emulated DOS machine: the first megabyte, with
// the interrupt vector table at 0, the BIOS data area at 0x400 and DOS memory
// handed out in paragraphs below 640 KiB.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace emu {

constexpr uint32_t conv_mem_size = 0x100000;   // 1 MiB
constexpr uint32_t dos_mem_top   = 0xA0000;    // 640 KiB
constexpr uint16_t first_mb_selector = 0x00F8; // the "whole first megabyte" selector

inline constexpr uint32_t linear(uint16_t seg, uint16_t off) {
  return (uint32_t(seg) << 4) + off;
}

// Host pointer to linear address 0 (the near-pointer base of the first MiB).
// Accesses through it bypass the checks and the refresh of live BIOS data.
uint8_t* conv_base();

// Checked accesses by linear address. An access outside the first megabyte is
// a fatal error naming the address. Reads of the BIOS data area refresh its
// live fields (the tick count at 0040:006C, the keyboard buffer) first.
namespace detail {
// The first megabyte while the machine is up, null before (the first access
// starts it). Outside the BIOS data area a read or a write is a plain copy:
// the stack reads its receive ring many times in every pass, and the vector
// table at every interrupt, so that is done here and the rest goes through
// the checked calls.
extern uint8_t* conv_bytes;
constexpr uint32_t live_from = 0x400;
constexpr uint32_t plain_from = 0x500;
uint8_t  peekb_checked(uint32_t lin);
uint16_t peekw_checked(uint32_t lin);
uint32_t peekl_checked(uint32_t lin);
void poke_checked(uint32_t lin, const void* src, size_t len);
void dosmemget_checked(uint32_t lin, size_t len, void* dst);
// The checked read of the BIOS tick word at 0040:006C (an interrupt point and
// the refresh of the word and the midnight flag, as peekl_checked does), by a
// path of its own: the stack reads it twice at every clock reading.
constexpr uint32_t tick_word_at = 0x46C;
uint32_t peek_tick_word();
// The checked read of the keyboard buffer's head or tail word (0040:001A,
// 0040:001C), or of both in one dword at the head: an interrupt point and
// the refresh of the keyboard's words, as peekw_checked and peekl_checked
// do, by a path of its own: a program waiting for a key compares the two at
// every pass of its loop.
constexpr uint32_t keyboard_head_at = 0x41A;
constexpr uint32_t keyboard_tail_at = 0x41C;
uint32_t peek_keyboard_words(uint32_t lin, size_t len);
inline bool plain_read(uint32_t lin, size_t len) {
  if (!conv_bytes || len > conv_mem_size || lin > conv_mem_size - len) return false;
  return lin >= plain_from || lin + len <= live_from;
}
inline bool plain_write(uint32_t lin, size_t len) {
  return conv_bytes && len <= conv_mem_size && lin <= conv_mem_size - len;
}
}  // namespace detail

// The machine is little-endian, as the emulated one.
inline uint8_t peekb(uint32_t lin) {
  return detail::plain_read(lin, 1) ? detail::conv_bytes[lin] : detail::peekb_checked(lin);
}
inline uint16_t peekw(uint32_t lin) {
  if (__builtin_constant_p(lin) && (lin == detail::keyboard_head_at || lin == detail::keyboard_tail_at))
    return uint16_t(detail::peek_keyboard_words(lin, 2));
  if (!detail::plain_read(lin, 2)) return detail::peekw_checked(lin);
  uint16_t v;
  std::memcpy(&v, detail::conv_bytes + lin, 2);
  return v;
}
inline uint32_t peekl(uint32_t lin) {
  if (__builtin_constant_p(lin) && lin == detail::tick_word_at) return detail::peek_tick_word();
  if (__builtin_constant_p(lin) && lin == detail::keyboard_head_at)
    return detail::peek_keyboard_words(lin, 4);
  if (!detail::plain_read(lin, 4)) return detail::peekl_checked(lin);
  uint32_t v;
  std::memcpy(&v, detail::conv_bytes + lin, 4);
  return v;
}
inline void pokeb(uint32_t lin, uint8_t v) {
  if (detail::plain_write(lin, 1)) detail::conv_bytes[lin] = v;
  else detail::poke_checked(lin, &v, 1);
}
inline void pokew(uint32_t lin, uint16_t v) {
  if (detail::plain_write(lin, 2)) std::memcpy(detail::conv_bytes + lin, &v, 2);
  else detail::poke_checked(lin, &v, 2);
}
inline void pokel(uint32_t lin, uint32_t v) {
  if (detail::plain_write(lin, 4)) std::memcpy(detail::conv_bytes + lin, &v, 4);
  else detail::poke_checked(lin, &v, 4);
}
inline void dosmemget(uint32_t lin, size_t len, void* dst) {
  if (!detail::plain_read(lin, len)) return detail::dosmemget_checked(lin, len, dst);
  if (len) std::memcpy(dst, detail::conv_bytes + lin, len);
}
inline void dosmemput(const void* src, size_t len, uint32_t lin) {
  if (!detail::plain_write(lin, len)) return detail::poke_checked(lin, src, len);
  if (len) std::memcpy(detail::conv_bytes + lin, src, len);
}
void dosmemset(uint32_t lin, uint8_t value, size_t len);

// DOS memory allocation (DPMI functions 0100h and 0101h). Allocate returns the
// real-mode segment, or -1 with the DPMI error code (0x8008 "insufficient
// memory", with the largest free block in *max_paragraphs when given).
int  dpmi_allocate_dos_memory(int paragraphs, int* selector, int* max_paragraphs = nullptr);
// 0 on success, -1 with the DPMI error code (0x8022 "invalid selector").
int  dpmi_free_dos_memory(int selector);
int  dpmi_resize_dos_memory(int selector, int paragraphs, int* max_paragraphs = nullptr);
uint16_t dpmi_last_error();       // DPMI error code of the last failed call
// Tests: make the next n frees fail with `code`.
void dpmi_inject_free_failure(int n, uint16_t code);

// Near pointers (the run-time's enable call: DPMI set-segment-limit on the
// program's data selectors). Afterwards conv_base() plus a linear address is
// a pointer the program may use directly. 1 on success; 0 with the DPMI error
// code in dpmi_last_error() when the host refuses.
int  nearptr_enable();
bool nearptr_enabled();
// Tests: the next enable fails with `code`, as hosts that refuse a 4 GiB
// limit answer (0x8025 "invalid linear address").
void dpmi_inject_nearptr_failure(uint16_t code);

// Paragraphs reserved for resident software (emulated drivers' code and data),
// below the DOS memory pool. Returns the segment.
uint16_t reserve_resident(int paragraphs);

}  // namespace emu
