/*
 * Checks what a program can find out about its processor: the flag and CPUID probes, the FPU, the
 * time-stamp counter, selectors, and the Cyrix configuration registers behind ports 0x22 and 0x23.
 * Without an override the answers describe the host's processor. cpu_override() puts a cpu_profile
 * in its place, after which the same probes and ports answer for that model, and a null pointer
 * brings the host back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/ports.h"

namespace {

using namespace emu;

// CPUID leaf 0 spells the name in the order EBX, EDX, ECX: "Genu", "ineI", "ntel". The 13th byte
// stays zero and ends the string.
std::string vendor() {
  cpuid_result r = cpuid(0);
  char v[13] = {};
  std::memcpy(v, &r.ebx, 4);
  std::memcpy(v + 4, &r.edx, 4);
  std::memcpy(v + 8, &r.ecx, 4);
  return v;
}

TEST(Cpu, TheRealProcessor) {
  EXPECT_TRUE(eflags_ac_toggles());
  EXPECT_TRUE(cpuid_supported());
  EXPECT_TRUE(fpu_present());
  EXPECT_EQ(read_cr4(), 0u);
  EXPECT_EQ(vendor().size(), 12u);
  // Bits 8 to 11 of EAX hold the family, 5 being the Pentium.
  EXPECT_GE((cpuid(1).eax >> 8) & 0xF, 5u);
  EXPECT_EQ(inportb(0x22), 0xFF);             // no Cyrix registers
  double x = 1.5;                             // the x87 unit still works
  volatile double y = x * 3;
  EXPECT_EQ(y, 4.5);
}

// The profile's fields are CPUID, time-stamp counter, FPU, Cyrix and family, in that order. The AC
// flag has no field: it is fixed on the 386 and toggles in the later rows.
TEST(Cpu, ProfilesOfOlderProcessors) {
  struct {
    const char* name;
    cpu_profile p;
    bool ac, id, fpu, div;
  } cases[] = {
      {"386", {false, false, false, false, 3}, false, false, false, false},
      {"486", {false, false, true, false, 4}, true, false, true, false},
      {"pentium", {true, true, true, false, 5}, true, true, true, false},
      {"cyrix", {false, false, true, true, 5}, true, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cpu_override(&c.p);
    EXPECT_EQ(eflags_ac_toggles(), c.ac);
    EXPECT_EQ(cpuid_supported(), c.id);
    EXPECT_EQ(fpu_present(), c.fpu);
    EXPECT_EQ(div_leaves_flags(), c.div);
    EXPECT_EQ(tsc_available(), c.p.has_tsc);
  }
  cpu_override(nullptr);
  EXPECT_TRUE(cpuid_supported());
}

TEST(Cpu, PentiumProfileAnswersCpuid) {
  cpu_profile p{true, false, true, false, 5};
  cpu_override(&p);
  EXPECT_EQ(vendor(), "GenuineIntel");
  cpuid_result r = cpuid(1);
  EXPECT_EQ((r.eax >> 8) & 0xF, 5u);
  EXPECT_EQ(r.edx & 0x10, 0u);                // no TSC
  EXPECT_EQ(r.edx & 0x01, 1u);
}

uint8_t cx_read(uint8_t reg) {
  outportb(0x22, reg);
  return inportb(0x23);
}

// Sends the index first, because one index serves a single data access.
void cx_write(uint8_t reg, uint8_t v) {
  outportb(0x22, reg);
  outportb(0x23, v);
}

TEST(Cpu, CyrixEnablesCpuidThroughItsConfigurationRegisters) {
  cpu_profile p{false, false, true, true, 5};
  cpu_override(&p);
  EXPECT_FALSE(cpuid_supported());
  EXPECT_EQ(cx_read(0xFE) >> 4, 3);            // DIR0: a 6x86
  // CCR4 is out of reach until MAPEN is set.
  cx_write(0xE8, 0x80);
  EXPECT_EQ(cx_read(0xE8), 0xFF);
  EXPECT_FALSE(cpuid_supported());
  uint8_t ccr3 = cx_read(0xC3);
  // Sets the upper half of CCR3 to 1, which is MAPEN, and keeps the lower half. CCR4 can then be
  // changed, its bit 7 switching CPUID on. Putting the old CCR3 back must not undo that.
  cx_write(0xC3, uint8_t((ccr3 & 0x0F) | 0x10));
  cx_write(0xE8, uint8_t(cx_read(0xE8) | 0x80));
  cx_write(0xE9, uint8_t(cx_read(0xE9) & ~0x02));
  cx_write(0xC3, ccr3);
  EXPECT_TRUE(cpuid_supported());
  EXPECT_EQ(vendor(), "CyrixInstead");
}

TEST(Cpu, CyrixDataPortNeedsAnIndexEachTime) {
  cpu_profile p{false, false, true, true, 5};
  cpu_override(&p);
  outportb(0x22, 0xFE);
  EXPECT_NE(inportb(0x23), 0xFF);
  EXPECT_EQ(inportb(0x23), 0xFF);
}

// EXPECT_EXIT runs the call in a child process, so the exit does not end the test run.
TEST(Cpu, CpuidWithoutItIsMisuse) {
  cpu_profile p{false, false, true, false, 4};
  cpu_override(&p);
  EXPECT_EXIT(cpuid(0), ::testing::ExitedWithCode(255), "CPUID");
}

TEST(Cpu, SelectorsAndSegmentRegisters) {
  EXPECT_TRUE(selector_readable(cs_selector()));
  EXPECT_FALSE(selector_writable(cs_selector()));
  EXPECT_TRUE(selector_readable(ds_selector()));
  EXPECT_TRUE(selector_writable(ds_selector()));
  EXPECT_FALSE(selector_readable(0x1234));
  set_fs(0x00C7);
  EXPECT_EQ(get_fs(), 0x00C7);
  EXPECT_EQ(get_gs(), 0);
}

// Only the counter goes away: CPUID still works, but bit 4 of EDX must agree with tsc_available().
TEST(Cpu, ProfileFromTheEnvironment) {
  setenv("KIWA_CPU", "no-tsc", 1);
  EXPECT_TRUE(cpuid_supported());
  EXPECT_FALSE(tsc_available());
  EXPECT_EQ(cpuid(1).edx & 0x10, 0u);
}

}  // namespace
