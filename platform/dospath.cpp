// DOS path text on the host's file system. DOS accepts '\' and '/' alike,
// a drive letter names the (one) current drive, and names are not case
// sensitive: "KIWANO.CFG" must find "kiwano.cfg". A name missing as spelled
// is looked up component by component; what is still not found keeps its
// spelling, so a file can be created under it.
#include <dirent.h>
#include <fcntl.h>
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

namespace {

void describe(const struct stat& st, dos_file_info* info) {
  info->exists = true;
  info->regular = S_ISREG(st.st_mode);
  info->own = st.st_uid == geteuid();
  info->mode = unsigned(st.st_mode & 0777);
}

// An open refused: what the name is, for the caller's message.
FILE* refused(const std::string& path, int host_errno, dos_file_info* info) {
  struct stat st{};
  if (lstat(path.c_str(), &st) == 0) {
    describe(st, info);
    info->link = S_ISLNK(st.st_mode);
  }
  errno = dos_errno_from_host(host_errno);
  return nullptr;
}

}  // namespace

FILE* dos_fopen_nofollow(const char* dos_name, const char* mode, dos_file_info* info) {
  *info = dos_file_info{};
  std::string path = dos_path(dos_name);
  bool append = mode && mode[0] == 'a';
  // Non-blocking only for the open itself, so that a FIFO put in the
  // file's place cannot hold the program up.
  int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (append ? O_WRONLY | O_APPEND : O_RDONLY);
  int fd = open(path.c_str(), flags);
  if (fd < 0 && errno == ENOENT && append) {
    fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
    info->created = fd >= 0;
  }
  if (fd < 0) return refused(path, errno, info);
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return refused(path, e, info);
  }
  describe(st, info);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* f = fdopen(fd, append ? "a" : "r");
  if (!f) {
    int e = errno;
    close(fd);
    errno = dos_errno_from_host(e);
  }
  return f;
}

int dos_chmod(const char* dos_name, int set, int attributes) {
  std::string path = dos_path(dos_name);
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) {
    errno = dos_errno_from_host(errno);
    return -1;
  }
  // DOS has no links: a link is nobody's file to change.
  if (S_ISLNK(st.st_mode)) {
    errno = dos_errno_from_host(EACCES);
    return -1;
  }
  int now = ((st.st_mode & S_IWUSR) ? 0 : 0x01) | (S_ISDIR(st.st_mode) ? 0x10 : 0);
  if (!set) return now;
  mode_t m = st.st_mode & 07777;
  m = (attributes & 0x01) ? mode_t(m & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH)) : mode_t(m | S_IWUSR);
  if (fchmodat(AT_FDCWD, path.c_str(), m, AT_SYMLINK_NOFOLLOW) != 0) {
    errno = dos_errno_from_host(errno);
    return -1;
  }
  return (attributes & 0x01) | (now & 0x10);
}

int dos_remove(const char* dos_name) {
  std::string path = dos_path(dos_name);
  if (remove(path.c_str()) == 0) return 0;
  errno = dos_errno_from_host(errno);
  return -1;
}

}  // namespace emu
