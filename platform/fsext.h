// File-system extensions: descriptors opened on the null device whose file
// calls reach a registered handler first.
#pragma once
#include <cstdarg>
#include <sys/stat.h>

namespace emu {

enum fsext_func {
  FSEXT_nop, FSEXT_open, FSEXT_creat, FSEXT_read, FSEXT_write, FSEXT_ready,
  FSEXT_close, FSEXT_fcntl, FSEXT_ioctl, FSEXT_lseek, FSEXT_link, FSEXT_unlink,
  FSEXT_dup, FSEXT_dup2, FSEXT_fstat, FSEXT_stat
};
// Returns 1 when handled (the call returns *result), 0 to let the plain
// descriptor do the work.
using fsext_handler = int (*)(fsext_func func, int* result, va_list args);

int   fsext_alloc_fd(fsext_handler fn);        // fd >= 3, or -1 with errno
int   fsext_set_function(int fd, fsext_handler fn);
fsext_handler fsext_get_function(int fd);
int   fsext_set_data(int fd, void* data);      // 0 ok, -1 failure
void* fsext_get_data(int fd);
int   raw_close(int fd);                       // close bypassing the handler

// The run-time's file calls, routed through the table.
int  fd_read(int fd, void* buf, unsigned len);
int  fd_write(int fd, const void* buf, unsigned len);
int  fd_close(int fd);
int  fd_ioctl(int fd, int cmd, ...);
int  fd_fcntl(int fd, int cmd, ...);
int  fd_dup(int fd);
int  fd_dup2(int fd, int newfd);
int  fd_fstat(int fd, struct stat* st);
int  fd_ready(int fd);                         // bits 1 read, 2 write, 4 exception

// The run-time's limit of open descriptors (the host process's). Raising
// asks for n and gets at most what the host allows; it never lowers the
// limit. Both give the limit in force, or -1 with errno.
int open_files_limit();
int set_open_files_limit(int n);

// Faults of the descriptor service for tests, until the machine stops:
// fsext_alloc_fd fails with EMFILE, or hands out a descriptor above 4999
// (raising the limit so that the host has one).
enum class fsext_fault { none, fail, above_4999 };
void fsext_set_fault(fsext_fault f);

}  // namespace emu
