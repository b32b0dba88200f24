/*
 * Puts a pseudo-terminal or a pipe on descriptor 0 and checks what the emulated keyboard makes of
 * it. Bytes written to the master side play the typist; key_waiting() moves them into the BIOS key
 * buffer, and interrupt 0x16 takes them out. The tests watch the terminal's ICANON flag to see
 * when the mode changes. Each test replaces stdin for the whole process and does not put the old
 * one back.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/dos.h"
#include "platform/dpmi.h"
#include "platform/machine.h"
#include "platform/memory.h"
#include "platform/services.h"

namespace {

using namespace emu;

// stdin on the slave side of a fresh pseudo-terminal; returns the master.
int terminal_on_stdin() {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  if (slave < 0) return -1;
  dup2(slave, 0);
  close(slave);
  return master;
}

bool canonical() {
  termios t{};
  tcgetattr(0, &t);
  return (t.c_lflag & ICANON) != 0;
}

TEST(Keyboard, TerminalKeysArriveWithoutEnter) {
  int master = terminal_on_stdin();
  ASSERT_GE(master, 0);
  EXPECT_TRUE(canonical());
  EXPECT_FALSE(key_waiting());              // asking switches to raw mode
  EXPECT_FALSE(canonical());
  ASSERT_EQ(write(master, "k", 1), 1);
  // The byte crosses the terminal driver first, so poll for about 200 ms at most instead of
  // expecting it at once.
  for (int i = 0; i < 200 && !key_waiting(); ++i) usleep(1000);
  ASSERT_TRUE(key_waiting());
  // The BIOS buffer's head and tail pointers differ exactly while a key is stored.
  EXPECT_NE(peekw(0x41A), peekw(0x41C));
  dpmi_regs r{};
  r.h.ah = 0x00;
  dpmi_int(0x16, &r);
  EXPECT_EQ(r.h.al, 'k');
  EXPECT_FALSE(key_waiting());
  terminal_restore();                        // also run at exit
  EXPECT_TRUE(canonical());
  close(master);
}

TEST(Keyboard, WaitingAloneLeavesTheTerminalAlone) {
  int master = terminal_on_stdin();
  ASSERT_GE(master, 0);
  for (int i = 0; i < 3; ++i) dpmi_yield();
  EXPECT_TRUE(canonical());
  close(master);
}

TEST(Keyboard, PipeOnStdinNeverGivesAKey) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  dup2(p[0], 0);
  ASSERT_EQ(write(p[1], "x", 1), 1);
  // A byte is ready here, so the refusal can't come from an empty stdin.
  EXPECT_FALSE(key_waiting());
  close(p[1]);                               // end of file neither
  EXPECT_FALSE(key_waiting());
  char c = 0;
  EXPECT_EQ(read(0, &c, 1), 1);              // the byte was left where it was
  EXPECT_EQ(c, 'x');
}

}  // namespace
