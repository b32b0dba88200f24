// The emulated machine as a whole: start, reset, devices that do their work at
// interrupt points, and fatal misuse.
//
// Settings of the machine, read only here in platform/ (environment):
//   KIWA_DOS_VERSION   DOS version reported, "major.minor" (default 6.22)
//   KIWA_MACHINE_NAME  network machine name of INT 21h AX=5E00h (default none)
//   KIWA_CODE_PAGE     code page of INT 21h AX=6601h (default 437; 0 fails)
//   KIWA_COM1..4       file or pty that receives what COMn transmits
//   KIWA_COM1..4_UART  16550a (default), 16550, 16450, in-use, stalled or absent
//   KIWA_CPU           386, 486, cyrix or no-tsc: look like an older CPU
//   TEMP               when absent, $TMPDIR (else /tmp) if only the user may
//                      write there, else a directory of the user's own in
//                      it: DOS programs expect a temporary directory
//   KIWA_DEVICE_SAMPLE cycles of the host's time-stamp counter between two
//                      looks at a host device (default 2048); a run under an
//                      instrumenting tool stretches it by the tool's slowdown
// The packet driver's settings belong to the driver (KIWA_PKTDRV).
#pragma once
#include <csignal>
#include <cstdint>

namespace emu {

namespace detail {
extern bool machine_up;
void machine_build();
}  // namespace detail
// Build the machine: memory, vector table, BIOS data area, DOS and BIOS
// services, and the devices chosen by the layer's settings. Idempotent;
// every platform call makes sure it ran, so the check is inline.
inline void machine_init() {
  if (!detail::machine_up) detail::machine_build();
}
// Tear everything down and start again (tests).
void machine_reset();
// Tear everything down; the next platform call builds the machine afresh
// from the settings in force then (tests).
void machine_stop();

// A device hooks the work it does whenever the program enters the platform,
// and says when it wants that: at every interrupt point; only when it raised
// the line, as a card interrupts only when it has something; or, for a host
// device whose host cannot say cheaply that something came, also when a
// short interval of host time passed since its last look.
enum class device_wake : uint8_t { every_point, line, line_or_sample };

struct device_ops {
  const char* name;
  void (*pump)(void* ctx);        // deliver what arrived; called with IF=1 only
  int  (*wait_fd)(void* ctx);     // descriptor dpmi_yield may poll, or -1
  void* ctx;
  device_wake wake = device_wake::every_point;
};
int  device_register(const device_ops& ops);   // returns an id; the line starts raised
void device_unregister(int id);

// Raise the line: the devices are pumped at the next interrupt point with
// IF=1. Safe in a host signal handler.
void device_raise();
// Cycles of the host's time-stamp counter between two looks at a host device.
uint64_t device_sample_cycles();

namespace detail {
extern volatile sig_atomic_t device_line;
extern int every_point_devices;
extern int sampled_devices;
extern unsigned device_work;
extern uint64_t next_sample;          // time-stamp counter of the host
extern bool last_look_handed;         // the last pump handed something over
extern bool if_flag;                  // the virtual interrupt flag (dpmi.h)
void interrupt_point_work();
}  // namespace detail

// A pump that handed the program something (a frame, a completed send) says
// so: a yield that finds the program has work returns without sleeping.
// Said for every frame each way: in line.
inline void device_worked() { ++detail::device_work; }
// A device that put a frame on a host's wire: the next interrupt point looks
// at the host devices, since a peer's answer can follow at once.
inline void device_sent() { detail::next_sample = 0; }

// Run the interrupt points now (only when IF=1 and not already inside one).
// When no device has anything, or interrupts are off (the stack reads the
// 8254 with them off), it costs a few instructions.
inline void interrupt_point() {
  if (!detail::if_flag ||
      (!detail::device_line && !detail::every_point_devices &&
       (!detail::sampled_devices || __builtin_ia32_rdtsc() < detail::next_sample)))
    return;
  detail::interrupt_point_work();
}

// Misuse of the emulated machine: prints "emu: fatal: <text>" and exits 255.
[[noreturn]] void fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A clear one-line report of a host failure, naming what to do; returns -1.
int host_failure(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace emu
