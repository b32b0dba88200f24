/*
 * Gives a test a uniquely named directory, writes and reads whole files in binary, and deletes the
 * tree in the destructor.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace kiwa_test {

temp_dir::temp_dir(const char* prefix) {
  // An empty TMPDIR counts as unset.
  const char* base = getenv("TMPDIR");
  // mkdtemp replaces the six X in place, so tmpl is the real path only after the call.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  // Thrown, the test ends failed before any file of it is written elsewhere.
  if (!mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), tmpl);
  path_ = tmpl;
}

temp_dir::~temp_dir() {
  // With an error code remove_all reports a failure instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (ec) ADD_FAILURE() << "cannot remove " << path_ << ": " << ec.message();
}

std::string temp_dir::write(const std::string& name, const std::string& text) const {
  const std::string p = file(name);
  std::ofstream out(p, std::ios::binary);
  out << text;
  // The flush brings out write errors still hidden by buffering; a failed open ends here too.
  if (!out.flush()) ADD_FAILURE() << "cannot write " << p;
  return p;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kiwa_test
