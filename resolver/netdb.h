// What the network database files share: h_errno and its texts, the line
// reader and field splitter of their text format, and the file behind each
// kind (hosts, services, protocols, networks) with the calls that open,
// rewind, close and forget it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/fortify.h"
#include "core/misc.h"
#include "sys/kiwa_netdb.h"

namespace kiwa {

// Lines of the files are read up to this many characters; the rest of a
// longer line is passed over, never read as a line of its own.
constexpr int NETDB_LINE_MAX = 159;
using netdb_line = char[NETDB_LINE_MAX + 1];

// The next line without its line end (LF, or CR LF); false at the end of the
// file.
bool netdb_read_line(FILE* f, netdb_line line);

// The text of a line after its leading blanks, or null when the line holds
// nothing: empty, blank, or a comment ('#' or ';' first).
char* netdb_line_text(char* line);

// The next field of a line at *p: blanks and tabs before it skipped, ended
// in place; *p moves behind it. Null when the line has no more.
char* netdb_next_field(char** p);
// A field that begins a comment ends the fields of a line.
inline bool netdb_is_comment(const char* field) { return *field == '#' || *field == ';'; }

// A heap copy of at most max characters of text; null without memory.
char* netdb_copy(const char* text, size_t max);
// A port given as a number: decimal digits only, at least one; its value is
// the low 16 bits of the number (host order).
bool netdb_is_port_number(const char* s);
uint16_t netdb_port_value(const char* s);

// Gives a heap copy back (null stays null) and forgets it.
void netdb_free(char*& text);

// The file of one kind of database.
struct netdb_file {
  char* name;        // heap copy; null: none configured
  FILE* file;        // null: closed
  int close_after;   // the enumeration was started with stayopen 0, or ended
};

// The stack is started when needed; 1 when it runs.
int netdb_stack_ready();

// set*ent: the close-after flag becomes (stayopen == 0); when the stack runs
// and a name is known the file is rewound, or opened when closed.
void netdb_set(netdb_file& f, int stayopen);
// Closes the file, keeping the name; the result of fclose, 0 when closed.
int netdb_close(netdb_file& f);
// The file and its name are gone; the close-after flag is set.
void netdb_forget(netdb_file& f);

// The start of a loader: an empty name does nothing; a file loaded before
// is closed and its name freed; the new name is kept and its file opened.
// True when it is open to be read.
bool netdb_load_begin(netdb_file& f, const char* name);
// The end of a loader: the file is rewound for the enumeration, and the
// kind's end call joins the exit list.
void netdb_load_end(netdb_file& f, exit_fn end, const char* end_name, int order);
// Loading stopped for want of memory: the console says which file.
void netdb_too_big(const netdb_file& f);
// Runs the loader again on the current file, under a copy of its name.
void netdb_reload(const netdb_file& f, int (*load)(const char* name, int len));

// The enumeration's step (get*ent): the next line of the file that parse
// takes, into *out. 1; 0 at the end of the file; -1 when the stack does not
// run or no file is open. With the close-after flag the kind's end call runs
// before the line is handed out.
template <class L> int netdb_next(netdb_file& f, int (*parse)(char*, L*), void (*end)(), L* out) {
  if (!netdb_stack_ready() || !f.file) return -1;
  netdb_line line;
  do {
    if (!netdb_read_line(f.file, line)) return 0;
  } while (!parse(line, out));
  if (f.close_after) end();
  return 1;
}

// A loader (the handler of the kind's key): every line the enumeration gives
// goes to add, which keeps it and is false when loading must stop (no
// memory). The file stays open and rewound; end joins the exit list.
template <class L>
int netdb_load(netdb_file& f, const char* name, int (*parse)(char*, L*), void (*end)(),
               bool (*add)(const L&), const char* end_name, int order) {
  if (!netdb_load_begin(f, name)) return 0;
  L line;
  while (netdb_next(f, parse, end, &line) == 1)
    if (!add(line)) break;
  netdb_load_end(f, end, end_name, order);
  return 1;
}

// A new zeroed entry for a line being loaded, with heap copies of its name
// and aliases; null when memory ran out and the loading stops (no room for
// the entry itself is said on the console). E holds name and aliases[6], L
// name, aliases[5][N] and naliases.
template <class E, class L> E* netdb_new_entry(const netdb_file& f, const L& l) {
  E* e = static_cast<E*>(KIWA_CALLOC(1, sizeof(E)));
  if (!e) {
    netdb_too_big(f);
    return nullptr;
  }
  e->name = KIWA_STRDUP(l.name);
  if (!e->name) {
    KIWA_FREE(e);
    return nullptr;
  }
  for (int i = 0; i < l.naliases; ++i) e->aliases[i] = KIWA_STRDUP(l.aliases[i]);
  return e;
}

// Gives an entry back with its name and aliases.
template <class E> void netdb_free_entry(E* e) {
  netdb_free(e->name);
  for (char*& a : e->aliases) netdb_free(a);
  KIWA_FREE(e);
}

// Back to the state at program start (the stack's reset).
void netdb_reset();

}  // namespace kiwa
