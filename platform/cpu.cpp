// Processor probes. CPUID, RDTSC, the EFLAGS toggles and FNINIT are the real
// instructions; privileged probes answer as ring 3 would. A profile (tests,
// or KIWA_CPU = "386", "486", "cyrix", "no-tsc") makes the machine look like
// an older processor, whose missing instructions then are misuse.
#include "platform/cpu.h"

#include <cpuid.h>

#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/memory.h"
#include "platform/services.h"

namespace emu {
namespace {

constexpr uint32_t eflags_ac = 1u << 18;
constexpr uint32_t eflags_id = 1u << 21;
constexpr uint16_t emu_cs = 0x00A7;
constexpr uint16_t emu_ds = 0x00AF;
constexpr uint8_t cyrix_6x86_dir0 = 0x31;

struct cpu_state {
  bool overridden = false;
  cpu_profile profile{};
  uint16_t fs = 0, gs = 0;
};

cpu_state& cpu() {
  static cpu_state* c = new cpu_state();
  return *c;
}

// Flips one EFLAGS bit and puts the flags back at once: with AC set, Linux
// turns any misaligned access into SIGBUS, and nothing runs in between here.
bool eflags_bit_toggles(uint32_t bit) {
  uint32_t before, after;
  asm volatile(
      "pushfl\n\t"
      "popl %0\n\t"
      "movl %0, %1\n\t"
      "xorl %2, %1\n\t"
      "pushl %1\n\t"
      "popfl\n\t"
      "pushfl\n\t"
      "popl %1\n\t"
      "pushl %0\n\t"
      "popfl\n\t"
      : "=&r"(before), "=&r"(after)
      : "r"(bit)
      : "cc", "memory");
  return ((before ^ after) & bit) != 0;
}

// FNINIT resets the x87 unit the compiler uses; save and restore around it.
bool host_fpu() {
  alignas(4) uint8_t saved[108];
  uint16_t sw = 0xFFFF;
  asm volatile(
      "fnsave %1\n\t"
      "fninit\n\t"
      "fnstsw %0\n\t"
      "frstor %1\n\t"
      : "=m"(sw), "+m"(saved)
      :
      : "memory");
  return (sw & 0xFF) == 0;
}

bool host_div_leaves_flags() {
  uint8_t ah = 0;
  asm volatile(
      "xorl %%eax, %%eax\n\t"
      "sahf\n\t"
      "movw $5, %%ax\n\t"
      "movb $2, %%cl\n\t"
      "divb %%cl\n\t"
      "lahf\n\t"
      "movb %%ah, %0\n\t"
      : "=m"(ah)
      :
      : "eax", "ecx", "cc");
  return ah == 2;
}

cpuid_result host_cpuid(uint32_t leaf, uint32_t sub) {
  cpuid_result r{};
  __cpuid_count(leaf, sub, r.eax, r.ebx, r.ecx, r.edx);
  return r;
}

bool host_has_tsc() { return (host_cpuid(1, 0).edx & 0x10) != 0; }

bool emulated_cpuid_on() {
  const auto& p = cpu().profile;
  return p.has_cpuid || (p.cyrix && cyrix_cpuid_enabled());
}

void put_vendor(cpuid_result& r, const char* v) {
  std::memcpy(&r.ebx, v, 4);
  std::memcpy(&r.edx, v + 4, 4);
  std::memcpy(&r.ecx, v + 8, 4);
}

cpuid_result emulated_cpuid(uint32_t leaf) {
  const auto& p = cpu().profile;
  cpuid_result r{};
  if (leaf == 0) {
    r.eax = 1;
    put_vendor(r, p.cyrix ? "CyrixInstead" : "GenuineIntel");
  } else if (leaf == 1) {
    r.eax = uint32_t(p.family & 0xF) << 8 | 2u << 4 | 1u;   // model 2, stepping 1
    r.edx = (p.has_fpu ? 0x01u : 0) | (p.has_tsc ? 0x10u : 0);
  }
  return r;
}

}  // namespace

bool cpuid_supported() {
  machine_init();
  if (cpu().overridden) return emulated_cpuid_on();
  return eflags_bit_toggles(eflags_id);
}

cpuid_result cpuid(uint32_t leaf, uint32_t subleaf) {
  machine_init();
  if (!cpu().overridden) return host_cpuid(leaf, subleaf);
  if (!emulated_cpuid_on()) fatal("CPUID executed on a processor without it (invalid opcode)");
  return emulated_cpuid(leaf);
}

bool eflags_ac_toggles() {
  machine_init();
  if (cpu().overridden) return cpu().profile.family >= 4;
  return eflags_bit_toggles(eflags_ac);
}

bool div_leaves_flags() {
  machine_init();
  if (cpu().overridden) return cpu().profile.cyrix;
  return host_div_leaves_flags();
}

bool fpu_present() {
  machine_init();
  if (cpu().overridden) return cpu().profile.has_fpu;
  return host_fpu();
}

uint32_t read_cr4() { return 0; }   // ring 3 cannot read it

bool selector_readable(uint16_t sel) {
  return sel == emu_cs || sel == emu_ds || sel == first_mb_selector;
}

bool selector_writable(uint16_t sel) {
  return sel == emu_ds || sel == first_mb_selector;
}

uint16_t cs_selector() { return emu_cs; }
uint16_t ds_selector() { return emu_ds; }

// FS and GS stay the host's (glibc keeps its thread data there); the program
// sees selectors of its own.
uint16_t get_fs() { return cpu().fs; }
uint16_t get_gs() { return cpu().gs; }
void set_fs(uint16_t sel) { cpu().fs = sel; }
void set_gs(uint16_t sel) { cpu().gs = sel; }

void cpu_override(const cpu_profile* profile) {
  machine_init();
  auto& c = cpu();
  if (profile) {
    c.overridden = true;
    c.profile = *profile;
    set_tsc_available(profile->has_tsc);
    cyrix_set_present(profile->cyrix, cyrix_6x86_dir0);
  } else {
    c.overridden = false;
    c.profile = cpu_profile{};
    set_tsc_available(host_has_tsc());
    cyrix_set_present(false, 0);
  }
}

void cpu_install() {
  set_tsc_available(host_has_tsc());
  const char* s = getenv("KIWA_CPU");
  if (!s || !*s) return;
  static const struct { const char* name; cpu_profile p; } profiles[] = {
      {"386", {false, false, false, false, 3}},
      {"486", {false, false, true, false, 4}},
      {"cyrix", {false, false, true, true, 5}},
      {"no-tsc", {true, false, true, false, 5}},
  };
  for (const auto& e : profiles) {
    if (strcmp(s, e.name) == 0) {
      cpu_override(&e.p);
      return;
    }
  }
  host_failure("KIWA_CPU=%s is not a processor profile; use 386, 486, cyrix or no-tsc", s);
}

void cpu_reset() {
  auto& c = cpu();
  c = cpu_state{};
}

}  // namespace emu
