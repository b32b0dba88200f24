// Run-time services shared by every module: the exit list through which
// modules give their resources back, assertion failures and fatal stops, the
// one-time run-time set-up, CPU identification, random numbers, waits and
// small text helpers.
#include "core/misc.h"

#include <cstdlib>
#include <cstring>

#include "core/fortify.h"
#include "core/pcbreak.h"
#include "core/pcconfig.h"
#include "core/timer.h"
#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/dos.h"
#include "platform/dpmi.h"
#include "platform/memory.h"
#include "platform/ports.h"
#include "platform/random.h"

namespace kiwa {

exit_list_entry exit_list[exit_list_rows];
int num_ins = 0;
char assert_text[256];
uintptr_t stack_top_mark = 0;
volatile int in_fatal_signal = 0;
int stack_is_up = 0;
int (*sock_init_hook)(size_t, size_t) = nullptr;
int (*stack_ready_hook)() = nullptr;
int mac_text_bytes = 6;

uint8_t cpu_type = 0;
uint8_t cpu_model = 0;
uint8_t cpu_stepping = 0;
int have_fpu = 0;
int cpuid_present = 0;
uint32_t cpu_features = 0;
char cpu_vendor[13];

uint16_t true_dos_version = 0;
int windows_dos_box = 0;
int rdtsc_requested = 0;
int rdtsc_in_use = 0;

namespace {

bool misc_init_done = false;
bool yield_supported = true;
unsigned next_serial = 1;

// Rows in use first, lowest order first; free rows after them.
bool runs_before(const exit_list_entry& a, const exit_list_entry& b) {
  return a.fn && (!b.fn || a.order < b.order);
}

void sort_exit_list() {
  for (int i = 1; i < exit_list_rows; ++i) {
    exit_list_entry row = exit_list[i];
    int j = i;
    for (; j > 0 && runs_before(row, exit_list[j - 1]); --j) exit_list[j] = exit_list[j - 1];
    exit_list[j] = row;
  }
}

exit_list_entry* free_row() {
  for (auto& row : exit_list)
    if (!row.fn) return &row;
  return nullptr;
}

// The first row (lowest order) registered before the run began.
exit_list_entry* next_to_run(unsigned run_limit) {
  for (auto& row : exit_list)
    if (row.fn && row.serial < run_limit) return &row;
  return nullptr;
}

}  // namespace

int rundown_add(exit_fn fn, const char* name, int order, const char* file, unsigned line) {
  exit_list_entry* same = nullptr;
  for (auto& row : exit_list) {
    if (!row.fn) continue;
    if (row.fn == fn) {
      same = &row;
    } else if (row.order == order) {
      (*print_hook)("%s(%u): rundown_add (\"%s\",%d): order already in exit_list[]\n", file, line,
                    name, order);
      exit(255);
    }
  }
  if (!same) {
    if (!(num_ins < exit_list_rows)) assert_failed(KIWA_SOURCE, __LINE__, "num_ins < DIM(exit_list)");
    same = free_row();
    same->serial = next_serial++;
    ++num_ins;
  }
  same->fn = fn;
  same->name = name;
  same->order = order;
  sort_exit_list();
  return num_ins;
}

// Each row is cleared before its function runs, so every function runs once
// even when one of them fails an assertion or a fatal signal starts the list
// again. A function registered while the list runs waits for the next run.
void rundown_run() {
  unsigned run_limit = next_serial;
  while (exit_list_entry* row = next_to_run(run_limit)) {
    exit_fn fn = row->fn;
    if (debug_level > 2) {
      (*print_hook)("Calling rundown-func `%s' at order %d\n", row->name, row->order);
      fflush(stdout);
    }
    row->fn = nullptr;
    --num_ins;
    fn();
  }
}

void rundown_dump() {
  (*print_hook)("rundown_dump():\n");
  for (const auto& row : exit_list)
    if (row.fn) (*print_hook)("  order %3d: %s\n", row.order, row.name);
  (*print_hook)("  %s\n", num_ins >= exit_list_rows ? "possible overflow" : "okay");
}

void assert_failed(const char* file, unsigned line, const char* expression) {
  snprintf(assert_text, sizeof assert_text, "%s (%u): Assertion `%s' failed.\n", file, line,
           expression);
  (*print_hook)("%s\n", assert_text);
  fflush(stdout);
  rundown_run();
  fflush(stdout);
  abort();
}

void unfinished_code(const char* function, const char* file, unsigned line) {
  if (function) fprintf(stderr, "In `%s' ", function);
  fprintf(stderr, "%s (%u):\a Help! Unfinished code.\n", file, line);
  exit(255);
}

namespace {

uint16_t read_true_dos_version() {
  emu::dpmi_regs r{};
  r.x.ax = 0x3306;
  emu::dpmi_int(0x21, &r);
  return uint16_t(r.h.bl << 8 | r.h.bh);
}

bool time_stamp_counter_usable() {
  bool has_tsc = cpu_features & 0x10;
  if (!strcmp(cpu_vendor, "AuthenticAMD")) return has_tsc;
  if (!strcmp(cpu_vendor, "CentaurHauls")) return true;
  if (!strcmp(cpu_vendor, "GenuineIntel")) return has_tsc && !(read_cr4() & 4);
  return false;
}

}  // namespace

void misc_init() {
  if (misc_init_done) return;
  misc_init_done = true;
  assert_text[0] = '\0';
  stack_top_mark = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));

  true_dos_version = read_true_dos_version();
  windows_dos_box = true_dos_version > 0x06FF || true_dos_version == 0x0501 ||
                    true_dos_version == 0x0532;
  cpu_detect();

  const char* env = getenv("USE_RDTSC");
  rdtsc_requested = env && atoi(env) > 0;
  if (rdtsc_requested && cpu_type > 4 && time_stamp_counter_usable()) rdtsc_in_use = 1;

  // rand() serves only jitter and simulated failures; numbers a peer must not
  // guess come from random_range.
  srand(emu::peekw(0x46C));
  init_timers();
}

// --- CPU identification -----------------------------------------------------

namespace {

void read_cpuid() {
  uint32_t a, b, c, d;
  cpuid_present = 1;
  cpuid_query(1, &a, &b, &c, &d);
  cpu_type = uint8_t(a >> 8 & 0x0F);
  cpu_model = uint8_t(a >> 4 & 0x0F);
  cpu_stepping = uint8_t(a & 0x0F);
  cpu_features = d;
  cpuid_query(0, &a, &b, &c, &d);
  memcpy(cpu_vendor, &b, 4);
  memcpy(cpu_vendor + 4, &d, 4);
  memcpy(cpu_vendor + 8, &c, 4);
  cpu_vendor[12] = '\0';
}

uint8_t cyrix_read(uint8_t index) {
  emu::outportb(0x22, index);
  return emu::inportb(0x23);
}

void cyrix_write(uint8_t index, uint8_t value) {
  emu::outportb(0x22, index);
  emu::outportb(0x23, value);
}

// Opens the configuration registers (MAPEN), turns CPUID on and, on a 6x86
// (DIR0 high nibble 3), clears its slow-loop bit. True when CPUID was enabled.
bool cyrix_enable_cpuid() {
  emu::disable();
  uint8_t ccr3 = cyrix_read(0xC3);
  cyrix_write(0xC3, uint8_t((ccr3 & 0x0F) | 0x10));
  cyrix_write(0xE8, uint8_t(cyrix_read(0xE8) | 0x80));
  bool six_x86 = (cyrix_read(0xFE) >> 4) == 3;
  if (six_x86) cyrix_write(0xE9, uint8_t(cyrix_read(0xE9) & ~0x02));
  cyrix_write(0xC3, ccr3);
  emu::enable();
  return six_x86;
}

}  // namespace

void cpu_detect() {
  cpu_type = 3;
  if (emu::eflags_ac_toggles()) {
    cpu_type = 4;
    if (cpuid_available()) read_cpuid();
    else if (emu::div_leaves_flags() && cyrix_enable_cpuid()) read_cpuid();
  }
  fpu_present();
}

int fpu_present() {
  have_fpu = emu::fpu_present() ? 1 : 0;
  return have_fpu;
}

uint32_t read_cr4() { return emu::read_cr4(); }
int selector_readable(uint16_t selector) { return emu::selector_readable(selector) ? 1 : 0; }
int selector_writable(uint16_t selector) { return emu::selector_writable(selector) ? 1 : 0; }

void cpuid_query(uint32_t level, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
  emu::cpuid_result r = emu::cpuid(level);
  *eax = r.eax;
  *ebx = r.ebx;
  *ecx = r.ecx;
  *edx = r.edx;
}

int cpuid_available() { return emu::cpuid_supported() ? 1 : 0; }

uint64_t rdtsc_read() { return emu::rdtsc(); }

uint64_t rdtsc_store(uint32_t record[2]) {
  uint64_t v = rdtsc_read();
  record[0] = uint32_t(v);
  record[1] = uint32_t(v >> 32);
  return v;
}

// --- Random numbers, waits, the time slice ----------------------------------

// Peers must not guess these (initial sequence numbers, DNS identifiers,
// ports): they come from the entropy-seeded generator, without modulo bias.
uint32_t random_range(uint32_t a, uint32_t b) {
  if (a == b) return a;
  uint32_t lo = a < b ? a : b;
  uint32_t hi = a < b ? b : a;
  uint32_t span = hi - lo + 1;
  if (span == 0) return emu::good_random32();
  uint32_t reject_below = (0u - span) % span;
  uint32_t r;
  do r = emu::good_random32();
  while (r < reject_below);
  return lo + r % span;
}

void busy_wait_ms(uint32_t n) {
  ms_timeout t = timer_set(n);
  while (!timer_expired(t)) emu::enable();
}

void busy_wait_random_ms(uint32_t a, uint32_t b) { busy_wait_ms(random_range(a, b)); }

void idle_yield() {
  if (!yield_supported) return;
  emu::dpmi_regs r{};
  r.x.ax = 0x1680;
  emu::dpmi_int(0x2F, &r);
  if (r.h.al == 0x80) yield_supported = false;
}

int key_or_break_pending() {
  if (ctrl_break_count) return 1;
  // The keyboard buffer's head and tail words lie side by side at 0040:001A:
  // one read gives both.
  const uint32_t head_tail = emu::peekl(0x41A);
  if (uint16_t(head_tail) == uint16_t(head_tail >> 16)) return 0;
  emu::dpmi_regs r{};
  r.h.ah = 0x11;
  emu::dpmi_int(0x16, &r);
  return (r.x.flags & emu::flag_zero) ? 0 : 1;
}

// --- Text helpers -----------------------------------------------------------

const char* id_to_name(int id, const id_name_row* table, int count) {
  static char unknown[16];
  for (int i = 0; i < count && table[i].name; ++i)
    if (table[i].id == id) return table[i].name;
  snprintf(unknown, sizeof unknown, "?%lu", static_cast<unsigned long>(id));
  return unknown;
}

// Two buffers in turn, so two addresses can go into one formatted line. An
// AX.25 address has a seventh byte (the SSID).
const char* mac_to_text(const uint8_t* a) {
  static char text[2][25];
  static int which = 0;
  char* out = text[which];
  which ^= 1;
  int n = snprintf(out, sizeof text[0], "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3],
                   a[4], a[5]);
  if (mac_text_bytes > 6) snprintf(out + n, sizeof text[0] - size_t(n), ":%02X", a[6]);
  return out;
}

const char* thousands_text(uint32_t n) {
  static char text[20];
  char digits[16];
  unsigned long v = n;
  if (n < 1000) {
    snprintf(text, sizeof text, "%lu", v);
  } else if (n <= 999999) {
    snprintf(text, sizeof text, "%lu,%03lu", v / 1000, v % 1000);
  } else if (n <= 999999999) {
    snprintf(digits, sizeof digits, "%9lu", v);
    snprintf(text, sizeof text, "%.3s,%.3s,%.3s", digits, digits + 3, digits + 6);
  } else {
    snprintf(digits, sizeof digits, "%12lu", v);
    snprintf(text, sizeof text, "%.3s,%.3s,%.3s,%.3s", digits, digits + 3, digits + 6, digits + 9);
  }
  const char* p = text;
  while (*p == ' ') ++p;
  return p;
}

const char* platform_name() { return "djgpp"; }

namespace {

// Days from 1 January 1970 in the proleptic Gregorian calendar.
int days_from_civil(int y, int m, int d) {
  y -= m <= 2;
  int era = (y >= 0 ? y : y - 399) / 400;
  int yoe = y - era * 400;
  int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

// Days since 1 January 1970 by the DOS date. A real calendar, so the count
// goes up by one across the end of every month and year.
int day_number() {
  emu::dpmi_regs r{};
  r.h.ah = 0x2A;
  emu::dpmi_int(0x21, &r);
  return days_from_civil(r.x.cx, r.h.dh, r.h.dl);
}

// --- Memory and registers ---------------------------------------------------

int is_valid_address(const void* p, size_t length) {
  uintptr_t start = reinterpret_cast<uintptr_t>(p);
  uintptr_t end = start + length;
  return start > 4095 && end >= start ? 1 : 0;
}

int addr_on_stack(const void* address) {
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return a > here && a < stack_top_mark ? 1 : 0;
}

uintptr_t stack_bytes_used() {
  return stack_top_mark - reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}

int lowest_set_bit(uint32_t x) { return x ? __builtin_ctz(x) + 1 : 0; }

uint32_t byte_swap32(uint32_t x) { return __builtin_bswap32(x); }
uint16_t byte_swap16(uint16_t x) { return __builtin_bswap16(x); }
uint32_t byte_swap32_b(uint32_t x) { return __builtin_bswap32(x); }
uint16_t byte_swap16_b(uint16_t x) { return __builtin_bswap16(x); }

uint16_t get_fs_reg() { return emu::get_fs(); }
uint16_t get_gs_reg() { return emu::get_gs(); }
void set_fs_reg(uint16_t selector) { emu::set_fs(selector); }
void set_gs_reg(uint16_t selector) { emu::set_gs(selector); }

FILE* stack_fopen(const char* name, const char* mode) { return emu::dos_fopen(name, mode); }

// --- The heap checker at start-up and exit ----------------------------------

void fortify_setup() {
  const char* rate = getenv("FORTIFY_FAIL");
  fortify_enter_scope();
  if (rate) fortify_set_fail_rate(atoi(rate));
  rundown_add(fortify_report, "fortify_report", 305, KIWA_SOURCE, __LINE__);
}

// The statistics and the leaks of the stack's scope go to standard output,
// and only when asked for.
void fortify_report() {
  fortify_set_output(debug_level > 1 ? fortify_default_output : nullptr);
  fortify_output_statistics(KIWA_SOURCE, __LINE__);
  fortify_leave_scope(KIWA_SOURCE, __LINE__);
}

void misc_reset() {
  reset_record(exit_list);
  num_ins = 0;
  next_serial = 1;
  assert_text[0] = '\0';
  stack_top_mark = 0;
  in_fatal_signal = 0;
  stack_is_up = 0;
  sock_init_hook = nullptr;
  stack_ready_hook = nullptr;
  mac_text_bytes = 6;
  cpu_type = cpu_model = cpu_stepping = 0;
  have_fpu = cpuid_present = 0;
  cpu_features = 0;
  std::memset(cpu_vendor, 0, sizeof cpu_vendor);
  true_dos_version = 0;
  windows_dos_box = 0;
  rdtsc_requested = rdtsc_in_use = 0;
  misc_init_done = false;
  yield_supported = true;
}

}  // namespace kiwa
