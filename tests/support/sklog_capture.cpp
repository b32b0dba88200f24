#include "support/sklog_capture.h"

#include <regex>

#include "diag/bsddbug.h"
#include "dumps/pcdbug_dump.h"

namespace kiwa_test {

namespace {
void dump_nothing(const void*, const void*, const char*, unsigned) {}
}  // namespace

sklog_capture::sklog_capture()
    : dir_("kiwa-sklog-"), f_(std::fopen(dir_.file("sk.log").c_str(), "w+")),
      saved_xmit_(kiwa::dbug_xmit_hook) {
  if (!kiwa::dbug_xmit_hook) kiwa::dbug_xmit_hook = dump_nothing;
  std::snprintf(kiwa::dbug_cfg.file, sizeof kiwa::dbug_cfg.file, "%s",
                dir_.file("debug.txt").c_str());
  kiwa::bsddbug_stream = f_;
}

// The stack closes the log itself at exit or when a write fails: the file
// is then its to close, and the text is read back from the file.
sklog_capture::~sklog_capture() {
  bool ours = kiwa::bsddbug_stream == f_;
  if (ours) kiwa::bsddbug_stream = nullptr;
  kiwa::dbug_xmit_hook = saved_xmit_;
  if (ours && f_) std::fclose(f_);
}

std::string sklog_capture::raw() const {
  if (f_ && kiwa::bsddbug_stream == f_) std::fflush(f_);
  return file_text(dir_.file("sk.log"));
}

std::string sklog_capture::text() const { return without_times(raw()); }

std::string without_times(const std::string& log) {
  static const std::regex stamp("\n-?[0-9]{2,}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}: ");
  return std::regex_replace(log, stamp, "\n");
}

}  // namespace kiwa_test
