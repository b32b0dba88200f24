/*
 * Answers fcntl commands on a socket: O_NONBLOCK is read from and written to the socket's state,
 * F_DUPFD counts one more user of the same descriptor, and a command the switch does not name is
 * tried as an ioctl. A close that comes through _fsext_demux takes that count down again.
 */
#include "bsd/fcntl.h"

#include <cstdint>

#include "bsd/ioctl.h"
#include "bsd/socket.h"
#include "core/misc.h"
#include "diag/bsddbug.h"

namespace kiwa {

namespace {

constexpr id_name_row fcntl_names[] = {
    {F_DUPFD, "F_DUPFD"}, {F_GETFL, "F_GETFL"}, {F_SETFL, "F_SETFL"},   {F_GETFD, "F_GETFD"},
    {F_SETFD, "F_SETFD"}, {F_GETLK, "F_GETLK"}, {F_SETLK, "F_SETLK"},   {F_SETLKW, "F_SETLKW"},
    {F_GETOWN, "F_GETOWN"}, {F_SETOWN, "F_SETOWN"},
};

// Anything else is a control request in fcntl's clothes.
int as_ioctl(int s, int cmd, long arg) {
  bsddbug_indent_inc();
  int r = ioctlsocket(s, uint32_t(cmd), reinterpret_cast<void*>(arg));
  bsddbug_indent_dec();
  // Whatever error ioctlsocket set, the caller of fcntl sees ESOCKTNOSUPPORT.
  if (r < 0) {
    bsddbug_printf(", unknown cmd %d", cmd);
    return sock_fail(E_SOCKTNOSUPPORT);
  }
  return 0;
}

}  // namespace

int fcntlsocket(int s, int cmd, long arg) {
  Socket* sk = _sock_lookup(s, "fcntlsocket");
  if (!sk) return -1;
  bsddbug_printf(", %s: ", id_to_name(cmd, fcntl_names, int(sizeof fcntl_names / sizeof fcntl_names[0])));
  switch (cmd) {
    case F_DUPFD:
      if (sk->dup_count < INT32_MAX) ++sk->dup_count;
      bsddbug_printf("dup %d", sk->dup_count);
      return sk->fd;
    case F_GETFD:
      return 0;
    case F_GETFL:
      if (sk->state_bits & SS_NONBLOCK) {
        bsddbug_printf("non-blocking");
        return O_NONBLOCK;
      }
      bsddbug_printf("blocking");
      return 0;
    case F_SETFL:
      // Only O_NONBLOCK is looked at; other flag bits in arg are ignored and the call still
      // succeeds.
      bsddbug_printf((arg & O_NONBLOCK) ? "non-blocking" : "blocking");
      _sock_set_nonblocking(sk, (arg & O_NONBLOCK) != 0);
      return 0;
    case F_SETFD: case F_GETLK: case F_SETLK: case F_SETLKW: case F_GETOWN: case F_SETOWN:
      bsddbug_printf("not supported");
      return sock_fail(E_SOCKTNOSUPPORT);
    default:
      return as_ioctl(s, cmd, arg);
  }
}

}  // namespace kiwa
