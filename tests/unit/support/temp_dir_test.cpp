// A test's temporary directory goes with all that is in it, also when the
// test stops early at a failed assertion, and lies where TMPDIR says.
#include "support/temp_dir.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

// Global because EXPECT_FATAL_FAILURE cannot use local variables of the test around it, and
// because the path must outlive the directory object.
std::string made;

void fill_and_fail() {
  kiwa_test::temp_dir dir("kiwa-fail-");
  made = dir.path();
  dir.write("KIWANO.CFG", "MY_IP = 10.0.0.2\n");
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  dir.write("sub/lease.tmp", "x");
  // The failed ASSERT returns from this function, so the destructor of dir runs with a file and a
  // filled subdirectory still inside.
  ASSERT_TRUE(false) << "the test stops here";
}

TEST(TempDir, GoesWithItsFilesWhenTheTestFails) {
  EXPECT_FATAL_FAILURE(fill_and_fail(), "the test stops here");
  ASSERT_FALSE(made.empty());
  EXPECT_FALSE(std::filesystem::exists(made)) << made;
}

TEST(TempDir, LiesUnderTmpdir) {
  kiwa_test::temp_dir outer("kiwa-outer-");
  const char* saved = getenv("TMPDIR");
  // Copied, since a later setenv may invalidate the text that getenv returned.
  const std::string before = saved ? saved : "";
  setenv("TMPDIR", outer.path().c_str(), 1);
  {
    kiwa_test::temp_dir inner("kiwa-inner-");
    EXPECT_EQ(inner.path().rfind(outer.path() + "/kiwa-inner-", 0), 0u) << inner.path();
    EXPECT_TRUE(std::filesystem::is_directory(inner.path()));
  }
  // outer exists but its child missing does not, so no directory can be made there.
  setenv("TMPDIR", (outer.path() + "/missing").c_str(), 1);
  EXPECT_THROW(kiwa_test::temp_dir("kiwa-none-"), std::system_error);
  if (saved) setenv("TMPDIR", before.c_str(), 1);
  else unsetenv("TMPDIR");
  EXPECT_TRUE(std::filesystem::is_empty(outer.path()));
}

}  // namespace
