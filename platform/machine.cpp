// The machine as a whole: start-up of every service in a fixed order, the
// device registry, interrupt points and the reports of misuse.
#include "platform/machine.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/dpmi.h"
#include "platform/memory.h"
#include "platform/services.h"

namespace emu {
namespace {

struct device_slot { int id; device_ops ops; };


struct machine_state {
  int next_id = 1;
  std::vector<device_slot> devices;
};

// What a look calls of a device: its pump and the pump's context.
struct pump_call { void (*pump)(void* ctx); void* ctx; };

pump_call call_of(const device_slot& d) { return {d.ops.pump, d.ops.ctx}; }

// Asked at every look, apart from the device list: whether a look is under
// way, and the one device of the usual machine (the packet driver alone),
// whose pump a look calls with no walk of the list; null with none or
// several.
constinit bool in_point = false;
constinit pump_call sole_device{};

// Asked at every interrupt point that does work: a plain pointer, without
// the guarded static's cost; the state lives until exit.
constinit machine_state* machine = nullptr;

machine_state& ms() {
  if (!machine) machine = new machine_state();
  return *machine;
}

// A host device is looked at after this many cycles of the host's
// time-stamp counter: about a microsecond on the processors this runs on, far
// below the time a frame takes to cross the host, and far above the time an
// interrupt point takes.
constexpr uint64_t default_sample_cycles = 2048;
uint64_t sample_cycles = default_sample_cycles;

void read_sample_setting() {
  sample_cycles = default_sample_cycles;
  const char* v = getenv("KIWA_DEVICE_SAMPLE");
  if (!v || !*v) return;
  char* end = nullptr;
  unsigned long long n = strtoull(v, &end, 10);
  if (*end == 0 && n > 0) sample_cycles = n;
}

void count_wakes(device_wake w, int by) {
  if (w == device_wake::every_point) detail::every_point_devices += by;
  if (w == device_wake::line_or_sample) detail::sampled_devices += by;
}

void note_devices() {
  const auto& d = ms().devices;
  sole_device = d.size() == 1 ? call_of(d[0]) : pump_call{};
}

// The dummy IRET every unused vector points at, as a BIOS leaves them.
constexpr uint16_t iret_seg = 0xF000;
constexpr uint16_t iret_off = 0xFF53;

void iret_handler(dpmi_regs&, void*) {}

void vectors_install() {
  pokeb(linear(iret_seg, iret_off), 0xCF);
  rm_bind(iret_seg, iret_off, iret_handler, nullptr);
  for (int v = 0; v < 256; ++v) set_rm_vector(v, iret_seg, iret_off);
}

struct step { void (*install)(); void (*reset)(); };
void no_op() {}

// Install order matters: memory and vectors first, then the services that
// bind vectors and claim ports; reset runs backwards.
const step steps[] = {
    {memory_install, memory_reset},
    {no_op, clock_reset},
    {vectors_install, dpmi_reset},
    {no_op, ports_reset},
    {no_op, signals_reset},
    {no_op, fsext_reset},
    {bios_install, bios_reset},
    {keyboard_install, keyboard_reset},
    {dos_install, dos_reset},
    {pit_install, pit_reset},
    {uart_install, uart_reset},
    {no_op, cyrix_reset},
    {cpu_install, cpu_reset},
    {no_op, speaker_reset},
    {no_op, yield_reset},
};

}  // namespace

namespace detail {
// Every memory, port and service call asks whether the machine is up, many
// times in each poll of the network: a plain flag, set before any constructor
// runs, answers inline.
constinit bool machine_up = false;

void machine_build() {
  if (machine_up) return;
  machine_up = true;            // the steps themselves use memory calls
  read_sample_setting();
  for (const auto& s : steps) s.install();
  startup_devices();
}
}  // namespace detail

void machine_stop() {
  auto& m = ms();
  shutdown_devices();
  m.devices.clear();
  note_devices();
  detail::every_point_devices = 0;
  detail::sampled_devices = 0;
  detail::device_line = 0;
  detail::device_work = 0;
  detail::next_sample = 0;
  detail::last_look_handed = false;
  for (size_t i = sizeof steps / sizeof steps[0]; i-- > 0;) steps[i].reset();
  detail::machine_up = false;
  in_point = false;
}

void machine_reset() {
  machine_stop();
  machine_init();
}

int device_register(const device_ops& ops) {
  machine_init();
  auto& m = ms();
  int id = m.next_id++;
  m.devices.push_back({id, ops});
  note_devices();
  count_wakes(ops.wake, 1);
  device_raise();     // its first pump finds out what it already has
  return id;
}

void device_unregister(int id) {
  auto& d = ms().devices;
  for (auto it = d.begin(); it != d.end(); ++it) {
    if (it->id != id) continue;
    count_wakes(it->ops.wake, -1);
    d.erase(it);
    note_devices();
    return;
  }
}

void device_raise() { detail::device_line = 1; }

uint64_t device_sample_cycles() { return sample_cycles; }

bool device_line_raised() { return detail::device_line != 0; }

void device_wait_found_nothing() {
  // About 50 us at the default interval: longer than a waiting program's
  // pass between two yields, short against a time-out.
  constexpr uint64_t looks_skipped = 64;
  const uint64_t next = __builtin_ia32_rdtsc() + looks_skipped * sample_cycles;
  if (next > detail::next_sample) detail::next_sample = next;
}

bool device_wait_fds(int* fds, size_t room, size_t* n) {
  bool every_sampled = true;
  *n = 0;
  for (const auto& d : ms().devices) {
    int fd = d.ops.wait_fd ? d.ops.wait_fd(d.ops.ctx) : -1;
    if (fd >= 0 && *n < room) fds[(*n)++] = fd;
    else if (d.ops.wake == device_wake::line_or_sample) every_sampled = false;
  }
  return every_sampled;
}

namespace {

void pump_each(const pump_call* c, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (c[i].pump && interrupts_enabled()) c[i].pump(c[i].ctx);
}

// A pump may register or unregister devices: a look at several walks a
// copy of the calls. The machine has a handful of devices, so the copy lives
// on the stack, in storage that is not first filled, unless there are
// unusually many; it holds only what a look calls, two words a device.
[[gnu::noinline]] void pump_devices(const std::vector<device_slot>& devices) {
  constexpr size_t few = 8;
  const size_t n = devices.size();
  if (n <= few) {
    pump_call calls[few];
    for (size_t i = 0; i < n; ++i) calls[i] = call_of(devices[i]);
    pump_each(calls, n);
    return;
  }
  std::vector<pump_call> calls;
  calls.reserve(n);
  for (const auto& d : devices) calls.push_back(call_of(d));
  pump_each(calls.data(), calls.size());
}

}  // namespace

namespace detail {

volatile sig_atomic_t device_line = 0;
int every_point_devices = 0;
int sampled_devices = 0;
unsigned device_work = 0;
uint64_t next_sample = 0;
bool last_look_handed = false;

void interrupt_point_work() {
  if (!detail::machine_up || in_point || !interrupts_enabled()) return;
  in_point = true;
  // Lowered before the pumps: what a device raises while they run is seen
  // at the next interrupt point.
  device_line = 0;
  next_sample = __builtin_ia32_rdtsc() + sample_cycles;
  const unsigned work_before = device_work;
  // The usual machine: interrupts are on (tested above), and no other
  // device's pump can follow.
  if (sole_device.pump) sole_device.pump(sole_device.ctx);
  else pump_devices(ms().devices);
  in_point = false;
  // While a burst comes in, the next look is due an interval after the
  // start of the last (a read of the TAP takes longer than that here, so it
  // is the next interrupt point), as a card hands frames over at line rate.
  // The first silent look after it ends the burst: the program has frames to
  // work on, so the next look waits a whole interval from the end of this
  // one instead of costing that work a read at each of its calls.
  const bool handed = device_work != work_before;
  if (!handed && last_look_handed) next_sample = __builtin_ia32_rdtsc() + sample_cycles;
  last_look_handed = handed;
  // Last, and outside the guard: the stack's break handler may never return.
  signals_deliver();
}

}  // namespace detail

void fatal(const char* fmt, ...) {
  fflush(stdout);
  terminal_restore();
  va_list ap;
  va_start(ap, fmt);
  fputs("emu: fatal: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  fflush(stderr);
  // No exit list: the machine is in a state its users cannot rely on.
  _exit(255);
}

int host_failure(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("emu: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  return -1;
}

}  // namespace emu
