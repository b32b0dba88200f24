#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/dos.h"
#include "support/temp_dir.h"

namespace {

using namespace emu;

class DosPath : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(dir.file("Etc").c_str(), 0755), 0);
    dir.write("Etc/kiwano.cfg", "x\n");
    dir.write("Etc/Hosts", "x\n");
    ASSERT_EQ(chdir(root.c_str()), 0);
  }
  kiwa_test::temp_dir dir{"kiwa-path-"};
  std::string root = dir.path();
};

TEST_F(DosPath, SeparatorsDrivesAndCase) {
  struct { std::string dos; std::string host; } cases[] = {
      {"etc\\KIWANO.CFG", "Etc/kiwano.cfg"},
      {"C:ETC\\hosts", "Etc/Hosts"},
      {"C:\\", "/"},                                // the root of the drive
      {"c:etc/Kiwano.Cfg", "Etc/kiwano.cfg"},
      {"Etc/kiwano.cfg", "Etc/kiwano.cfg"},
      {root + "\\ETC\\HOSTS", root + "/Etc/Hosts"},
      {"ETC\\.", "Etc/."},
      {"ETC\\MISSING\\FILE", "Etc/MISSING/FILE"},   // kept as spelled past the miss
      {"missing.cfg", "missing.cfg"},
      {"C:", "."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(dos_path(c.dos.c_str()), c.host) << c.dos;
}

TEST_F(DosPath, FileCalls) {
  EXPECT_TRUE(dos_exists("ETC\\KIWANO.CFG"));
  EXPECT_TRUE(dos_exists("etc\\."));
  EXPECT_FALSE(dos_exists("ETC\\NOPE.CFG"));
  FILE* f = dos_fopen("ETC\\KIWANO.CFG", "rt");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fgetc(f), 'x');
  fclose(f);
  f = dos_fopen("etc\\NEW.TXT", "w+t");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(access((root + "/Etc/NEW.TXT").c_str(), F_OK), 0);
  EXPECT_EQ(dos_remove("ETC\\new.txt"), 0);
  EXPECT_EQ(dos_remove("ETC\\new.txt"), -1);
  EXPECT_EQ(errno, 22);                          // ENOENT as the run-time numbers it
  EXPECT_EQ(dos_fopen("NO\\SUCH\\FILE", "rb"), nullptr);
  EXPECT_EQ(errno, 22);
  errno = 0;
  EXPECT_FALSE(dos_exists("NO\\SUCH\\FILE"));
  EXPECT_EQ(errno, 22);
  errno = 0;
  EXPECT_FALSE(dos_exists(""));
  EXPECT_EQ(errno, 22);
}

TEST(DosErrno, HostNumbersBecomeTheRunTimes) {
  struct { int host; int dos; } cases[] = {
      {0, 0},         {EDOM, 1},          {EACCES, 4},       {EAGAIN, 5},
      {EBADF, 6},     {EFAULT, 11},       {EINTR, 13},       {EINVAL, 14},
      {EMFILE, 17},   {ENOENT, 22},       {ENOMEM, 25},      {ENOTDIR, 28},
      {EPIPE, 33},    {EXDEV, 37},        {EINPROGRESS, 40}, {ENOTSOCK, 42},
      {EADDRINUSE, 52}, {ENETDOWN, 54},   {ECONNRESET, 58},  {ETIMEDOUT, 63},
      {ECONNREFUSED, 64}, {EHOSTUNREACH, 66}, {EILSEQ, 74},  {ELOOP, 90},
      {EOVERFLOW, 96}, {ENOMEDIUM, 15},
  };
  for (const auto& c : cases) EXPECT_EQ(dos_errno_from_host(c.host), c.dos) << c.host;
}

TEST(DosTemp, DefaultsToTheHostsTemporaryDirectory) {
  unsetenv("TEMP");
  unsetenv("TMPDIR");
  dos_path("x");                                 // any platform call starts the machine
  transfer_buffer_segment();
  ASSERT_NE(getenv("TEMP"), nullptr);
  EXPECT_STREQ(getenv("TEMP"), "/tmp");
}

}  // namespace
