// CPU probes answered as the emulated processor would: CPUID and RDTSC are the
// real instructions; privileged probes never execute.
#pragma once
#include <cstdint>

namespace emu {

struct cpuid_result { uint32_t eax, ebx, ecx, edx; };
bool cpuid_supported();                          // EFLAGS.ID toggles
cpuid_result cpuid(uint32_t leaf, uint32_t subleaf = 0);
bool eflags_ac_toggles();                        // 486 or later
// The Cyrix test: with the arithmetic flags cleared, 5 / 2 leaves them
// unchanged (AH as loaded from the flags reads 2) only on a Cyrix part.
bool div_leaves_flags();
bool fpu_present();                              // FNINIT / FNSTSW
uint32_t read_cr4();                             // ring 3: 0
bool selector_readable(uint16_t sel);
bool selector_writable(uint16_t sel);
uint16_t cs_selector();
uint16_t ds_selector();
// FS and GS as the program sees them (the host's own stay untouched).
uint16_t get_fs();
uint16_t get_gs();
void set_fs(uint16_t sel);
void set_gs(uint16_t sel);

// Tests: pretend to be an older CPU (no CPUID, no TSC, a Cyrix part). A
// Cyrix profile puts its configuration registers at ports 22h/23h; its CPUID
// answers once CCR4 bit 7 is set. Executing CPUID or RDTSC on a profile
// without them is a fatal error. family: 3 has no EFLAGS.AC.
struct cpu_profile { bool has_cpuid; bool has_tsc; bool has_fpu; bool cyrix; int family; };
void cpu_override(const cpu_profile* profile);   // null restores the real CPU

}  // namespace emu
