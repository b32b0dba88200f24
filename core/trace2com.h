// The COM-port trace: short text lines written to a serial port, polled and
// unbuffered, so the stack's progress can be watched from another machine
// even when the program hangs. Many routines of the link, network and
// transport layers send their own name on entry; until an application
// starts the trace, every such call is a flag test that touches no port.
#pragma once
#include <cstdint>

namespace kiwa {

// The open port (0 = not started), its speed in bits per second and how
// many characters follow each wait for an empty transmitter (15 with a
// working FIFO, else 0).
extern uint16_t trace_com_base;
extern long trace_com_speed;
extern int trace_com_burst;

// Opens COMn (1 to 4) at the speed (1 to 115200); 1 when the port was found
// free and programmed, 0 otherwise. Sends the start line.
int com_trace_start(int port, long speed);
// Sends one printf-formatted line with CR LF; the characters sent, or 0
// when the trace is not started or the line is longer than 256 characters.
int (__trace2com)(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Back to the state at program start (the stack's reset).
void trace2com_reset();

}  // namespace kiwa

// Routines of the link layer send their names about a dozen times an echo:
// while the trace is not started, the flag is tested where they are, with
// no call and no arguments pushed (the call keeps printf's format check).
#define __trace2com(...) \
  (::kiwa::trace_com_base ? (::kiwa::__trace2com)(__VA_ARGS__) : 0)
