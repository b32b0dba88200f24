// DOS services: INT 21h (the functions a network program asks of DOS) and
// INT 2Fh (release of the time slice). What DOS reports is set by the
// layer's settings KIWA_DOS_VERSION ("6.22"), KIWA_MACHINE_NAME (absent:
// no name) and KIWA_CODE_PAGE (437), or by tests.
#include "platform/dos.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/clock.h"
#include "platform/dpmi.h"
#include "platform/machine.h"
#include "platform/memory.h"
#include "platform/services.h"

namespace emu {
namespace {

constexpr int transfer_paragraphs = 1024;          // 16 KiB, as the run-time's
constexpr uint16_t err_invalid_function = 1;
constexpr uint16_t err_file_not_found = 2;
constexpr uint16_t err_path_not_found = 3;
constexpr uint16_t err_access_denied = 5;
constexpr uint16_t err_invalid_handle = 6;

struct dos_state {
  uint8_t major = 6, minor = 22;
  bool has_name = false;
  char name[16] = {};
  int code_page = 437;
  bool break_flag = false;
  int year = 0, month = 0, day = 0;                // year 0: host date
  bool yield_supported = true;
  uint16_t kernel_seg = 0;
  uint16_t transfer_seg = 0;
};

dos_state& ds() {
  static dos_state* d = new dos_state();
  return *d;
}

void set_name(const char* name) {
  auto& d = ds();
  d.has_name = name != nullptr;
  std::memset(d.name, ' ', 15);
  d.name[15] = 0;
  if (!name) return;
  size_t n = std::min<size_t>(strlen(name), 15);
  std::memcpy(d.name, name, n);
}

void set_carry(dpmi_regs& r, uint16_t code) {
  r.x.flags |= flag_carry;
  r.x.ax = code;
}

void char_out(dpmi_regs& r) {
  // Whatever the program printed through stdio must come out first.
  fflush(stdout);
  uint8_t c = r.h.dl;
  quiet_write(1, &c, 1);
  r.h.al = c;
}

void get_date(dpmi_regs& r) {
  const auto& d = ds();
  wall_time w = wall_now();
  time_t t = time_t(w.sec);
  tm l{};
  localtime_r(&t, &l);
  if (d.year) {
    l = tm{};
    l.tm_year = d.year - 1900;
    l.tm_mon = d.month - 1;
    l.tm_mday = d.day;
    l.tm_hour = 12;
    time_t u = timegm(&l);
    gmtime_r(&u, &l);               // for the day of the week
  }
  r.x.cx = uint16_t(l.tm_year + 1900);
  r.h.dh = uint8_t(l.tm_mon + 1);
  r.h.dl = uint8_t(l.tm_mday);
  r.h.al = uint8_t(l.tm_wday);
}

void break_flag(dpmi_regs& r) {
  auto& d = ds();
  switch (r.h.al) {
    case 0x00: r.h.dl = d.break_flag ? 1 : 0; break;
    case 0x01: d.break_flag = r.h.dl != 0; break;
    case 0x02: {
      uint8_t old = d.break_flag ? 1 : 0;
      d.break_flag = r.h.dl != 0;
      r.h.dl = old;
      break;
    }
    case 0x05: r.h.dl = 3; break;        // booted from C:
    case 0x06:                            // true version, not faked
      r.h.bl = d.major;
      r.h.bh = d.minor;
      r.h.dl = 0;
      r.h.dh = 0;
      break;
    default: r.h.al = 0xFF;
  }
}

// The 34-byte record of the United States, country 1.
void country_info(dpmi_regs& r) {
  if (r.h.al != 0) { set_carry(r, err_invalid_function); return; }
  uint8_t rec[34] = {};
  rec[0] = 0;                           // date format m-d-y
  rec[2] = '$';                         // currency symbol (5 bytes)
  rec[7] = ',';                         // thousands separator
  rec[9] = '.';                         // decimal separator
  rec[11] = '-';                        // date separator
  rec[13] = ':';                        // time separator
  rec[15] = 0;                          // currency before the amount
  rec[16] = 2;                          // digits after the decimal separator
  rec[17] = 0;                          // 12-hour clock
  uint16_t map_off = 0x0008;            // case-map routine (far, RETF)
  rec[18] = uint8_t(map_off);
  rec[19] = uint8_t(map_off >> 8);
  rec[20] = uint8_t(ds().kernel_seg);
  rec[21] = uint8_t(ds().kernel_seg >> 8);
  rec[22] = ',';                        // data-list separator
  dosmemput(rec, sizeof rec, linear(r.x.ds, r.x.dx));
  r.x.bx = 1;
  r.x.ax = 1;
}

bool host_fd_ok(int fd, struct stat* st) { return fstat(fd, st) == 0; }

// Bytes a pipe, file or socket on stdin still holds; nothing is read.
bool redirected_input_waits() {
  if (isatty(0)) return false;
  int n = 0;
  return ::ioctl(0, FIONREAD, &n) == 0 && n > 0;
}

void ioctl(dpmi_regs& r) {
  int fd = r.x.bx;
  struct stat st{};
  switch (r.h.al) {
    case 0x00: {                          // device information
      if (!host_fd_ok(fd, &st)) { set_carry(r, err_invalid_handle); return; }
      if (S_ISCHR(st.st_mode)) {
        uint16_t info = 0x80;             // a character device
        if (isatty(fd)) info |= fd == 0 ? 0x01 : fd == 1 ? 0x02 : 0;
        r.x.dx = info;
      } else {
        r.x.dx = 0x0002;                  // a file on drive C:
      }
      break;
    }
    case 0x06: {                          // input status: AL FFh when ready
      // Handle 0 on a terminal is the keyboard; redirected to a pipe or a
      // file it is ready while unread input waits, not at its end.
      if (fd == 0) { r.h.al = key_waiting() || redirected_input_waits() ? 0xFF : 0x00; break; }
      if (!host_fd_ok(fd, &st)) { set_carry(r, err_invalid_handle); return; }
      pollfd p{fd, POLLIN, 0};
      r.h.al = poll(&p, 1, 0) == 1 && (p.revents & POLLIN) ? 0xFF : 0x00;
      break;
    }
    case 0x07: {                          // output status
      if (!host_fd_ok(fd, &st)) { set_carry(r, err_invalid_handle); return; }
      r.h.al = 0xFF;
      break;
    }
    default: set_carry(r, err_invalid_function);
  }
}

std::string name_at(uint16_t seg, uint16_t off) {
  std::string s;
  for (uint32_t lin = linear(seg, off); s.size() < 260; ++lin) {
    char c = char(peekb(lin));
    if (!c) break;
    s += c;
  }
  return s;
}

// DOS error codes of a failed file call, from the run-time's errno.
uint16_t dos_error_of(int e) {
  if (e == dos_errno_from_host(ENOENT)) return err_file_not_found;
  if (e == dos_errno_from_host(ENOTDIR)) return err_path_not_found;
  return err_access_denied;
}

// Attributes: read-only is the owner's write permission; directory as is.
void attributes(dpmi_regs& r) {
  if (r.h.al > 0x01) { set_carry(r, err_invalid_function); return; }
  int a = dos_chmod(name_at(r.x.ds, r.x.dx).c_str(), r.h.al, r.x.cx);
  if (a < 0) { set_carry(r, dos_error_of(errno)); return; }
  if (r.h.al == 0x00) r.x.cx = uint16_t(a);
}

void machine_name(dpmi_regs& r) {
  if (r.h.al != 0x00) { set_carry(r, err_invalid_function); return; }
  const auto& d = ds();
  if (!d.has_name) {
    r.h.ch = 0;
    return;
  }
  dosmemput(d.name, 16, linear(r.x.ds, r.x.dx));
  r.h.ch = 1;
  r.h.cl = 1;                           // NetBIOS name number
}

void code_page(dpmi_regs& r) {
  const auto& d = ds();
  if (r.h.al != 0x01 || d.code_page <= 0) { set_carry(r, err_invalid_function); return; }
  r.x.bx = uint16_t(d.code_page);
  r.x.dx = uint16_t(d.code_page);
}

void int21(dpmi_regs& r, void*) {
  const auto& d = ds();
  switch (r.h.ah) {
    case 0x02: char_out(r); break;
    case 0x0B: r.h.al = key_waiting() ? 0xFF : 0x00; break;
    case 0x2A: get_date(r); break;
    case 0x30:
      r.h.al = d.major;
      r.h.ah = d.minor;
      r.h.bh = 0xFF;                    // MS-DOS
      r.h.bl = 0;
      r.x.cx = 0;
      break;
    case 0x33: break_flag(r); break;
    case 0x38: country_info(r); break;
    case 0x43: attributes(r); break;
    case 0x44: ioctl(r); break;
    case 0x5E: machine_name(r); break;
    case 0x66: code_page(r); break;
    default: set_carry(r, err_invalid_function);
  }
}

void int2f(dpmi_regs& r, void*) {
  if (r.x.ax == 0x1680 && ds().yield_supported) {
    dpmi_yield();
    r.h.al = 0;
  }
}

void case_map(dpmi_regs&, void*) {}   // the US map changes no character

void read_settings() {
  auto& d = ds();
  if (const char* v = getenv("KIWA_DOS_VERSION"); v && *v) {
    unsigned maj = 0, min = 0;
    char end = 0;
    if (sscanf(v, "%u.%u%c", &maj, &min, &end) == 2 && maj >= 1 && maj <= 255 && min <= 255) {
      d.major = uint8_t(maj);
      d.minor = uint8_t(min);
    } else {
      host_failure("KIWA_DOS_VERSION=%s is not a version; write it as major.minor, e.g. 6.22", v);
    }
  }
  const char* name = getenv("KIWA_MACHINE_NAME");
  set_name(name && *name ? name : nullptr);
  if (const char* v = getenv("KIWA_CODE_PAGE"); v && *v) {
    char* end = nullptr;
    long cp = strtol(v, &end, 10);
    if (*end || cp < 0 || cp > 65535)
      host_failure("KIWA_CODE_PAGE=%s is not a code page number; use e.g. 437 or 0 for none", v);
    else
      d.code_page = int(cp);
  }
}

// A directory nobody but the user the program runs as may write to: files
// a program keeps there from one run to the next (the DHCP lease) cannot be
// planted, replaced or linked elsewhere by another user.
bool private_dir(const std::string& path, bool follow) {
  struct stat st{};
  int r = follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
  return r == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// DOS programs expect a TEMP directory. The host's temporary directory when
// it is the user's alone, else a directory of the user's own in it (made
// for the user alone); when someone else holds that name, a fresh one.
std::string default_temp() {
  const char* tmp = getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  if (private_dir(base, true)) return base;
  std::string own = base + "/kiwa-" + std::to_string(geteuid());
  mkdir(own.c_str(), 0700);
  if (private_dir(own, false)) return own;
  std::string fresh = base + "/kiwa-XXXXXX";
  if (mkdtemp(fresh.data())) {
    host_failure("%s is not a directory of this user's alone; TEMP is %s for this run (set TEMP "
                 "to keep files from one run to the next)", own.c_str(), fresh.c_str());
    return fresh;
  }
  host_failure("no temporary directory of this user's alone under %s; set TEMP to one", base.c_str());
  return "";
}

}  // namespace

void dos_install() {
  auto& d = ds();
  read_settings();
  if (!getenv("TEMP")) {
    std::string temp = default_temp();
    if (!temp.empty()) setenv("TEMP", temp.c_str(), 0);
  }
  d.kernel_seg = reserve_resident(1);
  pokeb(linear(d.kernel_seg, 0), 0xCF);     // IRET
  pokeb(linear(d.kernel_seg, 4), 0xCF);
  pokeb(linear(d.kernel_seg, 8), 0xCB);     // RETF
  rm_bind(d.kernel_seg, 0, int21, nullptr);
  rm_bind(d.kernel_seg, 4, int2f, nullptr);
  rm_bind(d.kernel_seg, 8, case_map, nullptr);
  set_rm_vector(0x21, d.kernel_seg, 0);
  set_rm_vector(0x2F, d.kernel_seg, 4);
  d.transfer_seg = reserve_resident(transfer_paragraphs);
}

void dos_reset() { ds() = dos_state{}; }

void dos_set_version(uint8_t major, uint8_t minor) {
  machine_init();
  ds().major = major;
  ds().minor = minor;
}

void dos_set_machine_name(const char* name) {
  machine_init();
  set_name(name);
}

void dos_set_code_page(int cp) {
  machine_init();
  ds().code_page = cp;
}

void dos_set_date(int year, int month, int day) {
  machine_init();
  ds().year = year;
  ds().month = month;
  ds().day = day;
}

void dos_set_yield_supported(bool on) {
  machine_init();
  ds().yield_supported = on;
}

bool dos_break_flag() {
  machine_init();
  return ds().break_flag;
}

uint16_t transfer_buffer_segment() {
  machine_init();
  return ds().transfer_seg;
}

uint32_t transfer_buffer_size() { return uint32_t(transfer_paragraphs) * 16; }

}  // namespace emu
