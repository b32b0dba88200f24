// File-system extensions: a descriptor taken on the null device, so its
// number never collides with a file's, whose file calls reach a handler of
// the program first. A handler that answers 0 leaves the call to the plain
// descriptor. Failures report the DOS run-time's error numbers in errno.
#include "platform/fsext.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/dos.h"
#include "platform/machine.h"
#include "platform/services.h"

namespace emu {
namespace {

struct fsext_entry { fsext_handler fn = nullptr; void* data = nullptr; bool taken = false; };

std::vector<fsext_entry>& table() {
  static std::vector<fsext_entry>* t = new std::vector<fsext_entry>();
  return *t;
}

fsext_entry* entry(int fd) {
  if (fd < 0 || size_t(fd) >= table().size()) return nullptr;
  fsext_entry& e = table()[size_t(fd)];
  return e.taken ? &e : nullptr;
}

fsext_entry& make_entry(int fd) {
  auto& t = table();
  if (size_t(fd) >= t.size()) t.resize(size_t(fd) + 1);
  t[size_t(fd)].taken = true;
  return t[size_t(fd)];
}

void forget(int fd) {
  if (fsext_entry* e = entry(fd)) *e = fsext_entry{};
}

// The handler sees the descriptor and the call's arguments as a va_list.
bool dispatch(int fd, fsext_func func, int* result, ...) {
  fsext_entry* e = entry(fd);
  if (!e || !e->fn) return false;
  va_list ap;
  va_start(ap, result);
  int handled = e->fn(func, result, ap);
  va_end(ap);
  return handled != 0;
}

int host_result(int r) {
  if (r < 0) errno = dos_errno_from_host(errno);
  return r;
}

int fail(int dos_errno) {
  errno = dos_errno;
  return -1;
}

constexpr int dos_ebadf = 6;
constexpr int dos_emfile = 17;
constexpr int dos_efault = 11;

fsext_fault& fault() {
  static fsext_fault f = fsext_fault::none;
  return f;
}

// The descriptor moves to the first free number from `lowest` up.
int move_up(int fd, int lowest) {
  int high = fcntl(fd, F_DUPFD_CLOEXEC, lowest);
  int e = errno;
  close(fd);
  errno = e;
  return high;
}

}  // namespace

int fsext_alloc_fd(fsext_handler fn) {
  machine_init();
  if (fault() == fsext_fault::fail) return fail(dos_emfile);
  int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return host_result(-1);
  int lowest = 3;                     // stdin, stdout or stderr may be closed
  if (fault() == fsext_fault::above_4999) {
    lowest = 5000;
    set_open_files_limit(5100);
  }
  if (fd < lowest) {
    fd = move_up(fd, lowest);
    if (fd < 0) return host_result(-1);
  }
  make_entry(fd).fn = fn;
  return fd;
}

int open_files_limit() {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0) return host_result(-1);
  return l.rlim_cur > 0x7FFFFFFF ? 0x7FFFFFFF : int(l.rlim_cur);
}

int set_open_files_limit(int n) {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0) return host_result(-1);
  rlim_t want = n < 0 ? 0 : rlim_t(n);
  if (l.rlim_max != RLIM_INFINITY && want > l.rlim_max) want = l.rlim_max;
  if (want > l.rlim_cur) {
    l.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &l) != 0) return host_result(-1);
  }
  return open_files_limit();
}

void fsext_set_fault(fsext_fault f) { fault() = f; }

int fsext_set_function(int fd, fsext_handler fn) {
  machine_init();
  if (fd < 0) return fail(dos_ebadf);
  make_entry(fd).fn = fn;
  return 0;
}

fsext_handler fsext_get_function(int fd) {
  fsext_entry* e = entry(fd);
  return e ? e->fn : nullptr;
}

int fsext_set_data(int fd, void* data) {
  fsext_entry* e = entry(fd);
  if (!e) return fail(dos_ebadf);
  e->data = data;
  return 0;
}

void* fsext_get_data(int fd) {
  fsext_entry* e = entry(fd);
  return e ? e->data : nullptr;
}

int raw_close(int fd) {
  forget(fd);
  return host_result(close(fd));
}

int fd_read(int fd, void* buf, unsigned len) {
  int r = 0;
  if (dispatch(fd, FSEXT_read, &r, fd, buf, len)) return r;
  return host_result(int(read(fd, buf, len)));
}

int fd_write(int fd, const void* buf, unsigned len) {
  int r = 0;
  if (dispatch(fd, FSEXT_write, &r, fd, buf, len)) return r;
  return host_result(int(write(fd, buf, len)));
}

// A handled close keeps the descriptor: its owner releases it later.
int fd_close(int fd) {
  int r = 0;
  if (dispatch(fd, FSEXT_close, &r, fd)) return r;
  forget(fd);
  return host_result(close(fd));
}

int fd_ioctl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  int r = 0;
  if (dispatch(fd, FSEXT_ioctl, &r, fd, cmd, arg)) return r;
  return host_result(ioctl(fd, (unsigned long)cmd, arg));
}

int fd_fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  long arg = va_arg(ap, long);
  va_end(ap);
  int r = 0;
  if (dispatch(fd, FSEXT_fcntl, &r, fd, cmd, arg)) return r;
  return host_result(fcntl(fd, cmd, arg));
}

int fd_dup(int fd) {
  int r = 0;
  if (dispatch(fd, FSEXT_dup, &r, fd)) return r;
  return host_result(dup(fd));
}

int fd_dup2(int fd, int newfd) {
  int r = 0;
  if (dispatch(fd, FSEXT_dup2, &r, fd, newfd)) return r;
  int got = dup2(fd, newfd);
  if (got >= 0 && got != fd) forget(got);   // newfd was closed by dup2
  return host_result(got);
}

int fd_fstat(int fd, struct stat* st) {
  int r = 0;
  if (dispatch(fd, FSEXT_fstat, &r, fd, st)) return r;
  if (!st) return fail(dos_efault);   // the host's fstat may not be handed a null record
  return host_result(fstat(fd, st));
}

int fd_ready(int fd) {
  int r = 0;
  if (dispatch(fd, FSEXT_ready, &r, fd)) return r;
  pollfd p{fd, POLLIN | POLLOUT | POLLPRI, 0};
  if (poll(&p, 1, 0) < 0) return host_result(-1);
  if (p.revents & POLLNVAL) return fail(dos_ebadf);
  int bits = 0;
  if (p.revents & (POLLIN | POLLHUP)) bits |= 1;
  if (p.revents & POLLOUT) bits |= 2;
  if (p.revents & (POLLPRI | POLLERR)) bits |= 4;
  return bits;
}

void fsext_reset() {
  fault() = fsext_fault::none;
  for (size_t fd = 0; fd < table().size(); ++fd)
    if (table()[fd].taken && table()[fd].fn) close(int(fd));
  table().clear();
}

}  // namespace emu
