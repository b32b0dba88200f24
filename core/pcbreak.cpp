/*
 * Decides what a SIGINT does: count it, ignore it, put it off or end the program.
 * stack_sigint_handler tests ctrl_break_count_only first, then BREAK_IGNORE, then the holds, and
 * what is left goes to terminate. A break put off sets break_noted, which the outermost
 * break_release turns into the same ending.
 */
#include "core/pcbreak.h"

#include <csignal>
#include <cstdlib>

#include "core/language.h"
#include "core/misc.h"
#include "core/strings.h"
#include "platform/dpmi.h"
#include "platform/signals.h"

namespace kiwa {

int ctrl_break_count;
uint16_t ctrl_break_count_only;
int break_mode;
void (*break_fatal_exit)(const char* message, int sig) = nullptr;

namespace {

int break_holds = 0;
bool break_noted = false;

int dos_break(uint8_t al, uint8_t dl) {
  emu::dpmi_regs r{};
  r.h.ah = 0x33;
  r.h.al = al;
  r.h.dl = dl;
  emu::dpmi_int(0x21, &r);
  return r.h.dl;
}

[[noreturn]] void terminate() {
  if (break_fatal_exit) break_fatal_exit("\nTerminating.", SIGINT);
  con_putsnl("\nTerminating.");
  std::exit(255);
}

}  // namespace

// The old state is read before anything is written. Values from 256 up select subfunction 02h in
// place of 01h, and switching off goes through both.
int set_break_checking(int on) {
  const int previous = dos_break(0x00, 0) ? 1 : 0;
  if (on) {
    dos_break(on >= 256 ? 0x02 : 0x01, 1);
  } else {
    dos_break(0x01, 0);
    dos_break(0x02, 0);
  }
  return previous;
}

int install_break_handler(int mode) {
  emu::install_signal(SIGINT, stack_sigint_handler);
  // A Windows DOS box handles Ctrl-Break itself: checking stays off there.
  const int previous = set_break_checking(!windows_dos_box && !(mode & BREAK_IGNORE));
  break_mode = mode;
  return previous;
}

void stack_sigint_handler(int sig) {
  if (ctrl_break_count_only) {
    ++ctrl_break_count;
    if (break_mode & BREAK_SAY_INTERRUPTING) con_putsnl(lang_translate("\nInterrupting"));
    emu::install_signal(sig, stack_sigint_handler);
    if (sig == SIGINT && (break_mode & BREAK_IGNORE)) set_break_checking(0);
    return;
  }
  if (break_mode & BREAK_IGNORE) {
    con_putsnl(lang_translate("\nBreaks ignored"));
    emu::install_signal(sig, stack_sigint_handler);
    if (sig == SIGINT) set_break_checking(0);
    return;
  }
  // Ignoring SIGINT first keeps a second break from entering the handler while the program is
  // ending or a noted break waits.
  emu::install_signal(SIGINT, SIG_IGN);
  ++ctrl_break_count;
  if (break_holds > 0) {
    break_noted = true;
    return;
  }
  terminate();
}

void break_hold() { ++break_holds; }

void break_forget() { break_noted = false; }

void break_release() {
  if (break_holds > 0) --break_holds;
  if (break_holds > 0 || !break_noted) return;
  // Cleared before ending, so holds released during the shut-down do not start terminate again.
  break_noted = false;
  terminate();
}

void pcbreak_reset() {
  ctrl_break_count = 0;
  ctrl_break_count_only = 0;
  break_mode = 0;
  break_fatal_exit = nullptr;
  break_holds = 0;
  break_noted = false;
}

}  // namespace kiwa
