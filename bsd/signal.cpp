#include "bsd/signal.h"

#include <climits>
#include <csignal>

#include "bsd/socket.h"
#include "core/misc.h"
#include "core/pcbreak.h"
#include "core/strings.h"
#include "core/timer.h"
#include "diag/bsddbug.h"
#include "platform/signals.h"
#include "startup/sock_ini.h"

namespace kiwa {

namespace {

struct sig_row {
  emu::sig_handler previous;
  int sig;
  const char* name;
  int terminate;
};

constexpr int SIG_ROWS = 3;
constexpr sig_row sig_rows_start[SIG_ROWS] = {
    {SIG_DFL, SIGINT, "SIGINT", 1},
    {SIG_DFL, SIGQUIT, "SIGQUIT", 1},
    {SIG_DFL, SIGPIPE, "SIGPIPE", 0},
};
sig_row sig_rows[SIG_ROWS] = {
    {SIG_DFL, SIGINT, "SIGINT", 1},
    {SIG_DFL, SIGQUIT, "SIGQUIT", 1},
    {SIG_DFL, SIGPIPE, "SIGPIPE", 0},
};
// Written by the catcher, which the host may run between any two
// instructions (SIGQUIT, SIGPIPE).
volatile sig_atomic_t caught_flags[SIG_ROWS];

int capture_depth;
ms_timeout systime_stamp;
uint32_t systime_ms;

// What the program would have done with the signal anyway: end. An ignored
// signal stays ignored; it is raised again like one the application handles.
bool ends_program(const sig_row& row) {
  return row.terminate && (row.previous == SIG_DFL || row.previous == stack_sigint_handler);
}

// Ticks of 1/91 s from milliseconds of the clock; without a fine clock the
// clock advances in BIOS ticks of 1/18.2 s.
uint32_t ticks_of(uint64_t ms) {
  const uint64_t divisor = fine_clock_in_use() ? 1000u : 18u;
  return uint32_t(ms * 91u / divisor);
}

}  // namespace

// A socket call made inside another (select's, connect's waits) counts a
// level, so that capture lasts until the outermost call leaves.
int _sock_sig_enter() {
  if (capture_depth != 0) {
    if (capture_depth < INT_MAX) ++capture_depth;
    return 0;
  }
  capture_depth = 1;
  _sock_systime_start();
  for (int i = 0; i < SIG_ROWS; ++i) {
    caught_flags[i] = 0;
    sig_rows[i].previous = emu::install_signal(sig_rows[i].sig, _sock_sig_catch);
  }
  return 0;
}

void _sock_sig_catch(int sig) {
  for (int i = 0; i < SIG_ROWS; ++i)
    if (sig_rows[i].sig == sig) caught_flags[i] = 1;
  // The rest of the call is not interrupted again: one signal is acted on.
  emu::install_signal(sig, SIG_IGN);
}

int _sock_sig_leave() {
  if (capture_depth == 0) return 0;
  if (--capture_depth > 0) return 0;
  _sock_systime_stop();
  for (const sig_row& row : sig_rows) emu::install_signal(row.sig, row.previous);
  for (int i = 0; i < SIG_ROWS; ++i) {
    if (!caught_flags[i]) continue;
    caught_flags[i] = 0;
    const sig_row& row = sig_rows[i];
    if (ends_program(row)) {
      char text[40] = "\nTerminating on ";
      str_copy_bounded(text + 16, row.name, sizeof text - 16);
      stack_fatal_exit(text, row.sig);
    }
    bsddbug_printf(", raising %s", row.name);
    bsddbug_indent_inc();
    std::raise(row.sig);
    bsddbug_indent_dec();
    return -1;
  }
  return 0;
}

int _sock_sig_caught() {
  int n = 0;
  for (int i = 0; i < SIG_ROWS; ++i) n += caught_flags[i] ? 1 : 0;
  return n;
}

int _sock_eintr_check() {
  if (!_sock_sig_caught()) return 0;
  bsddbug_printf(", EINTR");
  return sock_fail(E_INTR);
}

int _sock_raise_sigpipe() {
  std::raise(SIGPIPE);
  return sock_fail(E_PIPE);
}

void _sock_systime_start() { systime_stamp = timer_set(0); }

void _sock_systime_stop() {
  const ms_timeout now = timer_set(0);
  systime_ms += now > systime_stamp ? now - systime_stamp : systime_stamp - now;
}

long sock_times(tms* t) {
  if (!t) return sock_fail(E_INVAL);
  reset_record(*t);
  if (!stack_is_up) return 0;
  const uint32_t alive = timer_set(0) - stack_start_time;
  const uint64_t user = alive > systime_ms ? alive - systime_ms : 0;
  t->tms_utime = ticks_of(user);
  t->tms_stime = ticks_of(systime_ms);
  return long(t->tms_utime);
}

void signal_reset() {
  reset_record(sig_rows, sig_rows_start);
  for (int i = 0; i < SIG_ROWS; ++i) caught_flags[i] = 0;
  capture_depth = 0;
  systime_stamp = 0;
  systime_ms = 0;
}

}  // namespace kiwa
