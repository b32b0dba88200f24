/*
 * Turns error numbers into text and symbolic names, and records the last error both in the stack's
 * own variable and in the C library's errno. The full message comes from a table lookup, and the
 * short name is cut out of that message. Results live in two static buffers, so a caller must use
 * or copy a string before the next call that writes the same buffer.
 */
#include "core/errtext.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kiwa {

int stack_errno = 0;

// The error number is the index, so the order must not change. Each entry except the first ends
// with its symbol in parentheses, which stack_errno_name relies on. An entry missing at the end
// would leave a null pointer that the range check in _stack_strerror still lets through.
const char* const stack_errno_texts[stack_errno_count] = {
    "No Error",
    "Input to function out of range (EDOM)",
    "Output of function out of range (ERANGE)",
    "Argument list too long (E2BIG)",
    "Permission denied (EACCES)",
    "Resource temporarily unavailable (EAGAIN)",
    "Bad file descriptor (EBADF)",
    "Resource busy (EBUSY)",
    "No child processes (ECHILD)",
    "Resource deadlock avoided (EDEADLK)",
    "File exists (EEXIST)",
    "Bad address (EFAULT)",
    "File too large (EFBIG)",
    "Interrupted system call (EINTR)",
    "Invalid argument (EINVAL)",
    "Input or output error (EIO)",
    "Is a directory (EISDIR)",
    "Too many open files (EMFILE)",
    "Too many links (EMLINK)",
    "File name too long (ENAMETOOLONG)",
    "Too many open files in system (ENFILE)",
    "No such device (ENODEV)",
    "No such file or directory (ENOENT)",
    "Unable to execute file (ENOEXEC)",
    "No locks available (ENOLCK)",
    "Not enough memory (ENOMEM)",
    "No space left on drive (ENOSPC)",
    "Function not implemented (ENOSYS)",
    "Not a directory (ENOTDIR)",
    "Directory not empty (ENOTEMPTY)",
    "Inappropriate I/O control operation (ENOTTY)",
    "No such device or address (ENXIO)",
    "Operation not permitted (EPERM)",
    "Broken pipe (EPIPE)",
    "Read-only file system (EROFS)",
    "Invalid seek (ESPIPE)",
    "No such process (ESRCH)",
    "Improper link (EXDEV)",
    "No more files (ENMFILE)",
    "Operation would block (EWOULDBLOCK)",
    "Operation now in progress (EINPROGRESS)",
    "Operation already in progress (EALREADY)",
    "Socket operation on non-socket (ENOTSOCK)",
    "Destination address required (EDESTADDRREQ)",
    "Message too long (EMSGSIZE)",
    "Protocol wrong type for socket (EPROTOTYPE)",
    "Protocol not available (ENOPROTOOPT)",
    "Protocol not supported (EPROTONOSUPPORT)",
    "Socket type not supported (ESOCKTNOSUPPORT)",
    "Operation not supported on socket (EOPNOTSUPP)",
    "Protocol family not supported (EPFNOSUPPORT)",
    "Address family not supported (EAFNOSUPPORT)",
    "Address already in use (EADDRINUSE)",
    "Can't assign requested address (EADDRNOTAVAIL)",
    "Network is down (ENETDOWN)",
    "Network is unreachable (ENETUNREACH)",
    "Network dropped connection on reset (ENETRESET)",
    "Software caused connection abort (ECONNABORTED)",
    "Connection reset by peer (ECONNRESET)",
    "No buffer space available (ENOBUFS)",
    "Socket is already connected (EISCONN)",
    "Socket is not connected (ENOTCONN)",
    "Can't send after socket shutdown (ESHUTDOWN)",
    "Connection timed out (ETIMEDOUT)",
    "Connection refused (ECONNREFUSED)",
    "Host is down (EHOSTDOWN)",
    "No route to host (EHOSTUNREACH)",
    "Stale remote file handle (ESTALE)",
    "Too many levels of remote in path (EREMOTE)",
    "RPC struct is bad (EBADRPC)",
    "RPC version wrong (ERPCMISMATCH)",
    "RPC prog. not avail (EPROGUNAVAIL)",
    "Program version wrong (EPROGMISMATCH)",
    "Bad procedure for program (EPROCUNAVAIL)",
    "Multibyte/wide character encoding error (EILSEQ)",
    "Invalid function number (EINVFNC)",
    "Path not found (ENOPATH)",
    "Memory area destroyed (ECONTR)",
    "Invalid memory block address (EINVMEM)",
    "Invalid environment (EINVENV)",
    "Invalid format (EINVFMT)",
    "Invalid access code (EINVACC)",
    "Invalid data (EINVDAT)",
    "Locking violation (EDEADLOCK)",
    "Attempt to remove current directory (ECURDIR)",
    "Not same device (ENOTSAM)",
    "Text file busy (ETXTBSY)",
    "Block device required (ENOTBLK)",
    "Structure needs cleaning (EUCLEAN)",
    "Too many references: can't splice (ETOOMANYREFS)",
    "Too many levels of symbolic links (ELOOP)",
    "Too many processes (EPROCLIM)",
    "Too many users (EUSERS)",
    "Disc quota exceeded (EDQUOT)",
    "RVD related disk error (EVDBAD)",
    "Out of remote working directory stuctures (ENORMTWD)",
    "Value too large (EOVERFLOW)",
};

namespace {
// Room for 69 characters and the terminator; snprintf cuts off anything longer.
char text_buf[70];
char name_buf[256];
}  // namespace

// Keeps both variables equal, since _stack_perror reads errno and not stack_errno.
void set_stack_errno(int n) {
  stack_errno = n;
  errno = n;
}

const char* _stack_strerror(int n) {
  // The number is signed, so negative values need their own test; they get the "Unknown error"
  // text with the number in it.
  if (n >= 0 && n < stack_errno_count)
    std::snprintf(text_buf, sizeof(text_buf), "%s", stack_errno_texts[n]);
  else
    std::snprintf(text_buf, sizeof(text_buf), "Unknown error: %d", n);
  return text_buf;
}

const char* stack_strerror(int n) { return _stack_strerror(n); }

// Works on a copy in name_buf because it writes a terminator into the text. The lookup still
// overwrites text_buf, so a message fetched earlier from _stack_strerror changes as well.
const char* stack_errno_name(int n) {
  std::snprintf(name_buf, sizeof(name_buf), "%s", _stack_strerror(n));
  char* open = std::strchr(name_buf, '(');
  // Error 0 and unknown numbers have no parenthesis in their text: 0 gives "errno 0" and -5 gives
  // "errno -5".
  if (!open) {
    std::snprintf(name_buf, sizeof(name_buf), "errno %d", n);
    return name_buf;
  }
  char* sym = open + 1;
  // For 4 the copy is "Permission denied (EACCES)"; ending it at the closing parenthesis leaves
  // "EACCES", and the returned pointer lies inside name_buf, not at its start.
  if (char* close = std::strchr(sym, ')')) *close = '\0';
  return sym;
}

void _stack_perror(const char* prefix) {
  const int n = errno;  // read before any output can change it
  // A null or empty prefix drops the colon too, leaving just the message on the line.
  if (prefix && *prefix) std::fprintf(stderr, "%s: ", prefix);
  std::fprintf(stderr, "%s\n", _stack_strerror(n));
}

void stack_perror(const char* prefix) { _stack_perror(prefix); }

// Leaves errno as it is. A pointer kept from _stack_strerror reads as an empty string afterwards.
void errtext_reset() {
  stack_errno = 0;
  text_buf[0] = name_buf[0] = '\0';
}

}  // namespace kiwa
