// A directory of a test's own under $TMPDIR (else /tmp), removed with all
// that is in it when the object goes: at the end of the test, and also when a
// failed assertion returns from it early.
#pragma once
#include <string>

namespace kiwa_test {

class temp_dir {
 public:
  // The name starts with prefix ("kiwa-pkt-": "kiwa-pkt-a1B2c3"). Throws
  // when the directory cannot be made, which fails the test.
  explicit temp_dir(const char* prefix = "kiwa-");
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::string& path() const { return path_; }
  // The path of name inside the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes text (bytes as they are) to name inside the directory; its path.
  std::string write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

// The bytes of a file, as they are (empty when it cannot be read).
std::string file_text(const std::string& path);

}  // namespace kiwa_test
