// The socket debug log written to a file of the test's own while the object
// lives. A trace needs the packet debugger on: its transmit hook is set to
// one that dumps nothing, and its debug file, should the stack start
// meanwhile, lies in a directory of the object's own.
#pragma once
#include <cstdio>
#include <string>

#include "diag/pcdbug.h"
#include "support/temp_dir.h"

namespace kiwa_test {

class sklog_capture {
 public:
  sklog_capture();
  ~sklog_capture();
  sklog_capture(const sklog_capture&) = delete;
  sklog_capture& operator=(const sklog_capture&) = delete;

  // The log as written.
  std::string raw() const;
  // The log with each line's time left out: "\n01:02:03.004: x" reads "\nx".
  std::string text() const;
  bool has(const std::string& s) const { return text().find(s) != std::string::npos; }

 private:
  temp_dir dir_;
  FILE* f_;
  kiwa::dbug_hook_fn saved_xmit_;
};

// A log's text without the times at the heads of its lines.
std::string without_times(const std::string& log);

}  // namespace kiwa_test
