// Run-time services of the stack: the exit list, assertions and fatal stops,
// the one-time run-time set-up, CPU identification, random numbers, waits and
// small text and address helpers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kiwa {

// A diagnostic names the module by its source file without the extension, as
// "misc (123): ..." (static storage, so the text outlives the call); a file
// that holds one part of a larger module names that module in
// KIWA_MODULE_NAME before its first include.
struct source_name_text { char text[32]; };
consteval source_name_text source_name(const char* file) {
  source_name_text n{};
  unsigned i = 0;
  while (file[i] && file[i] != '.' && i < sizeof n.text - 1) { n.text[i] = file[i]; ++i; }
  return n;
}
#ifdef KIWA_MODULE_NAME
#define KIWA_SOURCE KIWA_MODULE_NAME
#else
#define KIWA_SOURCE \
  ([]() -> const char* { static constexpr auto n = ::kiwa::source_name(__FILE_NAME__); return n.text; }())
#endif

[[noreturn]] void assert_failed(const char* file, unsigned line, const char* expression);
#define STACK_ASSERT(expr) \
  ((expr) ? (void)0 : ::kiwa::assert_failed(KIWA_SOURCE, __LINE__, #expr))

// The exit list.
using exit_fn = void (*)();
struct exit_list_entry {
  exit_fn fn;          // null: row free
  const char* name;
  int order;           // lower runs earlier
  unsigned serial;     // registration number: a run takes only rows older than itself
};
constexpr int exit_list_rows = 40;
extern exit_list_entry exit_list[exit_list_rows];
extern int num_ins;

int  rundown_add(exit_fn fn, const char* name, int order, const char* file, unsigned line);
#define RUNDOWN_ADD(fn, order) ::kiwa::rundown_add(fn, #fn, order, KIWA_SOURCE, __LINE__)
void rundown_run();
void rundown_dump();

[[noreturn]] void unfinished_code(const char* function, const char* file, unsigned line);

// While the fatal-signal handler runs, exit functions skip their clean-up
// (the link layer still releases the driver).
extern volatile int in_fatal_signal;
// The start-up has brought the stack up; the debug writer and the process
// times read it.
extern int stack_is_up;

// The start-up's own calls, for the layers below it whose calls start the
// stack when a program uses them first (the name services): sock_init and
// stack_ready, put here when the start-up binds the layers.
extern int (*sock_init_hook)(size_t tcp_size, size_t udp_size);
extern int (*stack_ready_hook)();

// Bytes of a hardware address in its text: 6, or 7 on AX.25 links, whose
// addresses carry an SSID. The link layer sets it when it opens.
extern int mac_text_bytes;

// A reset puts a plain record (or an array of them) back to its start value
// byte for byte, padding included, so that the stack after a reset holds the
// very bytes it started with: the given start value, or the value-initialised
// record.
template <class T> void reset_record(T& v, const T& start) { std::memcpy(&v, &start, sizeof v); }
template <class T> void reset_record(T& v) {
  static const T start{};
  reset_record(v, start);
}

// The one-time run-time set-up.
void misc_init();
extern char assert_text[256];          // the last failed assertion, for the debug writer
extern uintptr_t stack_top_mark;

// CPU identification.
extern uint8_t  cpu_type;              // 3: 80386, 4: 80486 without CPUID, else family
extern uint8_t  cpu_model;
extern uint8_t  cpu_stepping;
extern int      have_fpu;
extern int      cpuid_present;
extern uint32_t cpu_features;          // CPUID level 1, EDX
extern char     cpu_vendor[13];

extern uint16_t true_dos_version;      // major x 256 + minor
extern int      windows_dos_box;
extern int      rdtsc_requested;       // the environment asks for the time-stamp counter
extern int      rdtsc_in_use;          // the time-stamp counter is the time base

void     cpu_detect();
int      fpu_present();
uint32_t read_cr4();
int      selector_readable(uint16_t selector);
int      selector_writable(uint16_t selector);
void     cpuid_query(uint32_t level, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);
int      cpuid_available();
uint64_t rdtsc_read();
uint64_t rdtsc_store(uint32_t record[2]);

// Random numbers, waits and the time slice.
uint32_t random_range(uint32_t a, uint32_t b);
void busy_wait_ms(uint32_t n);
void busy_wait_random_ms(uint32_t a, uint32_t b);
void idle_yield();
int  key_or_break_pending();

// Text helpers.
struct id_name_row {
  int id;
  const char* name;
};
const char* id_to_name(int id, const id_name_row* table, int count);
const char* mac_to_text(const uint8_t* address);
const char* thousands_text(uint32_t n);
const char* platform_name();
int day_number();

// Memory and registers.
int is_valid_address(const void* p, size_t length);
int addr_on_stack(const void* address);
uintptr_t stack_bytes_used();
int lowest_set_bit(uint32_t x);
uint32_t byte_swap32(uint32_t x);
uint16_t byte_swap16(uint16_t x);
uint32_t byte_swap32_b(uint32_t x);
uint16_t byte_swap16_b(uint16_t x);
uint16_t get_fs_reg();
uint16_t get_gs_reg();
void set_fs_reg(uint16_t selector);
void set_gs_reg(uint16_t selector);

FILE* stack_fopen(const char* name, const char* mode);

// The heap checker's start-up and its report at exit (order 305).
void fortify_setup();
void fortify_report();

// Back to the state at program start (the stack's reset).
void misc_reset();

}  // namespace kiwa
