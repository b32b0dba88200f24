// Every unit-test program sees where the sources and the build are, and runs
// on the in-memory wire unless a test asks for another backend. (CTest's
// per-test environment carries only one variable through test discovery.)
// Each test starts from a fresh stack on a fresh machine, and leaves them
// fresh behind it, with the environment it found: the stack's reset also binds its layers to each other,
// as start-up does, so a test may drive any layer without starting it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "startup/sock_ini.h"
#include "platform/machine.h"

namespace {
struct test_env {
  test_env() {
    setenv("KIWA_SOURCE_DIR", KIWA_TEST_SOURCE_DIR, 0);
    setenv("KIWA_BUILD_DIR", KIWA_TEST_BUILD_DIR, 0);
    setenv("KIWA_PKTDRV", "wire", 0);
  }
} const the_test_env;

void fresh_stack() {
  kiwa::stack_reset();
  emu::machine_stop();
}

// Settings a test puts into the environment end with it.
std::vector<std::string> environment_now() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

void restore_environment(const std::vector<std::string>& saved) {
  clearenv();
  for (const std::string& entry : saved) {
    size_t eq = entry.find('=');
    if (eq != std::string::npos) setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
  }
}

// So do the standard descriptors a test closed or replaced.
struct standard_descriptors {
  int saved[3] = {-1, -1, -1};
  void save() {
    for (int fd = 0; fd < 3; ++fd) saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 100);
  }
  void restore() {
    for (int fd = 0; fd < 3; ++fd) {
      if (saved[fd] < 0) continue;
      dup2(saved[fd], fd);
      close(saved[fd]);
      saved[fd] = -1;
    }
  }
};

class stack_binding : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    saved_env_ = environment_now();
    std_fds_.save();
    fresh_stack();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    fresh_stack();
    std::fflush(stdout);
    std_fds_.restore();
    restore_environment(saved_env_);
  }
  std::vector<std::string> saved_env_;
  standard_descriptors std_fds_;
};

struct listener_installer {
  listener_installer() {
    ::testing::UnitTest::GetInstance()->listeners().Append(new stack_binding);
  }
} const the_listener;
}  // namespace
