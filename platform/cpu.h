// CPU probes answered as the emulated processor would: CPUID and RDTSC are the
// real instructions; privileged probes never execute.
#pragma once
#include <cstdint>

namespace emu {

struct cpuid_result { uint32_t eax, ebx, ecx, edx; };
bool cpuid_supported();                          // EFLAGS.ID toggles
cpuid_result cpuid(uint32_t leaf, uint32_t subleaf = 0);
bool eflags_ac_toggles();                        // 486 or later
bool fpu_present();                              // FNINIT / FNSTSW
uint32_t read_cr4();                             // ring 3: 0
bool selector_readable(uint16_t sel);
bool selector_writable(uint16_t sel);
uint16_t cs_selector();
uint16_t ds_selector();

// Tests: pretend to be an older CPU (no CPUID, no TSC, a Cyrix part).
struct cpu_profile { bool has_cpuid; bool has_tsc; bool has_fpu; bool cyrix; int family; };
void cpu_override(const cpu_profile* profile);   // null restores the real CPU

}  // namespace emu
