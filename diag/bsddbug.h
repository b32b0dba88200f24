// The socket debug log: a trace file of its own in which the BSD socket
// calls write one line per call (continued by what they find), and the host
// lookups theirs. While no log is open every trace is dropped.
#pragma once
#include <cstdio>

namespace kiwa {

// The open log, or null.
extern FILE* bsddbug_stream;

bool bsddbug_active();
// A trace whose format begins with a new line starts a line of its own;
// one without continues the line before it. Returns 0; errno is kept.
int bsddbug_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The text as it stands: 0 without a log, else the write's result.
int bsddbug_puts(const char* text);

// Nested work is indented one level deeper: the new level (never past the
// largest int), and never below 0.
int bsddbug_indent_inc();
int bsddbug_indent_dec();

// Back to the state at program start (the stack's reset).
void bsddbug_reset();

}  // namespace kiwa
