/*
 * Checks how DOS-style paths and file calls act on the host's file system, how host error numbers
 * become the run-time's, and which TEMP directory the machine gives a program. The path tests
 * share a fixture that builds a small mixed-case tree and changes into it, so relative DOS names
 * meet known files. The TEMP test walks a table of cases in order over one shared directory and
 * restarts the machine for each. The last tests set up links, a FIFO and exact permissions in
 * directories of their own and compare them with what the calls report.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/dos.h"
#include "platform/machine.h"
#include "support/temp_dir.h"

namespace {

using namespace emu;

// SetUp moves the whole process into the directory and no TearDown moves it back, so a test that
// runs later must not rely on the directory it starts in.
class DosPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mixed case on purpose: on a case-sensitive host neither "etc" nor "ETC" matches this name
    // unless the lookup ignores case.
    ASSERT_EQ(mkdir(dir.file("Etc").c_str(), 0755), 0);
    dir.write("Etc/kiwano.cfg", "x\n");
    dir.write("Etc/Hosts", "x\n");
    ASSERT_EQ(chdir(root.c_str()), 0);
  }
  kiwa_test::temp_dir dir{"kiwa-path-"};
  // Must stay below dir: members are initialised in the order they are declared, and this one
  // reads dir.
  std::string root = dir.path();
};

TEST_F(DosPath, SeparatorsDrivesAndCase) {
  // A drive letter without a separator after it leaves the path relative, so "C:ETC\hosts" gives
  // "Etc/Hosts" and a bare "C:" gives ".", while "C:\" is absolute.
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
  // Asks the host by exact name: the directory took its spelling on disk, while the new file,
  // having nothing to match, kept the capitals it was given.
  EXPECT_EQ(access((root + "/Etc/NEW.TXT").c_str(), F_OK), 0);
  // The lower-case name has to find NEW.TXT for the first call to succeed; the second then has
  // nothing left to remove.
  EXPECT_EQ(dos_remove("ETC\\new.txt"), 0);
  EXPECT_EQ(dos_remove("ETC\\new.txt"), -1);
  EXPECT_EQ(errno, 22);                          // ENOENT as the run-time numbers it
  EXPECT_EQ(dos_fopen("NO\\SUCH\\FILE", "rb"), nullptr);
  EXPECT_EQ(errno, 22);
  // Cleared so that the 22 left by the failed open above cannot satisfy the check below.
  errno = 0;
  EXPECT_FALSE(dos_exists("NO\\SUCH\\FILE"));
  EXPECT_EQ(errno, 22);
  errno = 0;
  // An empty path stays empty in translation; were it turned into "." like "C:", it would name a
  // directory that exists.
  EXPECT_FALSE(dos_exists(""));
  EXPECT_EQ(errno, 22);
}

TEST(DosErrno, HostNumbersBecomeTheRunTimes) {
  // The two numberings overlap, so an untranslated value would pass for another error: on Linux
  // EINVAL is 22, which the run-time uses for ENOENT.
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

// The TEMP the machine gives a program that sets none: a directory only
// the user may write to, so that no one else can plant, replace or link the
// files a program keeps there from one run to the next.
TEST(DosTemp, DefaultIsWritableByTheUserAlone) {
  kiwa_test::temp_dir base("kiwa-temp-");
  const std::string own = base.file("kiwa-" + std::to_string(geteuid()));
  const std::string shared = base.file("shared");
  // The name expected inside a shared TMPDIR, ending in the effective user id, as in kiwa-1000 for
  // user 1000.
  const std::string shared_own = shared + "/kiwa-" + std::to_string(geteuid());
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  // The umask cuts the mode given to mkdir, so chmod sets it exactly: writable by everybody, with
  // the sticky bit.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(chmod(base.path().c_str(), 0700), 0);

  enum expect { as_tmpdir, own_dir, fresh_dir, as_temp };
  struct row {
    const char* what;
    std::string tmpdir;
    std::function<bool()> prepare;   // false: the case cannot be made here
    expect result;
  };
  // The order of the rows matters: the second has the machine make the directory that the third
  // must find and accept, and the later fresh_dir rows clear that name before putting something
  // unsuitable there.
  const row rows[] = {
      {"a temporary directory of the user's alone", base.path(), [] { return true; }, as_tmpdir},
      {"a shared one: a directory of the user's own made in it", shared, [] { return true; }, own_dir},
      {"that directory again", shared, [] { return true; }, own_dir},
      {"its name a link elsewhere: a fresh one", shared,
       [&] {
         std::filesystem::remove_all(shared_own);
         return symlink(base.path().c_str(), shared_own.c_str()) == 0;
       },
       fresh_dir},
      {"its name a directory others may write to: a fresh one", shared,
       [&] {
         // The row before left a symbolic link here; remove_all deletes the link itself and not
         // the directory it points to, which is base.
         std::filesystem::remove_all(shared_own);
         return mkdir(shared_own.c_str(), 0700) == 0 && chmod(shared_own.c_str(), 0777) == 0;
       },
       fresh_dir},
      {"its name another user's directory: a fresh one", shared,
       [&] {
         std::filesystem::remove_all(shared_own);
         // Giving a directory away needs root.
         return mkdir(shared_own.c_str(), 0700) == 0 && chown(shared_own.c_str(), 4321, 4321) == 0;
       },
       fresh_dir},
      {"TEMP set by the user stays", shared, [] { return setenv("TEMP", "C:\\MINE", 1) == 0; }, as_temp},
  };
  for (const row& c : rows) {
    // TEMP is settled when the machine starts, so each row needs a stopped machine, and a TEMP
    // left from the row before would look like one the user had set.
    emu::machine_stop();
    unsetenv("TEMP");
    setenv("TMPDIR", c.tmpdir.c_str(), 1);
    if (!c.prepare()) {
      // A row may be left out only for want of root; as root, a failed preparation counts as a
      // test failure.
      EXPECT_NE(geteuid(), 0u) << c.what;
      continue;
    }
    transfer_buffer_segment();                   // a platform call starts the machine
    const char* temp = getenv("TEMP");
    ASSERT_NE(temp, nullptr) << c.what;
    const std::string t = temp;
    switch (c.result) {
      case as_tmpdir: EXPECT_EQ(t, c.tmpdir) << c.what; break;
      case own_dir: EXPECT_EQ(t, shared_own) << c.what; break;
      case fresh_dir:
        // With a start position of 0, rfind can match only at the beginning, so this is a test for
        // the prefix.
        EXPECT_EQ(t.rfind(shared + "/kiwa-", 0), 0u) << c.what << ": " << t;
        EXPECT_NE(t, shared_own) << c.what;
        break;
      case as_temp: EXPECT_EQ(t, "C:\\MINE") << c.what; break;
    }
    if (c.result == as_temp) continue;
    struct stat st{};
    // lstat does not follow a link, so a link to a good directory would still fail the S_ISDIR
    // check.
    ASSERT_EQ(lstat(t.c_str(), &st), 0) << c.what;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.what;
    EXPECT_EQ(st.st_uid, geteuid()) << c.what;
    // 022 covers the write bits of group and others: 0755 passes, 0777 leaves 022 and fails.
    EXPECT_EQ(st.st_mode & 022, 0u) << c.what;
  }
  emu::machine_stop();
}

// Files a program keeps for its next run are opened without following a
// link, and the caller learns whose they are and who may write to them.
TEST(DosFiles, OpenedWithoutFollowingALinkAndDescribed) {
  kiwa_test::temp_dir dir("kiwa-nofollow-");
  const std::string target = dir.write("target", "kept\n");
  const std::string link = dir.file("link");
  const std::string dangling = dir.file("dangling");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(symlink(dir.file("made-through-link").c_str(), dangling.c_str()), 0);
  const std::string plain = dir.write("plain", "abc");
  ASSERT_EQ(chmod(plain.c_str(), 0640), 0);
  const std::string fifo = dir.file("fifo");
  // Nothing here opens the write end, so an open that waited for a writer would hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  dos_file_info info;
  FILE* f = dos_fopen_nofollow(plain.c_str(), "r", &info);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fgetc(f), 'a');
  fclose(f);
  EXPECT_TRUE(info.exists && info.regular && info.own && !info.link && !info.created);
  EXPECT_EQ(info.mode, 0640u);

  for (const std::string& name : {link, dangling}) {
    for (const char* mode : {"r", "a"}) {
      errno = 0;
      EXPECT_EQ(dos_fopen_nofollow(name.c_str(), mode, &info), nullptr) << name << " " << mode;
      EXPECT_TRUE(info.link) << name << " " << mode;
      EXPECT_EQ(errno, dos_errno_from_host(ELOOP)) << name << " " << mode;
    }
  }
  EXPECT_NE(access(dir.file("made-through-link").c_str(), F_OK), 0) << "created through a link";

  // Appending: a missing file is made for its owner alone, whatever the umask.
  mode_t mask = umask(0);
  const std::string fresh = dir.file("fresh");
  f = dos_fopen_nofollow(fresh.c_str(), "a", &info);
  // Put back before the first ASSERT, which would leave the test early and keep a zero umask for
  // the tests after it.
  umask(mask);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(info.created && info.own && info.regular);
  EXPECT_EQ(info.mode, 0600u);
  fputs("one\n", f);
  fclose(f);
  f = dos_fopen_nofollow(fresh.c_str(), "a", &info);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(info.created);
  fputs("two\n", f);
  fclose(f);
  std::ifstream in(fresh);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "one\ntwo\n");

  // A FIFO in a file's place is opened at once and told for what it is.
  f = dos_fopen_nofollow(fifo.c_str(), "r", &info);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(info.regular);
  fclose(f);

  if (geteuid() == 0) {
    // The open still succeeds on another user's file; ownership is only reported, and the caller
    // has to act on it.
    ASSERT_EQ(chown(plain.c_str(), 4321, 4321), 0);
    f = dos_fopen_nofollow(plain.c_str(), "r", &info);
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_FALSE(info.own);
  }
}

TEST(DosFiles, ReadOnlyAttributeNeverThroughALink) {
  kiwa_test::temp_dir dir("kiwa-chmod-");
  const std::string file = dir.write("file", "");
  const std::string link = dir.file("link");
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  ASSERT_EQ(chmod(file.c_str(), 0444), 0);
  // A second argument of 0 reads the attributes and 1 sets them; 0x01 is the read-only bit, and
  // 0x10 below marks a directory.
  EXPECT_EQ(dos_chmod(file.c_str(), 0, 0), 0x01);
  EXPECT_EQ(dos_chmod(link.c_str(), 1, 0), -1);
  EXPECT_EQ(dos_chmod(file.c_str(), 0, 0), 0x01) << "the link's target changed";
  EXPECT_EQ(dos_chmod(file.c_str(), 1, 0), 0);
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // Clearing the read-only bit turned 0444 into 0644: the owner alone got write permission back.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(dos_chmod(dir.path().c_str(), 0, 0), 0x10);
  EXPECT_EQ(dos_chmod(dir.file("missing").c_str(), 0, 0), -1);
  EXPECT_EQ(errno, dos_errno_from_host(ENOENT));
}

}  // namespace
