// DOS and BIOS services of the emulated machine. The stack reaches them by
// dpmi_int(0x21 / 0x16 / 0x1A / 0x2F, regs) exactly as on DOS; these calls
// only let the program start-up and the tests set what DOS reports.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace emu {

// INT 21h answers (defaults: DOS 6.22, machine name absent, code page 437,
// country 1, break flag off, host local date).
void dos_set_version(uint8_t major, uint8_t minor);
void dos_set_machine_name(const char* name);     // null: no name (CH=0)
void dos_set_code_page(int cp);                  // 0: the call fails
void dos_set_date(int year, int month, int day); // year 0: host date
bool dos_break_flag();
// INT 2Fh AX=1680h: false makes it answer "not supported" (AL stays 80h).
void dos_set_yield_supported(bool on);

// The run-time's transfer buffer in DOS memory (for DS:DX arguments).
uint16_t transfer_buffer_segment();
uint32_t transfer_buffer_size();

// Keyboard (INT 16h and the BIOS buffer at 0040:001A/001C): stdin when it is
// a terminal, never a key otherwise. Tests push keys.
void key_push(uint16_t scan_ascii);
bool key_waiting();

// DOS path text: '\' and '/' both separate, a drive letter names the current
// drive, and a name missing as spelled is found case-insensitively component
// by component. Returns the host path. The file calls below open in binary
// (a 't' in the mode changes nothing) and, when they fail, leave the DOS
// run-time's number for the reason in errno (see dos_errno_from_host).
std::string dos_path(const char* dos_name);
FILE* dos_fopen(const char* dos_name, const char* mode);
bool  dos_exists(const char* dos_name);
int   dos_remove(const char* dos_name);

// What the run-time's stat tells of a file: whether it is there, a plain
// file, the user's own (the user the program runs as), and its permission
// bits; and, for an open that refused it, whether the name is a link.
struct dos_file_info {
  bool exists = false;
  bool link = false;
  bool created = false;      // made by this open, with permissions for its owner alone
  bool regular = false;
  bool own = false;
  unsigned mode = 0;         // permission bits, 0777
};
// Opens a file without following a symbolic link at its name and tells what
// it opened (or, when it refused, what it found). Mode "r" reads; "a"
// appends, creating a missing file readable and writable by its owner alone.
// 't' and 'b' change nothing. A link is refused (errno ELOOP in the
// run-time's numbering, info->link set).
FILE* dos_fopen_nofollow(const char* dos_name, const char* mode, dos_file_info* info);

// The run-time's _chmod: the DOS attributes of a file (0x01 read-only, which
// is the owner's write permission; 0x10 directory) when set is 0, or sets
// the read-only bit from attributes when set is 1. Never follows a link.
// The attributes, or -1 with the run-time's errno.
int dos_chmod(const char* dos_name, int set, int attributes);

// Host errno to the stack's (DOS run-time) error number.
int dos_errno_from_host(int host_errno);

// The run-time library's version (2.03, the one the stack was made for).
// Tests may make it another until the machine stops.
void runtime_version(int* major, int* minor);
void runtime_set_version(int major, int minor);

// The PC speaker: a tone at hz until nosound(); nothing is heard on the
// host, but the frequency is kept for tests (0 = silent).
void sound(int hz);
void nosound();
int  speaker_frequency();
// Waits ms milliseconds of the machine's time: on the host clock while
// giving up the time slice, on a virtual clock by advancing it.
void delay(unsigned ms);

}  // namespace emu
