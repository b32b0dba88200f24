/*
 * Forks and executes a program with its two output streams on pipes, reads both in one loop until
 * they end or time runs out, then reaps the child. A status of -1 also stands for a pipe or fork
 * that failed.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

extern char** environ;

namespace kiwa_test {

program_result run_program(const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, int timeout_s,
                           const std::string& cwd) {
  program_result r;
  const char* build = std::getenv("KIWA_BUILD_DIR");
  std::string exe = (build ? std::string(build) + "/" : std::string()) + path;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return r;
  pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    // The directory changes before execve, so a relative program path is looked up from cwd.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execve(exe.c_str(), argv.data(), environ);
    // _exit keeps the child from running the test's exit handlers or flushing its copied buffers.
    _exit(127);
  }
  // While the parent held these write ends, the reads would never see the end of the output.
  close(out[1]);
  close(err[1]);
  time_t end = time(nullptr) + timeout_s;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    if (time(nullptr) > end) {
      kill(pid, SIGKILL);
      break;
    }
    // Waking every 200 ms lets the deadline be checked even when the child is silent.
    if (poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe is read on alone.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, size_t(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace kiwa_test
