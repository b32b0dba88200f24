// Host error numbers in the DOS run-time's numbering, which the stack keeps
// as its own (numbers up to 38 from the C library, then the socket and
// remote-file errors). Host errors without a counterpart become EIO.
#include <cerrno>

#include "platform/dos.h"

namespace emu {
namespace {

struct errno_pair { int host; int dos; };

const errno_pair table[] = {
    {EDOM, 1}, {ERANGE, 2}, {E2BIG, 3}, {EACCES, 4}, {EAGAIN, 5}, {EBADF, 6},
    {EBUSY, 7}, {ECHILD, 8}, {EDEADLK, 9}, {EEXIST, 10}, {EFAULT, 11}, {EFBIG, 12},
    {EINTR, 13}, {EINVAL, 14}, {EIO, 15}, {EISDIR, 16}, {EMFILE, 17}, {EMLINK, 18},
    {ENAMETOOLONG, 19}, {ENFILE, 20}, {ENODEV, 21}, {ENOENT, 22}, {ENOEXEC, 23},
    {ENOLCK, 24}, {ENOMEM, 25}, {ENOSPC, 26}, {ENOSYS, 27}, {ENOTDIR, 28},
    {ENOTEMPTY, 29}, {ENOTTY, 30}, {ENXIO, 31}, {EPERM, 32}, {EPIPE, 33}, {EROFS, 34},
    {ESPIPE, 35}, {ESRCH, 36}, {EXDEV, 37},
    {EINPROGRESS, 40}, {EALREADY, 41}, {ENOTSOCK, 42}, {EDESTADDRREQ, 43},
    {EMSGSIZE, 44}, {EPROTOTYPE, 45}, {ENOPROTOOPT, 46}, {EPROTONOSUPPORT, 47},
    {ESOCKTNOSUPPORT, 48}, {EOPNOTSUPP, 49}, {EPFNOSUPPORT, 50}, {EAFNOSUPPORT, 51},
    {EADDRINUSE, 52}, {EADDRNOTAVAIL, 53}, {ENETDOWN, 54}, {ENETUNREACH, 55},
    {ENETRESET, 56}, {ECONNABORTED, 57}, {ECONNRESET, 58}, {ENOBUFS, 59},
    {EISCONN, 60}, {ENOTCONN, 61}, {ESHUTDOWN, 62}, {ETIMEDOUT, 63},
    {ECONNREFUSED, 64}, {EHOSTDOWN, 65}, {EHOSTUNREACH, 66}, {ESTALE, 67},
    {EREMOTE, 68}, {EILSEQ, 74}, {ETXTBSY, 86}, {ENOTBLK, 87}, {EUCLEAN, 88},
    {ETOOMANYREFS, 89}, {ELOOP, 90}, {EUSERS, 92}, {EDQUOT, 93}, {EOVERFLOW, 96},
};

constexpr int dos_eio = 15;

}  // namespace

int dos_errno_from_host(int host_errno) {
  if (host_errno == 0) return 0;
  for (const auto& p : table)
    if (p.host == host_errno) return p.dos;
  return dos_eio;
}

}  // namespace emu
