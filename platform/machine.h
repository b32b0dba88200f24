// The emulated machine as a whole: start, reset, devices that do their work at
// interrupt points, and fatal misuse.
//
// Settings of the machine, read only here in platform/ (environment):
//   KIWA_DOS_VERSION   DOS version reported, "major.minor" (default 6.22)
//   KIWA_MACHINE_NAME  network machine name of INT 21h AX=5E00h (default none)
//   KIWA_CODE_PAGE     code page of INT 21h AX=6601h (default 437; 0 fails)
//   KIWA_COM1..4       file or pty that receives what COMn transmits
//   KIWA_COM1..4_UART  16550a (default), 16450, in-use, stalled or absent
//   KIWA_CPU           386, 486, cyrix or no-tsc: look like an older CPU
//   TEMP               when absent, $TMPDIR (else /tmp) if only the user may
//                      write there, else a directory of the user's own in
//                      it: DOS programs expect a temporary directory
// The packet driver's settings belong to the driver (KIWA_PKTDRV).
#pragma once
#include <cstdint>

namespace emu {

// Build the machine: memory, vector table, BIOS data area, DOS and BIOS
// services, and the devices chosen by the layer's settings. Idempotent;
// every platform call makes sure it ran.
void machine_init();
// Tear everything down and start again (tests).
void machine_reset();
// Tear everything down; the next platform call builds the machine afresh
// from the settings in force then (tests).
void machine_stop();

// A device hooks the work it does whenever the program enters the platform.
struct device_ops {
  const char* name;
  void (*pump)(void* ctx);        // deliver what arrived; called with IF=1 only
  int  (*wait_fd)(void* ctx);     // descriptor dpmi_yield may poll, or -1
  void* ctx;
};
int  device_register(const device_ops& ops);   // returns an id
void device_unregister(int id);

// Run the interrupt points now (only when IF=1 and not already inside one).
void interrupt_point();

// Misuse of the emulated machine: prints "emu: fatal: <text>" and exits 255.
[[noreturn]] void fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A clear one-line report of a host failure, naming what to do; returns -1.
int host_failure(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace emu
