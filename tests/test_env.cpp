// Every unit-test program sees where the sources and the build are, and runs
// on the in-memory wire unless a test asks for another backend. (CTest's
// per-test environment carries only one variable through test discovery.)
// Before each test the stack's layers are bound to each other, as start-up
// binds them, so a test may drive any layer without starting the stack.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/sock_ini.h"

namespace {
struct test_env {
  test_env() {
    setenv("KIWA_SOURCE_DIR", KIWA_TEST_SOURCE_DIR, 0);
    setenv("KIWA_BUILD_DIR", KIWA_TEST_BUILD_DIR, 0);
    setenv("KIWA_PKTDRV", "wire", 0);
  }
} const the_test_env;

class stack_binding : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { kiwa::stack_bind_layers(); }
};

struct listener_installer {
  listener_installer() {
    ::testing::UnitTest::GetInstance()->listeners().Append(new stack_binding);
  }
} const the_listener;
}  // namespace
