#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/fsext.h"
#include "platform/machine.h"

namespace {

using namespace emu;

// Records each call with its first two arguments after the descriptor and
// answers the calls it is told to handle.
struct call { fsext_func func; int fd; long a1, a2; };
std::vector<call> calls;
bool handle_all = true;

// Each test starts with no calls recorded and every call handled.
class Fsext : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    handle_all = true;
  }
};

int recorder(fsext_func func, int* result, va_list args) {
  call c{func, va_arg(args, int), 0, 0};
  switch (func) {
    case FSEXT_read:
    case FSEXT_write:
      c.a1 = long(va_arg(args, void*) != nullptr);
      c.a2 = long(va_arg(args, unsigned));
      break;
    case FSEXT_ioctl:
    case FSEXT_fcntl:
      c.a1 = va_arg(args, int);
      break;
    case FSEXT_dup2:
      c.a1 = va_arg(args, int);
      break;
    case FSEXT_fstat: {
      auto* st = va_arg(args, struct stat*);
      st->st_mode = 0x10000;
      break;
    }
    default: break;
  }
  calls.push_back(c);
  if (!handle_all) return 0;
  switch (func) {
    case FSEXT_read: *result = 7; break;
    case FSEXT_write: *result = int(c.a2); break;
    case FSEXT_ready: *result = 3; break;
    case FSEXT_dup: *result = c.fd; break;
    default: *result = 0;
  }
  return 1;
}

TEST_F(Fsext, DescriptorsAreAboveTheStandardOnes) {
  int fd = fsext_alloc_fd(recorder);
  ASSERT_GE(fd, 3);
  EXPECT_EQ(fsext_get_function(fd), &recorder);
  EXPECT_EQ(fsext_get_data(fd), nullptr);
  int other = open("/dev/null", O_RDONLY);
  EXPECT_NE(other, fd);                      // the number is really taken
  close(other);
}

TEST_F(Fsext, StandardDescriptorsClosedStillGiveAHighOne) {
  close(0);
  int fd = fsext_alloc_fd(recorder);
  EXPECT_GE(fd, 3);
}

TEST_F(Fsext, EveryCallReachesTheHandlerFirst) {
  int fd = fsext_alloc_fd(recorder);
  char buf[16];
  struct stat st{};
  EXPECT_EQ(fd_read(fd, buf, 16), 7);
  EXPECT_EQ(fd_write(fd, "abc", 3), 3);
  EXPECT_EQ(fd_ioctl(fd, 0x4004667F, &buf), 0);
  EXPECT_EQ(fd_fcntl(fd, F_SETFL, O_NONBLOCK), 0);
  EXPECT_EQ(fd_dup(fd), fd);                 // the handler's answer, no new fd
  EXPECT_EQ(fd_dup2(fd, 50), 0);
  EXPECT_EQ(fd_fstat(fd, &st), 0);
  EXPECT_EQ(fd_ready(fd), 3);
  EXPECT_EQ(fd_close(fd), 0);
  const fsext_func want[] = {FSEXT_read, FSEXT_write, FSEXT_ioctl, FSEXT_fcntl, FSEXT_dup,
                             FSEXT_dup2, FSEXT_fstat, FSEXT_ready, FSEXT_close};
  ASSERT_EQ(calls.size(), std::size(want));
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].func, want[i]) << i;
    EXPECT_EQ(calls[i].fd, fd) << i;
  }
  EXPECT_EQ(calls[0].a2, 16);
  EXPECT_EQ(calls[2].a1, 0x4004667F);
  EXPECT_EQ(calls[3].a1, F_SETFL);
  EXPECT_EQ(calls[5].a1, 50);
  EXPECT_EQ(st.st_mode, 0x10000u);
  // A handled close keeps the descriptor until the owner releases it.
  EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
  EXPECT_EQ(raw_close(fd), 0);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(fsext_get_function(fd), nullptr);
}

TEST_F(Fsext, UnhandledCallsUseThePlainDescriptor) {
  handle_all = false;
  int fd = fsext_alloc_fd(recorder);
  char buf[4];
  EXPECT_EQ(fd_read(fd, buf, 4), 0);          // the null device: end of file
  EXPECT_EQ(fd_write(fd, "abcd", 4), 4);
  EXPECT_EQ(fd_ready(fd) & 3, 3);
  int d = fd_dup(fd);
  EXPECT_GT(d, fd);
  EXPECT_EQ(fd_close(d), 0);
  EXPECT_EQ(fd_close(fd), 0);
  // read, write, ready, dup, close: the plain copy has no handler.
  EXPECT_EQ(calls.size(), 5u);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);          // really closed
}

TEST_F(Fsext, DataSlotAndRemovingTheHandler) {
  int fd = fsext_alloc_fd(recorder);
  int record = 42;
  EXPECT_EQ(fsext_set_data(fd, &record), 0);
  EXPECT_EQ(fsext_get_data(fd), &record);
  EXPECT_EQ(fsext_set_data(4999, &record), -1);   // never allocated
  EXPECT_EQ(fsext_set_function(fd, nullptr), 0);
  char buf[4];
  EXPECT_EQ(fd_read(fd, buf, 4), 0);
  EXPECT_TRUE(calls.empty());
}

TEST_F(Fsext, TheOpenFilesLimitIsRaisedNeverLowered) {
  int before = open_files_limit();
  ASSERT_GT(before, 0);
  EXPECT_EQ(set_open_files_limit(3), before);
  int raised = set_open_files_limit(5000);
  EXPECT_GE(raised, before < 5000 ? before : 5000);
  EXPECT_EQ(open_files_limit(), raised);
}

// The faults a socket layer is tested against: no descriptor, or one past
// the numbers it keeps. Both end with the machine.
TEST_F(Fsext, FaultsOfTheDescriptorService) {
  fsext_set_fault(fsext_fault::fail);
  EXPECT_EQ(fsext_alloc_fd(recorder), -1);
  EXPECT_EQ(errno, 17);                       // EMFILE
  fsext_set_fault(fsext_fault::above_4999);
  int high = fsext_alloc_fd(recorder);
  ASSERT_GT(high, 4999);
  EXPECT_EQ(fd_read(high, nullptr, 0), 7);    // a real descriptor with its handler
  EXPECT_EQ(raw_close(high), 0);
  fsext_set_fault(fsext_fault::none);
  int fd = fsext_alloc_fd(recorder);
  EXPECT_GE(fd, 3);
  EXPECT_LT(fd, 4999);
  raw_close(fd);
  fsext_set_fault(fsext_fault::fail);
  machine_stop();
  fd = fsext_alloc_fd(recorder);
  EXPECT_GE(fd, 3);
  raw_close(fd);
}

TEST_F(Fsext, PlainDescriptorsErrorsAreTheRunTimes) {
  char buf[4];
  EXPECT_EQ(fd_read(987, buf, 4), -1);
  EXPECT_EQ(errno, 6);                        // EBADF
  EXPECT_EQ(fd_ready(987), -1);
  EXPECT_EQ(errno, 6);
  EXPECT_EQ(fd_fstat(0, nullptr), -1);
  EXPECT_EQ(errno, 11);                       // EFAULT
}

}  // namespace
