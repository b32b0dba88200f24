// System calls of the host made without the C library's wrappers, for the
// calls the machine makes many times a second: the read and write of a host
// device at every look and every frame sent, and the wait of a yield. The
// wrappers (the cancellation test, errno, the call through the linkage
// table, and for ppoll the conversion to 64-bit time) cost about as much as
// the rest of a look. On i386 the C library enters the kernel through the
// routine whose address it keeps at %gs:0x10 (the vDSO's, or its own int
// 80h): the same entry, called directly. Each returns the kernel's result:
// a count, or minus the error number. Sanitized builds keep the C library's
// calls, which their interceptors check.
#pragma once
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace emu {

#if defined(__i386__) && defined(__GLIBC__) && !defined(KIWA_SANITIZE) && \
    !defined(__SANITIZE_ADDRESS__)
inline long host_call3(long number, long a, long b, long c) {
  long r;
  asm volatile("call *%%gs:0x10"
               : "=a"(r)
               : "0"(number), "b"(a), "c"(b), "d"(c)
               : "memory", "cc");
  return r;
}
inline long host_call5(long number, long a, long b, long c, long d, long e) {
  long r;
  asm volatile("call *%%gs:0x10"
               : "=a"(r)
               : "0"(number), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e)
               : "memory", "cc");
  return r;
}
inline long host_read(int fd, void* buf, size_t len) {
  return host_call3(SYS_read, fd, long(buf), long(len));
}
inline long host_write(int fd, const void* buf, size_t len) {
  return host_call3(SYS_write, fd, long(buf), long(len));
}
// A wait of at most one second (the 32-bit time of the call is enough), no
// change of the signal mask.
inline long host_ppoll(pollfd* fds, nfds_t n, long wait_ns) {
  struct { long sec, nsec; } ts{0, wait_ns};
  return host_call5(SYS_ppoll, long(fds), long(n), long(&ts), 0, long(_NSIG / 8));
}
#else
inline long host_result(long n) { return n < 0 ? -errno : n; }
inline long host_read(int fd, void* buf, size_t len) { return host_result(read(fd, buf, len)); }
inline long host_write(int fd, const void* buf, size_t len) {
  return host_result(write(fd, buf, len));
}
inline long host_ppoll(pollfd* fds, nfds_t n, long wait_ns) {
  const timespec ts{0, wait_ns};
  return host_result(ppoll(fds, n, &ts, nullptr));
}
#endif

}  // namespace emu
