// The keyboard: INT 16h and the BIOS buffer words at 0040:001A/001C. Keys come
// from keys that tests push and from stdin when it is a terminal (read in
// raw mode, one byte per key). A stdin that is a file, a pipe or closed
// never gives a key: a program that polls for a key to stop must keep going.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>

#include "platform/dos.h"
#include "platform/dpmi.h"
#include "platform/machine.h"
#include "platform/memory.h"
#include "platform/services.h"

namespace emu {
namespace {

constexpr uint32_t bda_kbd_head = bda_keyboard_first;
constexpr uint32_t bda_kbd_tail = 0x41C;
constexpr uint32_t bda_kbd_buf = 0x41E;          // 16 words, offsets 1Eh-3Dh
constexpr uint32_t bda_kbd_buf_end = bda_keyboard_end;
constexpr uint32_t bda_kbd_start = 0x480;
constexpr uint32_t bda_kbd_stop = 0x482;

constexpr uint16_t int16_seg = 0xF000;
constexpr uint16_t int16_off = 0xE82E;

struct keyboard_state {
  std::deque<uint16_t> keys;
  int tty = -1;                  // -1 not yet asked, 0 no, 1 yes
  bool raw = false;
  termios saved{};
};

// Asked at every read of the keyboard's words: a plain pointer, without the
// guarded static's cost; the state lives until exit.
constinit keyboard_state* keyboard = nullptr;

[[gnu::noinline]] keyboard_state& make_keyboard() {
  keyboard = new keyboard_state();
  return *keyboard;
}

inline keyboard_state& ks() { return keyboard ? *keyboard : make_keyboard(); }

bool stdin_is_terminal() {
  auto& k = ks();
  if (k.tty < 0) k.tty = isatty(0) ? 1 : 0;
  return k.tty == 1;
}

void restore_at_exit() { terminal_restore(); }

// Keys without Enter and without echo; Ctrl-C still raises SIGINT.
void enter_raw_mode() {
  auto& k = ks();
  if (k.raw || !stdin_is_terminal()) return;
  if (tcgetattr(0, &k.saved) != 0) { k.tty = 0; return; }
  termios raw = k.saved;
  raw.c_lflag &= tcflag_t(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(0, TCSANOW, &raw) != 0) { k.tty = 0; return; }
  k.raw = true;
  static bool registered = false;
  if (!registered) { registered = true; atexit(restore_at_exit); }
}

// Moves a byte typed on the terminal into the queue, without waiting.
void take_terminal_byte() {
  if (!stdin_is_terminal()) return;
  enter_raw_mode();
  pollfd p{0, POLLIN, 0};
  if (poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) return;
  unsigned char c = 0;
  if (read(0, &c, 1) != 1) { ks().tty = 0; return; }   // EOF: no more keys
  ks().keys.push_back(c);
}

bool have_key() {
  keyboard_state& k = ks();
  if (k.keys.empty() && k.tty != 0) take_terminal_byte();   // 0: stdin is no terminal
  return !k.keys.empty();
}

void int16(dpmi_regs& r, void*) {
  switch (r.h.ah) {
    case 0x00:
    case 0x10:                   // wait for a key and remove it
      while (!have_key()) dpmi_yield();
      r.x.ax = ks().keys.front();
      ks().keys.pop_front();
      break;
    case 0x01:
    case 0x11:                   // key test: ZF=0 and AX = key, left waiting
      if (have_key()) {
        r.x.ax = ks().keys.front();
        r.x.flags &= uint16_t(~flag_zero);
      } else {
        r.x.flags |= flag_zero;
      }
      break;
    case 0x02:
    case 0x12:
      r.h.al = 0;                // no shift keys held
      break;
    default:
      r.x.flags |= flag_carry;
  }
}

}  // namespace

void key_push(uint16_t scan_ascii) {
  machine_init();
  ks().keys.push_back(scan_ascii);
}

bool key_waiting() {
  machine_init();
  return have_key();
}

// A wait only listens: raw mode starts when a key is actually asked for, so
// a program that never reads keys leaves the terminal as it found it.
bool keyboard_poll_fd(int* fd) {
  if (!stdin_is_terminal()) return false;
  *fd = 0;
  return true;
}

namespace {

// A read of the machine's memory: the machine is up.
void refresh_words() {
  bool key = have_key();
  uint8_t* p = detail::conv_bytes;
  uint16_t head = uint16_t(bda_kbd_buf - 0x400);
  uint16_t tail = key ? uint16_t(head + 2) : head;
  uint16_t k = key ? ks().keys.front() : 0;
  p[bda_kbd_head] = uint8_t(head);
  p[bda_kbd_head + 1] = uint8_t(head >> 8);
  p[bda_kbd_tail] = uint8_t(tail);
  p[bda_kbd_tail + 1] = uint8_t(tail >> 8);
  p[bda_kbd_buf] = uint8_t(k);
  p[bda_kbd_buf + 1] = uint8_t(k >> 8);
}

}  // namespace

void keyboard_refresh(uint32_t lin, uint32_t len) {
  if (lin >= bda_kbd_buf_end || lin + len <= bda_kbd_head) return;
  refresh_words();
}

namespace detail {

static_assert(keyboard_head_at == bda_kbd_head && keyboard_tail_at == bda_kbd_tail);

uint32_t peek_keyboard_words(uint32_t lin, size_t len) {
  machine_init();
  interrupt_point();
  refresh_words();
  uint32_t v = 0;
  std::memcpy(&v, conv_bytes + lin, len);
  return v;
}

}  // namespace detail

void keyboard_install() {
  pokew(bda_kbd_head, uint16_t(bda_kbd_buf - 0x400));
  pokew(bda_kbd_tail, uint16_t(bda_kbd_buf - 0x400));
  pokew(bda_kbd_start, uint16_t(bda_kbd_buf - 0x400));
  pokew(bda_kbd_stop, uint16_t(bda_kbd_buf_end - 0x400));
  pokeb(linear(int16_seg, int16_off), 0xCF);
  rm_bind(int16_seg, int16_off, int16, nullptr);
  set_rm_vector(0x16, int16_seg, int16_off);
}

void keyboard_reset() {
  terminal_restore();
  ks().keys.clear();
  ks().tty = -1;
}

void terminal_restore() {
  auto& k = ks();
  if (!k.raw) return;
  tcsetattr(0, TCSANOW, &k.saved);
  k.raw = false;
}

}  // namespace emu
