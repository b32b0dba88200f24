// Signal capture around the blocking socket calls: while a call waits,
// SIGINT, SIGQUIT and SIGPIPE are only noted and the wait ends with EINTR;
// when the call returns the signal ends the program or is raised again for
// the application's own handler. The same bracket measures the time spent
// inside socket calls, which sock_times reports as system time.
#pragma once
#include <cstdint>

#include <sys/kiwa_socket.h>

namespace kiwa {

int _sock_sig_enter();      // 0
int _sock_sig_leave();      // -1 when a caught signal was raised again, else 0
int _sock_sig_caught();     // signals caught since capture began
int _sock_eintr_check();    // -1 (EINTR traced and set) once a signal was caught, else 0
// The handler installed while capture is on.
void _sock_sig_catch(int sig);
// Raises SIGPIPE; -1 with EPIPE.
int _sock_raise_sigpipe();

void _sock_systime_start();
void _sock_systime_stop();

// The user time in ticks, or -1 with EINVAL for a null record.
long sock_times(tms* t);

// Back to the state at program start (the stack's reset).
void signal_reset();

}  // namespace kiwa
