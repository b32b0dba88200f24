#include "support/sklog_capture.h"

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

namespace {

// The length of the time at p ("01:02:03.004: ", hours of two or more
// digits, a sign before them when the time lies before the start), or 0.
size_t time_length(const std::string& s, size_t p) {
  size_t i = p;
  auto digits = [&](size_t least, size_t most) {
    size_t n = 0;
    while (i < s.size() && n < most && s[i] >= '0' && s[i] <= '9') ++i, ++n;
    return n >= least;
  };
  auto is = [&](char c) { return i < s.size() && s[i] == c ? (++i, true) : false; };
  is('-');
  bool ok = digits(2, 5) && is(':') && digits(2, 2) && is(':') && digits(2, 2) && is('.') &&
            digits(3, 3) && is(':') && is(' ');
  return ok ? i - p : 0;
}

}  // namespace

std::string without_times(const std::string& log) {
  std::string out;
  for (size_t i = 0; i < log.size(); ++i) {
    out += log[i];
    if (log[i] == '\n') i += time_length(log, i + 1);
  }
  return out;
}

}  // namespace kiwa_test
