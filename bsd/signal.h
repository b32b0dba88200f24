// Signal capture around the blocking socket calls: while a call waits,
// SIGINT, SIGQUIT and SIGPIPE are only noted and the wait ends with EINTR.
// Until the capture is built the bracket only counts its nesting and no
// signal is ever caught.
#pragma once

namespace kiwa {

int _sock_sig_enter();      // 0
int _sock_sig_leave();      // -1 when a caught signal was raised again, else 0
int _sock_sig_caught();     // signals caught since capture began
int _sock_eintr_check();    // -1 (EINTR traced and set) once a signal was caught, else 0

// Back to the state at program start (the stack's reset).
void signal_reset();

}  // namespace kiwa
