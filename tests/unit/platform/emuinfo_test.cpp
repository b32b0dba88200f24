/*
 * Runs the emuinfo program as a child process under chosen environment settings and searches its
 * output for expected phrases. One helper finds the program from this test's own location; another
 * runs it and returns its text, with a note added when it ends with a failure, so the tests need
 * only that one string.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The program is built beside this test: <build>/tests/unit_platform and
// <build>/programs/emuinfo/emuinfo.
std::string emuinfo_path() {
  char self[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  // readlink adds no terminator, hence the length n below. On failure the bare name is left for
  // env to find along PATH.
  if (n <= 0) return "emuinfo";
  std::string dir(self, size_t(n));
  dir.erase(dir.rfind('/'));              // .../tests
  dir.erase(dir.rfind('/'));              // the build directory
  return dir + "/programs/emuinfo/emuinfo";
}

// Runs the emuinfo program with the given settings and returns its output.
std::string run_emuinfo(const std::string& settings) {
  // The settings go to the shell unquoted, so spaces separate the assignments and a value must not
  // contain a space or a shell character.
  std::string cmd = "env " + settings + " " + emuinfo_path() + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  int status = pclose(p);
  // This is the raw value from pclose, where an exit code of 1 shows as 256; the tests look only
  // for the words before it.
  if (status != 0) out += "\nexit status " + std::to_string(status);
  return out;
}

TEST(Emuinfo, ReportsWhatTheSettingsMake) {
  struct { const char* settings; const char* expect; } cases[] = {
      {"KIWA_PKTDRV=wire", "DOS:      version 6.22 (true 6.22), no machine name, code page 437"},
      {"KIWA_PKTDRV=wire KIWA_DOS_VERSION=5.00 KIWA_MACHINE_NAME=TESTPC KIWA_CODE_PAGE=850",
       "version 5.00 (true 5.00), machine name \"TESTPC\", code page 850"},
      {"KIWA_PKTDRV=wire", "packet driver: vector 0x60 at "},
      {"KIWA_PKTDRV=none", "packet driver: none at vectors 0x60-0x80"},
      {"KIWA_PKTDRV=none KIWA_COM2_UART=absent KIWA_COM3_UART=16450 KIWA_COM4_UART=16550",
       "COM1 3F8h 16550A, COM2 2F8h absent, COM3 3E8h 8250/16450, COM4 2E8h 16550"},
      {"KIWA_PKTDRV=none KIWA_COM1_UART=stalled KIWA_COM4_UART=in-use",
       "COM1 3F8h stalled, COM2 2F8h 16550A, COM3 3E8h 16550A, COM4 2E8h in use"},
      {"KIWA_PKTDRV=none KIWA_CPU=386", "CPU:      80386, FPU no, no TSC"},
      {"KIWA_PKTDRV=none KIWA_CPU=cyrix", "80486 without CPUID (Cyrix), FPU yes, no TSC"},
      {"KIWA_PKTDRV=none", "memory:   640 KiB conventional"},
  };
  for (const auto& c : cases) {
    std::string out = run_emuinfo(c.settings);
    EXPECT_NE(out.find(c.expect), std::string::npos) << c.settings << "\n" << out;
    EXPECT_EQ(out.find("exit status"), std::string::npos) << out;
  }
}

TEST(Emuinfo, BadSettingsSayWhatToDo) {
  std::string out = run_emuinfo("KIWA_PKTDRV=none KIWA_DOS_VERSION=six");
  EXPECT_NE(out.find("KIWA_DOS_VERSION=six is not a version; write it as major.minor"),
            std::string::npos) << out;
  // A rejected value does not stop the report: the version falls back to the default 6.22.
  EXPECT_NE(out.find("version 6.22"), std::string::npos) << out;
}

}  // namespace
