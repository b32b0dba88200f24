/*
 * Forks, runs the body in the child with both output streams sent into pipes, and drains the pipes
 * in the parent until each closes. Only then does the parent wait for the child, so a child
 * blocked on a full pipe can't stall the wait. The result keeps its defaults if a pipe or the fork
 * fails.
 */
#include "support/child_process.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kiwa_test {

child_result run_child(const std::function<void()>& body) {
  child_result result;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return result;
  // Text still buffered here would be copied into the child and written again when its exit
  // flushes.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    close(out[1]);
    close(err[1]);
    body();
    exit(0);
  }
  // End of file comes only once no write end is open, including the parent's.
  close(out[1]);
  close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* text[2] = {&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        text[i]->append(buf, size_t(n));
      } else {
        close(fds[i].fd);
        // poll skips entries with a negative descriptor.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace kiwa_test
