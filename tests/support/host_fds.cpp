/*
 * Counts, tests, opens and closes the process's descriptors through plain host calls.
 */
#include "support/host_fds.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace kiwa_test {

int host_descriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    // The directory's own descriptor is counted too, so compare counts from two calls.
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

bool host_fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }
int host_open_null() { return open("/dev/null", O_RDWR); }
void host_close(int fd) { close(fd); }

}  // namespace kiwa_test
