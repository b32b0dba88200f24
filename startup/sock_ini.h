// Start-up and shut-down of the stack.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/hostid.h"
#include "core/misc.h"
#include "core/timer.h"

namespace kiwa {

// Start-up result codes.
enum sock_init_result : int {
  SOCK_INIT_OK = 0,
  SOCK_INIT_BAD_EXTENDER = 1,     // "Illegal DOS-extender and library combination"
  SOCK_INIT_NO_MEMORY = 2,        // "No memory for buffers"
  SOCK_INIT_NO_PKTDRVR = 3,       // "No PKTDRVR found"
  SOCK_INIT_PKTDRVR_ERROR = 4,    // "Error in PKTDRVR interface"
  SOCK_INIT_BOOTP_FAILED = 5,
  SOCK_INIT_DHCP_FAILED = 6,
  SOCK_INIT_RARP_FAILED = 7,
  SOCK_INIT_NO_ADDRESS = 8,
  SOCK_INIT_PPPOE_TIMEOUT = 9,
};

// Start-up state.
extern int sock_init_called;
extern int sock_init_result_code;
extern int link_opened;

// Tolerance settings.
extern int exit_on_init_error;      // a failed start-up exits with its code
extern int survive_init_errors;     // a failed step records its code and start-up goes on
extern int dhcp_after_bootp;
extern int rarp_after_dhcp;
extern int rarp_fail_code8;         // a failed RARP step gives 8 instead of 7

extern int catch_fatal_signals;
extern int saved_break_state;          // DOS break checking before start-up, -1 = none
extern void (*post_config_hook)();

// Each layer puts its functions into the tables of the layers below it
// (frame input, the poll of blocking waits, ICMP errors, the loopback device,
// the configuration's name lookups). sock_init does it first; so may a
// program or test that drives the layers without starting the stack.
void stack_bind_layers();

// The stack as a program finds it at its start, for tests and fuzz inputs:
// every module's state back to its start values (highest layer first), every
// heap block given back, the layers bound again. Nothing is released to the
// platform: reset the emulated machine after it (emu::machine_reset).
void stack_reset();
// The layers above the start-up code (the BSD sockets, which start the stack
// themselves) are out of its reach: each registers its reset here while the
// program starts, from a static object of the layer's own, and the stack's
// reset runs them first, highest layer first. False when the table is full.
bool stack_add_layer_reset(void (*fn)());
// Their bind functions likewise: each runs once as it registers and again
// at the end of every stack_bind_layers. False when the table is full.
bool stack_add_layer_bind(void (*fn)());

int sock_init(size_t tcp_size, size_t udp_size);
int sock_init_unchecked();
int stack_ready();
const char* sock_init_result_text(int code);
int init_fail_exit(int code);
void stack_shutdown();
void fatal_signal_handler(int sig);
void restore_sig_handlers();
[[noreturn]] void stack_fatal_exit(const char* message, int sig);

}  // namespace kiwa
