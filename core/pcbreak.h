// Ctrl-Break and Ctrl-C: the break counter that the stack's waiting loops test.
#pragma once
#include <cstdint>

namespace kiwa {

// Breaks seen so far.
extern int ctrl_break_count;
// While non-zero a break is only counted: the blocking waits of ARP
// resolution and name-server queries then give up instead of the program
// ending.
extern uint16_t ctrl_break_count_only;

// Back to the state at program start (the stack's reset).
void pcbreak_reset();

}  // namespace kiwa
