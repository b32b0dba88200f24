// The packet debugger as every layer sees it: the two dump hooks, null until
// an application turns the debugger on, and the writers of the text debug
// file, which modules also use for traces of their own. Opening the output,
// the dumps and the capture records sit above the layers they read
// (diag/pcdbug_dump.h) and are reached from here only through the hooks.
#pragma once
#include <cstdint>
#include <cstdio>

#include "core/misc.h"

namespace kiwa {

// A receive handler calls the receive hook where it is done with a frame,
// the link layer the transmit hook after each send: the socket (or null),
// the packet behind the link header, the caller's source name and line.
using dbug_hook_fn = void (*)(const void* sock, const void* packet, const char* file,
                              unsigned line);
extern dbug_hook_fn dbug_recv_hook;
extern dbug_hook_fn dbug_xmit_hook;

#define DBUG_RECV(sock, packet)                                                   \
  (::kiwa::dbug_recv_hook ? ::kiwa::dbug_recv_hook((sock), (packet), KIWA_SOURCE, \
                                                   __LINE__)                      \
                          : (void)0)

// Formatted write to the text debug file: 0 when none is open (or capture
// records are written instead), else what the stream took.
int dbug_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The text as it stands; -1 when no text file is open.
int dbug_write(const char* text);
void dbug_flush();
// The open text debug file, null when there is none; traces test it first.
FILE* dbug_text_file();

// The debugger's output side hands the text stream over and takes it back.
void  dbug_text_attach(FILE* stream);
FILE* dbug_text_detach();

// While one frame is dumped, a write that fails ends the dump: later writes
// of the same dump do nothing, and the dump asks dbug_write_failed after
// each step and returns. begin clears the failure; end reports it with the
// stack's number of the reason.
void dbug_dump_begin();
int  dbug_write_failed();
int  dbug_dump_end(int* reason);

// A PPPoE code's name ("PADI", "PADO", ...), "??" for any other.
const char* pppoe_code_name(uint8_t code);

// The TCP states' names by number, LISTEN (0) to CLOSED (12), for the
// debugger's state lines and every layer's traces.
constexpr int TCP_STATE_NAMES = 13;
extern const char* const tcp_state_names[TCP_STATE_NAMES];
// A state's name; any other number as its decimal text, in one buffer that
// the next such call overwrites.
const char* tcp_state_name(uint32_t state);

// Back to the state at program start (the stack's reset).
void pcdbug_reset();

}  // namespace kiwa
