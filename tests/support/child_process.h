// Runs a piece of a test in a child process and collects what it wrote and
// how it ended: for code that exits, aborts or dies by a signal, and for
// output on standard output, which death tests do not see.
#pragma once
#include <functional>
#include <string>

namespace kiwa_test {

struct child_result {
  int exit_code = -1;     // status when the child exited, else -1
  int signal = 0;         // the signal that ended it, else 0
  std::string out;        // standard output
  std::string err;        // standard error
};

// The body runs with standard output and standard error redirected; when it
// returns, the child ends through exit(0), so atexit functions run.
child_result run_child(const std::function<void()>& body);

}  // namespace kiwa_test
