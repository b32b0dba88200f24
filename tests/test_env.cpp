// Every unit-test program sees where the sources and the build are, and runs
// on the in-memory wire unless a test asks for another backend. (CTest's
// per-test environment carries only one variable through test discovery.)
#include <cstdlib>

namespace {
struct test_env {
  test_env() {
    setenv("KIWA_SOURCE_DIR", KIWA_TEST_SOURCE_DIR, 0);
    setenv("KIWA_BUILD_DIR", KIWA_TEST_BUILD_DIR, 0);
    setenv("KIWA_PKTDRV", "wire", 0);
  }
} const the_test_env;
}  // namespace
