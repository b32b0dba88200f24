#include "services/tftp.h"

#include <cstring>

#include "core/fortify.h"
#include "core/misc.h"

namespace kiwa {

char tftp_server_name[80] = {};
char* tftp_boot_file = nullptr;

namespace {

constexpr int boot_file_max = 255;

int bounded_len(const char* text, int len, int max) {
  int n = 0;
  while (n < len && n < max && text[n]) ++n;
  return n;
}

}  // namespace

const char* tftp_set_server(const char* text, int len) {
  int n = bounded_len(text, len, int(sizeof tftp_server_name) - 1);
  std::memcpy(tftp_server_name, text, size_t(n));
  tftp_server_name[n] = '\0';
  return tftp_server_name;
}

const char* tftp_set_boot_file(const char* text, int len) {
  int n = bounded_len(text, len, boot_file_max);
  auto* copy = static_cast<char*>(KIWA_MALLOC(size_t(n) + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text, size_t(n));
  copy[n] = '\0';
  // A server names the file before any blank; what follows is not part of it.
  if (char* blank = std::strchr(copy, ' ')) *blank = '\0';
  // The name set before is no one's any more.
  if (tftp_boot_file) KIWA_FREE(tftp_boot_file);
  tftp_boot_file = copy;
  return copy;
}

void tftp_reset() {
  reset_record(tftp_server_name);
  tftp_boot_file = nullptr;
}

}  // namespace kiwa
