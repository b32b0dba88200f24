// The socket debug log: a trace file of its own in which the BSD socket
// calls write one line per call (continued by what they find), and the host
// lookups theirs. It exists only while the packet debugger is on and the
// "SK_DEBUG." settings name a device; while no log is open every trace is
// dropped. At exit it reports the host caches and the local ports still in
// use, which the layers above hand it (bsddbug_set_exit_report).
#pragma once
#include <cstdint>
#include <cstdio>

namespace kiwa {

// The open log, or null.
extern FILE* bsddbug_stream;

// The longest text one trace writes, its terminator included: a longer one
// is cut there.
constexpr int BSDDBUG_TEXT_MAX = 1024;

// Hooks the "SK_DEBUG." settings into the configuration chain; the packet
// debugger's dbug_init calls it.
void bsddbug_init();
// The "SK_DEBUG." section hook; unknown pairs go on down the chain.
int  bsddbug_cfg_hook(const char* key, const char* value);
// Opens the device the settings named (the start-up calls it once the
// debug file is open); the screen's streams are taken at configuration time.
void bsddbug_open();

bool bsddbug_active();
// A trace whose format begins with a new line starts a line of its own,
// after the time and two spaces per indent level; one without continues the
// line before it. Nothing is written unless the packet debugger is on.
// Returns 0; errno is kept.
int bsddbug_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The text as it stands: 0 without a log, else the write's result.
int bsddbug_puts(const char* text);
// The heap checker's writer: the text through bsddbug_puts.
void bsddbug_heap_output(const char* text);

// Nested work is indented one level deeper: the new level (never past the
// largest int), and never below 0.
int bsddbug_indent_inc();
int bsddbug_indent_dec();

void bsddbug_flush();
// Standard output and standard error stay open; the log is forgotten.
void bsddbug_close();
// The exit-list function (order 150): the report, then the log is closed
// and a later open appends.
void bsddbug_exit();

// What the exit report asks of the layers above: the two host caches
// written to the log, and a local port given back (whether it was in use,
// negative when there is no port table).
struct bsddbug_exit_report {
  void (*dump_hosts)();
  void (*dump_hosts6)();
  int  (*release_port)(uint16_t port);
};
void bsddbug_set_exit_report(const bsddbug_exit_report* report);

// Back to the state at program start (the stack's reset); an open log file
// is closed.
void bsddbug_reset();

}  // namespace kiwa
