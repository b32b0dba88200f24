#include "bsd/signal.h"

#include "bsd/socket.h"
#include "diag/bsddbug.h"

namespace kiwa {

namespace {

int capture_depth;
int caught;

}  // namespace

int _sock_sig_enter() {
  if (capture_depth == 0) {
    capture_depth = 1;
    caught = 0;
  }
  return 0;
}

int _sock_sig_leave() {
  if (capture_depth > 0) --capture_depth;
  return 0;
}

int _sock_sig_caught() { return caught; }

int _sock_eintr_check() {
  if (!caught) return 0;
  bsddbug_printf(", EINTR");
  return sock_fail(E_INTR);
}

void signal_reset() {
  capture_depth = 0;
  caught = 0;
}

}  // namespace kiwa
