// The socket debug log: the trace file of the BSD calls and the host lookups.
// Until the log can be opened its print call writes nothing; the indent of
// nested calls is kept all the same.
#pragma once

namespace kiwa {

// One trace: a format that begins with "\n" starts a new time-stamped line,
// one without it continues the current line. Returns 0.
int bsddbug_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Nested work is indented one level deeper: the new level (never past the
// largest int), and never below 0.
int bsddbug_indent_inc();
int bsddbug_indent_dec();

// Back to the state at program start (the stack's reset).
void bsddbug_reset();

}  // namespace kiwa
