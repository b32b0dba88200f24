// Signals of the emulated run-time. SIGINT (Ctrl-C and Ctrl-Break) is taken by
// the layer and delivered to the installed handler at the next interrupt
// point, never inside arbitrary code. The fatal signals are the host's own.
#pragma once
#include <csignal>

namespace emu {

using sig_handler = void (*)(int);
// Like signal(2) for SIGINT: returns the previous handler (SIG_DFL, SIG_IGN or
// a function). Other signals go to the host's sigaction.
sig_handler install_signal(int sig, sig_handler fn);
void raise_break();               // tests: as if Ctrl-Break was pressed
int  pending_breaks();

// Interval timer (SIGALRM): granted at 1 ms or coarser; returns the granted
// interval in microseconds, or 0 when refused.
long set_interval_timer(long usec, void (*on_tick)());
void stop_interval_timer();

}  // namespace emu
