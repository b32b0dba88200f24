/*
 * Checks the texts by which the stack names itself and its features, and the two start-up hooks.
 * The feature list is tested both as the finished text and through the function that fills a
 * caller's buffer from a null-ended list of names. The environment hook works on global flags and
 * on emulated DPMI state, so the order of the rows in its test matters.
 */
#include "core/version.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/memory.h"

using namespace kiwa;

TEST(Version, TextNamesReleaseToolChainAndDateAndIsTheSameOnEveryCall) {
  const std::string first = stack_version_string();
  EXPECT_EQ(first, "Kiwa-32 (2.2.10), GNU-C 3.4.4 (386), djgpp 2.03, Dec 12 2013");
  EXPECT_EQ(std::string(stack_version_string()), first);
}

TEST(Version, CapabilitiesListEveryFeatureInOrder) {
  EXPECT_STREQ(stack_capabilities(),
               "/debug/mcast/bind/BSDsock/BSDfatal/bootp/dhcp/rarp/lang/frag/stat/fortify/"
               "fsext/loopback/tftp/echo/PPPoE/IPv6/RS232/gzip-compr/TCP-MD5/DynIP/profiler/"
               "fast-pkt");
  int names = 0;
  for (const char* const* n = stack_capability_names; *n; ++n) ++names;
  EXPECT_EQ(names, 24);
}

TEST(Version, CapabilityTextMarksWhereTheBufferCutsIt) {
  const char* const names[] = {"abc", "defg", "h", nullptr};
  struct row { size_t size; const char* text; };
  // At size 12 the whole "/abc/defg/h" with its terminator would fit, yet it is cut: the last name
  // too must leave room for the mark, 11 + 2 + 1 = 14.
  const row rows[] = {
      {3, ".."},              // not even the first name leaves room for the mark
      {6, ".."},
      {7, "/abc.."},          // the smallest buffer with "/abc", "..", terminator
      {11, "/abc.."},         // "/abc/defg" would leave no room for ".."
      {12, "/abc/defg.."},
      {14, "/abc/defg/h"},
  };
  for (const row& r : rows) {
    std::vector<char> buf(r.size, 'x');
    EXPECT_STREQ(capabilities_text(names, buf.data(), buf.size()), r.text) << "size " << r.size;
  }
}

TEST(StartupHooks, GlobKeepsEveryArgumentAsTyped) {
  char pattern[] = "*.cfg";
  char plain[] = "-d";
  EXPECT_EQ(startup_glob_hook(pattern), nullptr);
  EXPECT_EQ(startup_glob_hook(plain), nullptr);
  EXPECT_STREQ(pattern, "*.cfg");
}

TEST(StartupHooks, EnvHookEnablesNearPointersOnlyWhenTheFlagsAskForThem) {
  struct row { uint32_t flags; uint16_t refusal; const char* said; bool on; };
  // The row that succeeds stands last, because nothing here turns near pointers off again. 0x8025
  // is the 32805 of the message.
  const row rows[] = {
      {0, 0, "", false},
      {~STARTUP_NEARPTR, 0, "", false},
      {STARTUP_NEARPTR, 0x8025, "Failed to enable near-pointers (DPMI err 32805)\n", false},
      {STARTUP_NEARPTR, 0, "Enabled near-pointers okay\n", true},
  };
  for (const row& r : rows) {
    startup_flags = r.flags;
    if (r.refusal) emu::dpmi_inject_nearptr_failure(r.refusal);
    testing::internal::CaptureStderr();
    startup_env_hook();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), r.said) << "flags " << r.flags;
    EXPECT_EQ(emu::nearptr_enabled(), r.on) << "flags " << r.flags;
  }
}
