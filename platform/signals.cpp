// Signals of the run-time. A host SIGINT only counts a break; the stack's
// handler runs at the next interrupt point, so a break never lands inside a
// heap or list update. Other signals are the host's own.
#include "platform/signals.h"

#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/machine.h"
#include "platform/services.h"

namespace emu {
namespace detail {
volatile sig_atomic_t g_breaks = 0;   // written by the host handler
}  // namespace detail
using detail::g_breaks;

namespace {

struct signal_state {
  sig_handler sigint = SIG_DFL;       // what the program installed
  bool catcher_on = false;
  void (*on_tick)() = nullptr;
  struct sigaction old_alarm{};
  itimerval old_timer{};
  bool timer_on = false;
};

signal_state& ss() {
  static signal_state* s = new signal_state();
  return *s;
}

// A break from outside is an interrupt of its own: the line makes the next
// interrupt point deliver it. The program's own raise() is no interrupt: the
// C library runs the handler before raise returns, at a point the program
// chose.
extern "C" void count_break(int, siginfo_t* info, void*) {
  if (info && info->si_pid == getpid() && (info->si_code == SI_TKILL || info->si_code == SI_USER)) {
    sig_handler fn = ss().sigint;
    if (fn != SIG_IGN && fn != SIG_DFL) fn(SIGINT);
    return;
  }
  g_breaks = g_breaks + 1;
  device_raise();
}
extern "C" void alarm_tick(int) {
  void (*fn)() = ss().on_tick;
  if (fn) fn();
}

sig_handler host_signal(int sig, sig_handler fn) {
  struct sigaction sa{}, old{};
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(sig, &sa, &old) != 0) return SIG_ERR;
  return old.sa_handler;
}

void set_catcher(bool on) {
  auto& s = ss();
  if (on == s.catcher_on) return;
  if (on) {
    struct sigaction sa{};
    sa.sa_sigaction = count_break;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    sigaction(SIGINT, &sa, nullptr);
  } else {
    host_signal(SIGINT, SIG_DFL);
  }
  s.catcher_on = on;
}

}  // namespace

sig_handler install_signal(int sig, sig_handler fn) {
  machine_init();
  if (sig != SIGINT) return host_signal(sig, fn);
  auto& s = ss();
  sig_handler old = s.sigint;
  s.sigint = fn;
  // Ignored and default breaks need no delivery: the host does as DOS would.
  if (fn == SIG_IGN) {
    set_catcher(false);
    host_signal(SIGINT, SIG_IGN);
    g_breaks = 0;
  } else if (fn == SIG_DFL) {
    set_catcher(false);
    host_signal(SIGINT, SIG_DFL);
  } else {
    set_catcher(true);
  }
  return old;
}

void raise_break() {
  machine_init();
  auto& s = ss();
  if (s.sigint == SIG_IGN) return;
  if (s.sigint == SIG_DFL) {
    host_signal(SIGINT, SIG_DFL);
    raise(SIGINT);
    return;
  }
  g_breaks = g_breaks + 1;
  device_raise();
}

int pending_breaks() { return int(g_breaks); }

void signals_deliver_pending() {
  while (g_breaks > 0) {
    sig_handler fn = ss().sigint;
    if (fn == SIG_IGN || fn == SIG_DFL) { g_breaks = 0; return; }
    g_breaks = g_breaks - 1;     // before the call: the handler may not return
    fn(SIGINT);
  }
}

long quiet_write(int fd, const void* buf, unsigned long len) {
  sigset_t pipe_only, before, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE);
  ssize_t n;
  do n = write(fd, buf, len); while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EPIPE && !was_pending) {
    const int saved = errno;
    const timespec none{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {}
    errno = saved;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return long(n);
}

long set_interval_timer(long usec, void (*on_tick)()) {
  machine_init();
  auto& s = ss();
  if (usec <= 0 || !on_tick) return 0;
  // Whole milliseconds, at least one: the stack counts its clock in ms per tick.
  long granted = (usec + 999) / 1000 * 1000;
  itimerval tv{};
  tv.it_interval.tv_sec = granted / 1000000;
  tv.it_interval.tv_usec = granted % 1000000;
  tv.it_value = tv.it_interval;
  s.on_tick = on_tick;
  if (!s.timer_on) {
    struct sigaction sa{};
    sa.sa_handler = alarm_tick;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGALRM, &sa, &s.old_alarm) != 0) return 0;
    if (setitimer(ITIMER_REAL, &tv, &s.old_timer) != 0) {
      sigaction(SIGALRM, &s.old_alarm, nullptr);
      return 0;
    }
    s.timer_on = true;
  } else if (setitimer(ITIMER_REAL, &tv, nullptr) != 0) {
    return 0;
  }
  return granted;
}

void stop_interval_timer() {
  auto& s = ss();
  if (!s.timer_on) return;
  setitimer(ITIMER_REAL, &s.old_timer, nullptr);
  sigaction(SIGALRM, &s.old_alarm, nullptr);
  s.timer_on = false;
  s.on_tick = nullptr;
}

void signals_reset() {
  stop_interval_timer();
  auto& s = ss();
  if (s.catcher_on || s.sigint != SIG_DFL) host_signal(SIGINT, SIG_DFL);
  s = signal_state{};
  g_breaks = 0;
}

}  // namespace emu
