// The close module: the run-time's file calls on a socket descriptor come
// here first, and a socket is closed here. A closed socket keeps its
// descriptor until its record is deleted, so that later calls on the number
// still find the socket and report it closed.
#include "bsd/close.h"

#include <sys/kiwa_socket.h>

#include <iterator>

#include "bsd/fcntl.h"
#include "bsd/ioctl.h"
#include "bsd/receive.h"
#include "bsd/select.h"
#include "bsd/socket.h"
#include "bsd/transmit.h"
#include "core/fortify.h"
#include "diag/bsddbug.h"
#include "transport/pctcp.h"

namespace kiwa {

namespace {

const id_name_row fsext_names[] = {
    {emu::FSEXT_nop, "nop"},     {emu::FSEXT_open, "open"},     {emu::FSEXT_creat, "creat"},
    {emu::FSEXT_read, "read"},   {emu::FSEXT_write, "write"},   {emu::FSEXT_ready, "ready"},
    {emu::FSEXT_close, "close"}, {emu::FSEXT_fcntl, "fcntl"},   {emu::FSEXT_ioctl, "ioctl"},
    {emu::FSEXT_lseek, "lseek"}, {emu::FSEXT_link, "link"},     {emu::FSEXT_unlink, "unlink"},
    {emu::FSEXT_dup, "dup"},     {emu::FSEXT_dup2, "dup2"},     {emu::FSEXT_fstat, "fstat"},
    {emu::FSEXT_stat, "stat"},
};

// A call's words after the descriptor, as the run-time passed them.
struct fsext_call {
  int fd = -1;
  // The second word: a buffer for read and write, a command for ioctl and fcntl, the target
  // descriptor for dup2, the record to fill for fstat.
  uintptr_t cmd = 0;
  uintptr_t arg = 0;
};

// Each va_arg must name the type the caller passed, in the caller's order. Functions without a
// case leave cmd and arg at zero.
fsext_call take_words(emu::fsext_func func, va_list args) {
  fsext_call c;
  c.fd = va_arg(args, int);
  switch (func) {
    case emu::FSEXT_read:
    case emu::FSEXT_write:
      c.cmd = reinterpret_cast<uintptr_t>(va_arg(args, void*));
      c.arg = va_arg(args, unsigned);
      break;
    case emu::FSEXT_ioctl:
      // Going through unsigned prevents sign extension where uintptr_t is wider than int:
      // 0x80000001 stays 0x80000001.
      c.cmd = uintptr_t(unsigned(va_arg(args, int)));
      c.arg = reinterpret_cast<uintptr_t>(va_arg(args, void*));
      break;
    case emu::FSEXT_fcntl:
      c.cmd = uintptr_t(unsigned(va_arg(args, int)));
      c.arg = uintptr_t(va_arg(args, long));
      break;
    case emu::FSEXT_dup2:
      c.cmd = uintptr_t(unsigned(va_arg(args, int)));
      break;
    case emu::FSEXT_fstat:
      c.cmd = reinterpret_cast<uintptr_t>(va_arg(args, struct ::stat*));
      break;
    default:
      break;
  }
  return c;
}

constexpr mode_t SOCKET_MODE = 0x10000;

// The protocols whose counters a status query covers.
bool status_protocol(int protocol) {
  switch (protocol) {
    case IPPROTO_IP: case IPPROTO_ICMP: case IPPROTO_IGMP: case IPPROTO_TCP: case IPPROTO_UDP:
      return true;
    default:
      return false;
  }
}

// Only st_mode is filled in; the other fields keep what the caller had there. For a protocol
// outside status_protocol the mode is still written, but the result is -1.
int socket_fstat(const Socket* sk, struct ::stat* st) {
  if (!is_valid_address(st, sizeof *st)) return sock_fail(E_FAULT);
  st->st_mode = SOCKET_MODE;
  return status_protocol(sk->protocol) ? 0 : -1;
}

// A second descriptor of the same kind: dup2 gives a new, unconnected
// socket, after closing whatever the target was. Onto itself it is left as
// it is, as dup2 leaves any descriptor.
int socket_dup2(Socket* sk, int target) {
  if (target == sk->fd) return target;
  int family = sk->family, type = sk->type, protocol = sk->protocol;
  emu::fd_close(target);
  return socket(family, type, protocol);
}

int dispatch(Socket* sk, emu::fsext_func func, const fsext_call& c) {
  switch (func) {
    case emu::FSEXT_read:
      return read_s(c.fd, reinterpret_cast<void*>(c.cmd), int(c.arg));
    case emu::FSEXT_write:
      return write_s(c.fd, reinterpret_cast<const void*>(c.cmd), int(c.arg));
    case emu::FSEXT_ready:
      return _sock_select_ready(c.fd);
    case emu::FSEXT_close:
      // A duplicate shares the descriptor and the record, so it is only a count. After two dups
      // the count is 2: two closes bring it to 0 and return 0, and the third closes the socket.
      if (sk->dup_count != 0) {
        --sk->dup_count;
        return 0;
      }
      return sock_fd_close(c.fd);
    case emu::FSEXT_fcntl:
      return fcntlsocket(c.fd, int(c.cmd), long(c.arg));
    case emu::FSEXT_ioctl:
      return ioctlsocket(c.fd, uint32_t(c.cmd), reinterpret_cast<void*>(c.arg));
    case emu::FSEXT_dup:
      // The upper bound keeps the count from overflowing.
      if (sk->dup_count != -1 && sk->dup_count < INT32_MAX) ++sk->dup_count;
      return c.fd;
    case emu::FSEXT_dup2:
      return socket_dup2(sk, int(c.cmd));
    // Of the functions that handled() lets through, only fstat is left here. One added there needs
    // its own case, or its cmd would be taken for a stat pointer.
    default:   // FSEXT_fstat
      return socket_fstat(sk, reinterpret_cast<struct ::stat*>(c.cmd));
  }
}

bool handled(emu::fsext_func func) {
  switch (func) {
    case emu::FSEXT_read: case emu::FSEXT_write: case emu::FSEXT_ready: case emu::FSEXT_close:
    case emu::FSEXT_fcntl: case emu::FSEXT_ioctl: case emu::FSEXT_dup: case emu::FSEXT_dup2:
    case emu::FSEXT_fstat:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The words are read before the lookup, so the trace shows them for plain descriptors too, marked
// f instead of s. *result is written only when 1 is returned.
int _fsext_demux(emu::fsext_func func, int* result, va_list args) {
  fsext_call c = take_words(func, args);
  auto* sk = static_cast<Socket*>(emu::fsext_get_data(c.fd));
  bsddbug_printf("\n_fsext_demux: fd %d%c, func %d = \"%s\", cmd %08lX, arg %08lX", c.fd, sk ? 's' : 'f',
                 int(func), id_to_name(int(func), fsext_names, int(std::size(fsext_names))),
                 static_cast<unsigned long>(c.cmd), static_cast<unsigned long>(c.arg));
  if (!sk || func == emu::FSEXT_creat) return 0;
  if (!handled(func)) {
    bsddbug_printf(" unhandled FSext function");
    return 0;
  }
  *result = dispatch(sk, func, c);
  return 1;
}

// --- Close -----------------------------------------------------------------------------

namespace {

// A stream socket leaves in order (its FIN after what is still queued)
// unless it never connected or asked to end with a reset.
int close_stream(Socket* sk) {
  // Both marks are set together at the end of an orderly close, so a second close fails with EBADF
  // while the record still exists.
  if ((sk->state_bits & SS_CLOSED) && sk->close_time) {
    bsddbug_printf(", close already called");
    return sock_fail(E_BADF);
  }
  // connect binds a socket that has no local address, so one still without it has opened no
  // connection that way.
  bool at_once = !sk->local_addr;
  bool blocking = false;
  // A zero linger time drops the socket at once, and linger_wait holds the caller until the record
  // is gone. If at_once is set for any reason, it wins over blocking.
  if (sk->sock_opts & SO_LINGER) {
    if (sk->linger_s == 0) {
      bsddbug_printf(", zero-linger RST");
      at_once = true;
    } else if (sk->linger_wait) {
      bsddbug_printf(", blocking lingering close");
      blocking = true;
    }
  }
  // Connections still waiting in the accept queue are aborted and freed here, before the
  // listener's own record goes.
  if (sk->sock_opts & SO_ACCEPTCONN) {
    bsddbug_printf(", listen abort, backlog %d", sk->backlog);
    int n = sk->backlog < SOCK_BACKLOG_MAX ? sk->backlog : SOCK_BACKLOG_MAX;
    for (int i = 0; i < n; ++i) {
      if (_tcp_Socket* t = sk->accept_queue[i]) {
        sock_fastread(t, nullptr, -1);
        TCP_ABORT(t);
        // The receive buffer goes before the structure that leads to it, and the slot is cleared
        // so that nothing later finds the freed pointer.
        _sock_free_rcvbuf(t);
        KIWA_FREE(t);
        sk->accept_queue[i] = nullptr;
      }
    }
    at_once = true;
  } else if (!at_once) {
    sock_fastread(sk->tcp, nullptr, -1);
    sock_flush(sk->tcp);
    sock_close(sk->tcp);
  }
  if (at_once) {
    bsddbug_printf(", fast kill!");
    SOCK_DEL_FD(sk->fd);
    return 0;
  }
  // Copied because a tick may delete the record, after which sk must not be read.
  int fd = sk->fd;
  sk->state_bits |= SS_CLOSED | SS_NO_SEND | SS_NO_RECV;
  sk->close_time = sock_seconds_now();
  // A blocking close ends when the descriptor no longer finds a record; any other returns 0 while
  // the connection is still closing.
  while (blocking && _sock_find_fd(fd)) {
    tcp_tick(nullptr);
    idle_yield();
  }
  return 0;
}

// Unread data is dropped. A socket with a local address keeps its record, marked closed, for the
// daemon to delete; one without is deleted at once.
int close_dgram(Socket* sk) {
  sk->udp->rx_len = 0;
  sock_close(sk->udp);
  sk->state_bits |= SS_CLOSED | SS_NO_SEND;
  if (!sk->local_addr) SOCK_DEL_FD(sk->fd);
  return 0;
}

}  // namespace

int sock_fd_close(int s) {
  Socket* sk = _sock_lookup(s, "close");
  if (!sk) return -1;
  sk->pending_errno = 0;
  switch (sk->type) {
    case SOCK_RAW:
    case SOCK_PACKET:
      SOCK_DEL_FD(s);
      return 0;
    case SOCK_DGRAM:
      return close_dgram(sk);
    case SOCK_STREAM:
      return close_stream(sk);
    default:
      return sock_fail(E_OPNOTSUPP);
  }
}

// Goes straight to the close without passing through dispatch, so the dup count is not consulted.
int close_socket(int s) { return sock_fd_close(s); }

// --- The run-time's descriptor calls ----------------------------------------------

int read(int fd, void* buf, unsigned len) { return emu::fd_read(fd, buf, len); }
int write(int fd, const void* buf, unsigned len) { return emu::fd_write(fd, buf, len); }
int close(int fd) { return emu::fd_close(fd); }
int ioctl(int fd, uint32_t cmd, void* arg) { return emu::fd_ioctl(fd, int(cmd), arg); }
int fcntl(int fd, int cmd, long arg) { return emu::fd_fcntl(fd, cmd, arg); }
int dup(int fd) { return emu::fd_dup(fd); }
int dup2(int fd, int newfd) { return emu::fd_dup2(fd, newfd); }
int fstat(int fd, struct ::stat* st) { return emu::fd_fstat(fd, st); }

}  // namespace kiwa
