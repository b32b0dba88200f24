// Runs a program of the build as a subprocess with extra environment and
// collects its standard output, standard error and exit status.
#pragma once
#include <string>
#include <vector>

namespace kiwa_test {

struct program_result {
  int status = -1;      // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// path relative to the build directory ($KIWA_BUILD_DIR), e.g.
// "programs/ping/ping"; env entries "NAME=value" are added to the test's own.
// Standard input is /dev/null. The child is killed after timeout_s seconds.
program_result run_program(const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::string>& env = {}, int timeout_s = 20,
                           const std::string& cwd = "");

}  // namespace kiwa_test
