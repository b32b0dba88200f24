// Services of the emulated machine that machine_init installs, and the hooks
// between them. Platform-internal: the stack reaches these only through INT
// calls, port I/O and memory.
#pragma once
#include <csignal>
#include <cstdint>
#include <vector>

namespace emu {

// Called by machine_init in this order after memory and the vector table.
void bios_install();       // BIOS data area, INT 16h, INT 1Ah
void dos_install();        // INT 21h, INT 2Fh, the transfer buffer
void pit_install();        // 8254 ports 40h-43h
void uart_install();       // COM1-COM4
void cpu_install();        // processor profile (KIWA_CPU), TSC presence

// Reset of per-service state (machine_reset), reverse order of install.
void bios_reset();
void dos_reset();
void pit_reset();
void uart_reset();
void cyrix_reset();
void cpu_reset();
void speaker_reset();
void yield_reset();
void ports_reset();
void memory_install();      // accesses past the BIOS data area go straight to memory
void memory_reset();
void clock_reset();
void dpmi_reset();
void signals_reset();
void fsext_reset();

// Memory reads of [lin, lin+len) that touch the BIOS data area call this
// first, so the tick and the keyboard buffer words are current.
void bios_refresh(uint32_t lin, uint32_t len);

// The BIOS tick at this moment and the 8254 channel-0 position within it,
// both from one reading of the time source.
struct tick_reading { uint32_t ticks; uint16_t pit_low; bool midnight; };
tick_reading tick_now();
// The same for a latch of the 8254: between readings of the time source the
// time-stamp counter moves the count on, never ahead of the time source.
tick_reading tick_latch();
// Only the latch's counts into its tick (the 8254 runs the full count).
uint16_t tick_latch_low();

// Devices of the layer's settings (devices.cpp), and their descriptors.
void startup_devices();
void shutdown_devices();
// Stores the descriptors a yield may wait on, at most `room`, and their
// number in *n; false when a host device that is looked at by time has none
// (or none that fits), so a silent wait tells nothing of it.
bool device_wait_fds(int* fds, size_t room, size_t* n);
// Whether a device raised its line since the last interrupt point ran the
// pumps.
bool device_line_raised();
// A wait of dpmi_yield that ended with no descriptor readable was a look at
// every host device: the next look comes a while later, since a program that
// waits yields again soon, and that wait sees a frame at once.
void device_wait_found_nothing();

// The machine's own output (console, COM sink): a reader that went away
// loses the bytes, as a dead line would, and never raises SIGPIPE in the
// program. Retries EINTR; the write's result.
long quiet_write(int fd, const void* buf, unsigned long len);

// The time of day in ns since the epoch (the BIOS tick needs more than us).
int64_t wall_ns();
// How far the time of day is into its millisecond, in ns: a yield waits
// for the next one about a thousand times a second, and on the host the
// remainder is the clock's own nanoseconds', with no 64-bit division.
uint32_t wall_ns_into_ms();

// dpmi_yield on a virtual clock: calls the test's hook; false when none is set.
bool run_yield_hook();

// The Cyrix configuration ports while the emulated CPU is a Cyrix part
// (cyrix.cpp); CPUID answers once CCR4 bit 7 enables it.
void cyrix_set_present(bool on, uint8_t dir0_value);
bool cyrix_cpuid_enabled();

// Delivery of a pending break at an interrupt point (signals.cpp). Asked at
// every look at the devices, and a break is rare: the count is read in line.
namespace detail {
extern volatile sig_atomic_t g_breaks;
}  // namespace detail
void signals_deliver_pending();
inline void signals_deliver() {
  if (detail::g_breaks > 0) signals_deliver_pending();
}
// Descriptors dpmi_yield polls besides the devices' (stdin when a terminal).
bool keyboard_poll_fd(int* fd);
// The BIOS keyboard buffer words, refreshed like the tick (keyboard.cpp):
// the head and tail words and the buffer, [bda_keyboard_first,
// bda_keyboard_end).
constexpr uint32_t bda_keyboard_first = 0x41A;
constexpr uint32_t bda_keyboard_end = 0x43E;
void keyboard_refresh(uint32_t lin, uint32_t len);
void keyboard_install();
void keyboard_reset();
// Puts the terminal back as it was before raw mode (also on a fatal exit).
void terminal_restore();

}  // namespace emu
