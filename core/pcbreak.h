// Ctrl-Break and Ctrl-C: the stack's SIGINT handler, the break counter that
// the waiting loops test, and DOS break checking.
//
// A break either ends the program cleanly (the stack shut down, the driver
// released) or, during the waits that can give up by themselves, only ends
// that wait. The platform delivers a break at its next interrupt point, and
// those lie inside driver calls and inside clock reads in the middle of TCP
// output: a break that would end the program while tcp_tick or a send is in
// progress is noted, and carried out when that work returns, so the
// shut-down finds the stack's lists and buffers whole.
#pragma once
#include <cstdint>

namespace kiwa {

// Breaks seen so far.
extern int ctrl_break_count;
// While non-zero a break is only counted: the blocking waits of ARP
// resolution and name-server queries then give up instead of the program
// ending.
extern uint16_t ctrl_break_count_only;
// The mode given at installation: bit 0 ignores breaks and keeps DOS break
// checking off, bit 4 prints "\nInterrupting" for a break only counted.
extern int break_mode;
constexpr int BREAK_IGNORE = 0x01;
constexpr int BREAK_SAY_INTERRUPTING = 0x10;

// How a break that is not absorbed ends the program: the start-up puts in
// the stack's fatal stop (shut-down, message, status 255).
extern void (*break_fatal_exit)(const char* message, int sig);

// DOS break checking (INT 21h AX=3300h-3302h): sets it, returns the state
// read before (0 or 1).
int set_break_checking(int on);
// Installs stack_sigint_handler for SIGINT and sets DOS break checking for
// the mode; returns the previous break-checking state.
int install_break_handler(int mode);
void stack_sigint_handler(int sig);

// Work a shut-down must not cut into. Holds nest; the outermost release
// carries out a break noted meanwhile.
void break_hold();
void break_release();
// Drops a break noted during the holds: the shut-down, which runs inside the
// C library's exit processing, must not be ended by one.
void break_forget();
struct break_deferral {
  break_deferral() { break_hold(); }
  ~break_deferral() { break_release(); }
  break_deferral(const break_deferral&) = delete;
  break_deferral& operator=(const break_deferral&) = delete;
};

// Back to the state at program start (the stack's reset).
void pcbreak_reset();

}  // namespace kiwa
