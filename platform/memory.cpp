// Conventional memory: the first megabyte as one byte array, and the DOS
// memory pool handed out in paragraphs below 640 KiB (DPMI 0100h-0102h).
#include "platform/memory.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/machine.h"
#include "platform/services.h"

namespace emu {
namespace {

// Layout: vector table 0-3FFh, BIOS data 400h-4FFh, resident software
// (emulated drivers, the transfer buffer) from 0060h, the DOS pool above it.
constexpr uint16_t resident_first = 0x0060;
// Linear 20000h. Up to pool_end the pool holds 8000h paragraphs, 512 KiB, so a size or segment in
// it fits 16 bits.
constexpr uint16_t pool_first = 0x2000;
constexpr uint16_t pool_end = dos_mem_top >> 4;   // A000h
constexpr uint32_t bios_data_first = detail::live_from;
constexpr uint32_t bios_data_end = detail::plain_from;

constexpr uint16_t err_insufficient = 0x8008;
constexpr uint16_t err_invalid_value = 0x8021;
constexpr uint16_t err_invalid_selector = 0x8022;

// Selectors are LDT selectors with RPL 3, as a DPMI host hands them out.
constexpr int selector_first = 0x0107;
constexpr int selector_step = 8;

struct dos_block { uint16_t seg; uint16_t paras; bool used; };

struct memory_state {
  uint8_t bytes[conv_mem_size];
  uint16_t resident_next = resident_first;
  // A freed entry is only marked unused, never erased: erasing would shift the index, and so the
  // selector, of each later block.
  std::vector<dos_block> blocks;     // index i has selector first + i*step
  uint16_t last_error = 0;
  int fail_frees = 0;
  uint16_t fail_code = 0;
  bool nearptr_on = false;
  uint16_t nearptr_fail_code = 0;
};

memory_state& mem() {
  // The parentheses zero the byte array, which has no initializer of its own.
  static memory_state* m = new memory_state();   // lives until exit
  return *m;
}

void check_range(uint32_t lin, size_t len, const char* what) {
  // Tested by subtraction, since lin + len could wrap; the first test keeps the subtraction from
  // going below zero. A zero length at an address past the end is fatal too.
  if (lin >= conv_mem_size || len > conv_mem_size - lin)
    fatal("%s outside the first megabyte at linear %08Xh (%zu bytes)", what,
          unsigned(lin), len);
}

// Live BIOS words are refreshed on read; reads are also interrupt points.
// The stack reads the tick word twice at every clock reading: inline.
[[gnu::always_inline]] inline void before_read(uint32_t lin, size_t len) {
  // Comes first because conv_bytes is null until the machine is built.
  machine_init();
  if (lin < bios_data_end && lin + len > bios_data_first) {
    // Devices run before the refresh, so the words read show what the pumps have just done.
    interrupt_point();
    bios_refresh(lin, uint32_t(len));
  }
}

int fail(uint16_t code) {
  // Kept until the next failure or a reset; a successful call does not clear it.
  mem().last_error = code;
  return -1;
}

// First free block that fits, taken from an ordered list of used blocks.
int find_gap(int paras, uint16_t* seg_out, int* largest) {
  std::vector<dos_block> used;
  for (const auto& b : mem().blocks)
    if (b.used) used.push_back(b);
  std::sort(used.begin(), used.end(),
            [](const dos_block& a, const dos_block& b) { return a.seg < b.seg; });
  // With used blocks 2000h+100h and 2300h+50h the gaps are 0, 200h at 2100h and 7CB0h at 2350h: a
  // request for 180h gets 2100h, and largest is 7CB0h.
  uint32_t at = pool_first;
  int best = 0;
  bool found = false;
  auto gap = [&](uint32_t end) {
    int room = int(end - at);
    if (room > best) best = room;
    // The first fit is kept, but the walk goes on so that best covers every gap.
    if (!found && room >= paras) { if (seg_out) *seg_out = uint16_t(at); found = true; }
  };
  for (const auto& b : used) {
    gap(b.seg);
    at = uint32_t(b.seg) + b.paras;
  }
  gap(pool_end);
  if (largest) *largest = best;
  return found ? 0 : -1;
}

// The pointer leads into the vector: an allocation that adds an entry can invalidate it.
dos_block* block_of(int selector) {
  int off = selector - selector_first;
  // 010Fh is 8 past the first selector, index 1; 0108h falls between two selectors and is refused.
  if (off < 0 || off % selector_step) return nullptr;
  size_t i = size_t(off / selector_step);
  auto& bl = mem().blocks;
  if (i >= bl.size() || !bl[i].used) return nullptr;
  return &bl[i];
}

}  // namespace

void memory_install() { detail::conv_bytes = mem().bytes; }

void memory_reset() {
  detail::conv_bytes = nullptr;
  auto& m = mem();
  // The storage itself stays, so the next build starts from zeroed memory at the same address.
  std::memset(m.bytes, 0, sizeof m.bytes);
  m.resident_next = resident_first;
  m.blocks.clear();
  m.last_error = 0;
  m.fail_frees = 0;
  m.nearptr_on = false;
  m.nearptr_fail_code = 0;
}

uint8_t* conv_base() {
  machine_init();
  return detail::conv_bytes;
}

namespace detail {

uint8_t* conv_bytes = nullptr;

uint8_t peekb_checked(uint32_t lin) {
  check_range(lin, 1, "read");
  before_read(lin, 1);
  return conv_bytes[lin];
}

uint16_t peekw_checked(uint32_t lin) {
  check_range(lin, 2, "read");
  before_read(lin, 2);
  uint16_t v;
  // Copied bytewise because a DOS address may be odd.
  std::memcpy(&v, conv_bytes + lin, 2);
  return v;
}

uint32_t peekl_checked(uint32_t lin) {
  check_range(lin, 4, "read");
  before_read(lin, 4);
  uint32_t v;
  std::memcpy(&v, conv_bytes + lin, 4);
  return v;
}

void poke_checked(uint32_t lin, const void* src, size_t len) {
  check_range(lin, len, "write");
  machine_init();
  // A zero length may come with a null src, which memcpy does not allow.
  if (len) std::memcpy(mem().bytes + lin, src, len);
}

void dosmemget_checked(uint32_t lin, size_t len, void* dst) {
  check_range(lin, len, "read");
  // One interrupt point at most, before the copy: no pump runs halfway through the block.
  before_read(lin, len);
  if (len) std::memcpy(dst, conv_bytes + lin, len);
}

}  // namespace detail

void dosmemset(uint32_t lin, uint8_t value, size_t len) {
  check_range(lin, len, "write");
  machine_init();
  if (len) std::memset(mem().bytes + lin, value, len);
}

// Gives the segment, at least 2000h and so never mistaken for the -1 of a failure.
int dpmi_allocate_dos_memory(int paragraphs, int* selector, int* max_paragraphs) {
  machine_init();
  if (paragraphs <= 0 || paragraphs > 0xFFFF) {
    // 10000h paragraphs exceed the whole pool, so this call only measures the largest gap.
    if (max_paragraphs) find_gap(0x10000, nullptr, max_paragraphs);
    return fail(err_invalid_value);
  }
  uint16_t seg = 0;
  int largest = 0;
  if (find_gap(paragraphs, &seg, &largest) != 0) {
    if (max_paragraphs) *max_paragraphs = largest;
    return fail(err_insufficient);
  }
  auto& bl = mem().blocks;
  size_t i = 0;
  while (i < bl.size() && bl[i].used) ++i;   // reuse freed selectors
  // If 0107h was freed while 010Fh is in use, slot 0 and selector 0107h are handed out again,
  // perhaps with another segment.
  if (i == bl.size()) bl.push_back({});
  bl[i] = {seg, uint16_t(paragraphs), true};
  if (selector) *selector = selector_first + int(i) * selector_step;
  return seg;
}

int dpmi_free_dos_memory(int selector) {
  machine_init();
  auto& m = mem();
  // An injected failure comes before the selector is looked at: the block stays allocated, and a
  // bad selector uses up one failure as well.
  if (m.fail_frees > 0) {
    --m.fail_frees;
    return fail(m.fail_code);
  }
  dos_block* b = block_of(selector);
  if (!b) return fail(err_invalid_selector);
  // Adjacent free blocks need no merging, since find_gap works from the used ones alone. A second
  // free finds the entry unused and fails, unless the selector was handed out again.
  b->used = false;
  return 0;
}

int dpmi_resize_dos_memory(int selector, int paragraphs, int* max_paragraphs) {
  machine_init();
  dos_block* b = block_of(selector);
  if (!b) return fail(err_invalid_selector);
  if (paragraphs <= 0 || paragraphs > 0xFFFF) return fail(err_invalid_value);
  // The block stays where it is: room is what lies up to the next used block.
  uint32_t end = pool_end;
  for (const auto& o : mem().blocks)
    if (o.used && o.seg > b->seg && o.seg < end) end = o.seg;
  // Room includes the block's own paragraphs: at 2000h with the next used block at 2300h it is
  // 300h.
  int room = int(end - b->seg);
  if (paragraphs > room) {
    if (max_paragraphs) *max_paragraphs = room;
    return fail(err_insufficient);
  }
  b->paras = uint16_t(paragraphs);
  return 0;
}

uint16_t dpmi_last_error() { return mem().last_error; }

void dpmi_inject_free_failure(int n, uint16_t code) {
  mem().fail_frees = n;
  mem().fail_code = code;
}

int nearptr_enable() {
  machine_init();
  auto& m = mem();
  if (m.nearptr_fail_code) {
    uint16_t code = m.nearptr_fail_code;
    m.nearptr_fail_code = 0;
    // Only records the code; this call reports failure as 0, not -1. The injected code was cleared
    // above, so the next call succeeds.
    fail(code);
    return 0;
  }
  m.nearptr_on = true;
  return 1;
}

bool nearptr_enabled() { return mem().nearptr_on; }

void dpmi_inject_nearptr_failure(uint16_t code) { mem().nearptr_fail_code = code; }

uint16_t reserve_resident(int paragraphs) {
  machine_init();
  auto& m = mem();
  // From 0060h to 2000h there are 1FA0h paragraphs, handed out upwards and given back only by
  // memory_reset. After a first request of 10h the next caller gets 0070h.
  if (paragraphs <= 0 || paragraphs > pool_first - m.resident_next)
    fatal("resident area full: %d paragraphs asked, %d left", paragraphs,
          pool_first - m.resident_next);
  uint16_t seg = m.resident_next;
  m.resident_next = uint16_t(m.resident_next + paragraphs);
  return seg;
}

}  // namespace emu
