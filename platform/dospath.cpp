// DOS path text on the host's file system. DOS accepts '\' and '/' alike,
// a drive letter names the (one) current drive, and names are not case
// sensitive: "KIWANO.CFG" must find "kiwano.cfg". A name missing as spelled
// is looked up component by component; what is still not found keeps its
// spelling, so a file can be created under it.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/dos.h"

namespace emu {
namespace {

bool exists(const std::string& p) {
  struct stat st{};
  return lstat(p.c_str(), &st) == 0;
}

// The entry of dir whose name equals want but for case, or "" when none.
std::string find_folded(const std::string& dir, const std::string& want) {
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return "";
  std::string found;
  while (dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, want.c_str()) == 0) {
      found = e->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    if (j > i) parts.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

std::string host_mode(const char* mode) {
  std::string m;
  for (const char* p = mode; p && *p; ++p)
    if (*p != 't') m += *p;           // text mode: lines stay as they are
  return m;
}

}  // namespace

std::string dos_path(const char* dos_name) {
  if (!dos_name) return "";
  std::string s = dos_name;
  if (s.size() >= 2 && s[1] == ':' && std::isalpha(static_cast<unsigned char>(s[0]))) {
    s.erase(0, 2);
    if (s.empty()) return ".";
  }
  for (char& c : s)
    if (c == '\\') c = '/';
  if (s.empty() || exists(s)) return s;

  bool absolute = s[0] == '/';
  std::vector<std::string> parts = split(s);
  std::string out = absolute ? "/" : "";
  bool lost = false;                  // a component was not found at all
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& c = parts[i];
    std::string next = out + c;
    if (!lost && !exists(next) && c != "." && c != "..") {
      std::string folded = find_folded(out, c);
      if (!folded.empty()) next = out + folded;
      else lost = true;
    }
    out = next;
    if (i + 1 < parts.size()) out += '/';
  }
  if (s.back() == '/' && !out.empty() && out.back() != '/') out += '/';
  return out;
}

FILE* dos_fopen(const char* dos_name, const char* mode) {
  std::string path = dos_path(dos_name);
  FILE* f = fopen(path.c_str(), host_mode(mode).c_str());
  if (!f) errno = dos_errno_from_host(errno);
  return f;
}

bool dos_exists(const char* dos_name) {
  std::string path = dos_path(dos_name);
  if (path.empty()) {
    errno = dos_errno_from_host(ENOENT);
    return false;
  }
  if (access(path.c_str(), F_OK) == 0) return true;
  // The program reads errno for the reason, in the run-time's numbering.
  errno = dos_errno_from_host(errno);
  return false;
}

int dos_remove(const char* dos_name) {
  std::string path = dos_path(dos_name);
  if (remove(path.c_str()) == 0) return 0;
  errno = dos_errno_from_host(errno);
  return -1;
}

}  // namespace emu
