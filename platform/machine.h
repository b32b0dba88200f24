// The emulated machine as a whole: start, reset, devices that do their work at
// interrupt points, and fatal misuse.
#pragma once
#include <cstdint>

namespace emu {

// Build the machine: memory, vector table, BIOS data area, DOS and BIOS
// services, and the devices chosen by the layer's settings. Idempotent;
// every platform call makes sure it ran.
void machine_init();
// Tear everything down and start again (tests).
void machine_reset();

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
