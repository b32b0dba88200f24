// emuinfo: starts the emulated DOS machine and prints what a DOS program
// would find on it, asking the way such a program asks (INT calls, port
// reads, the vector table in memory).
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/dos.h"
#include "platform/dpmi.h"
#include "platform/machine.h"
#include "platform/memory.h"
#include "platform/ports.h"

namespace {

using namespace emu;

// Prints a report of the emulated machine, one section after another, from main once the machine
// is up. Most sections go through one helper that loads AX, BX and DX, points DS at the transfer
// buffer and returns the registers after the interrupt; the clock and COM sections work on ports
// instead. Answers too large for registers are read from DOS memory after the call, and a set
// carry flag means the service gave none.
dpmi_regs call(int vector, uint16_t ax, uint16_t bx = 0, uint16_t dx = 0) {
  dpmi_regs r{};
  r.x.ax = ax;
  r.x.bx = bx;
  r.x.dx = dx;
  r.x.ds = transfer_buffer_segment();
  dpmi_int(vector, &r);
  return r;
}

void show_memory() {
  int sel = 0, largest = 0;
  // Asks for 0xFFFF paragraphs, nearly 1 MiB and more than DOS memory can hold, because the
  // refusal reports the largest free block. A paragraph is 16 bytes, so 64 of them make one KiB.
  dpmi_allocate_dos_memory(0xFFFF, &sel, &largest);
  printf("memory:   %u KiB conventional; DOS memory free: %d paragraphs (%d KiB)\n",
         unsigned(peekw(0x413)), largest, largest / 64);
  printf("          transfer buffer %04X:0000, %u bytes\n", transfer_buffer_segment(),
         unsigned(transfer_buffer_size()));
}

void show_dos() {
  dpmi_regs v = call(0x21, 0x3000);
  dpmi_regs t = call(0x21, 0x3306);
  // The major number is in the low byte and the minor in the high one: AL 6 with AH 22 prints
  // 6.22. Function 3306h answers in BX, apart from the version that 3000h reports to programs.
  printf("DOS:      version %u.%02u (true %u.%02u)", v.h.al, v.h.ah, t.h.bl, t.h.bh);
  dpmi_regs n = call(0x21, 0x5E00);
  // CH of zero means that no name was set, even when the call itself succeeds.
  if (!(n.x.flags & flag_carry) && n.h.ch) {
    char name[16];
    dosmemget(linear(transfer_buffer_segment(), 0), 16, name);
    name[15] = 0;
    // The name comes padded with blanks to 15 characters; they are cut from the end, so blanks
    // inside the name stay.
    for (int i = 14; i >= 0 && name[i] == ' '; --i) name[i] = 0;
    printf(", machine name \"%s\"", name);
  } else {
    printf(", no machine name");
  }
  dpmi_regs cp = call(0x21, 0x6601);
  if (cp.x.flags & flag_carry) printf(", no code page");
  else printf(", code page %u", cp.x.bx);
  dpmi_regs c = call(0x21, 0x3800);
  if (!(c.x.flags & flag_carry)) printf(", country %u", c.x.bx);
  printf(", break checking %s\n", call(0x21, 0x3300).h.dl ? "on" : "off");
  dpmi_regs d = call(0x21, 0x2A00);
  printf("          date %04u-%02u-%02u\n", d.x.cx, d.h.dh, d.h.dl);
}

uint16_t pit_count() {
  // Latches channel 0, so the two reads that follow belong to one moment although the counter
  // keeps running. The low byte comes first, as the access mode set in show_clock demands.
  outportb(0x43, 0x04);
  uint8_t lo = inportb(0x40);
  uint8_t hi = inportb(0x40);
  return uint16_t(lo | hi << 8);
}

void show_clock() {
  // Sets channel 0 to mode 2 with low-then-high access; the two zero bytes that follow load a
  // divisor of 65536, the full count.
  outportb(0x43, 0x34);
  outportb(0x40, 0);
  outportb(0x40, 0);
  uint32_t ticks = peekl(0x46C);
  uint16_t count = pit_count();
  // Scales ticks to seconds by the length of the day: half of bios_ticks_per_day gives 43200,
  // printed as 12:00:00.
  unsigned long secs = (unsigned long)(double(ticks) * 86400.0 / bios_ticks_per_day);
  printf("clock:    %s; BIOS tick %lu (%02lu:%02lu:%02lu since midnight), 8254 count %u\n",
         clock_is_virtual() ? "virtual" : "host monotonic", (unsigned long)ticks, secs / 3600,
         secs / 60 % 60, secs % 60, count);
  wall_time w = wall_now();
  printf("          time of day %lld.%06u s, %d minutes west of UTC\n", (long long)w.sec,
         unsigned(w.usec), tz_minutes_west());
}

void show_cpu() {
  printf("CPU:      ");
  // The probes go from oldest to newest: a 386 cannot toggle the AC flag, and CPUID is executed
  // only once it is known to exist.
  if (!eflags_ac_toggles()) {
    printf("80386");
  } else if (!cpuid_supported()) {
    printf("80486 without CPUID%s", div_leaves_flags() ? " (Cyrix)" : "");
  } else {
    cpuid_result v = cpuid(0), f = cpuid(1);
    char vendor[13] = {};
    // CPUID leaf 0 spells the vendor in the order EBX, EDX, ECX; the thirteenth byte stays zero
    // and ends the string.
    std::memcpy(vendor, &v.ebx, 4);
    std::memcpy(vendor + 4, &v.edx, 4);
    std::memcpy(vendor + 8, &v.ecx, 4);
    // Family, model and stepping are four bits each: EAX of 0x52C prints 5, 2 and 12.
    printf("%s family %u model %u stepping %u", vendor, unsigned(f.eax >> 8 & 15),
           unsigned(f.eax >> 4 & 15), unsigned(f.eax & 15));
  }
  printf(", FPU %s", fpu_present() ? "yes" : "no");
  if (tsc_available()) printf(", TSC at %llu MHz\n", (unsigned long long)(tsc_hz() / 1000000));
  else printf(", no TSC\n");
}

void show_com() {
  static const uint16_t bases[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
  printf("COM:     ");
  for (int i = 0; i < 4; ++i) {
    uint16_t b = bases[i];
    uint8_t ier = inportb(uint16_t(b + 1));
    const char* what;
    // A port with no device reads as all ones, while the upper four bits of a UART's interrupt
    // enable register read as zero.
    if (ier == 0xFF) {
      what = "absent";
    } else if (ier & 0x0F) {
      // Enabled interrupts show that another program drives the port, so its FIFO setting is left
      // untouched.
      what = "in use";
    } else {
      // The FIFO is switched on just long enough to read the identification register: both top
      // bits set mean a 16550A, only the highest a 16550, neither a chip without FIFO.
      outportb(uint16_t(b + 2), 0x01);
      uint8_t iir = inportb(uint16_t(b + 2));
      outportb(uint16_t(b + 2), 0x00);
      what = (iir & 0xC0) == 0xC0 ? "16550A" : (iir & 0xC0) == 0x80 ? "16550" : "8250/16450";
      // An idle transmitter must report its holding register empty; if it does not, this verdict
      // replaces the chip type.
      if (!(inportb(uint16_t(b + 5)) & 0x20)) what = "stalled";
    }
    printf(" COM%d %03Xh %s%s", i + 1, b, what, i < 3 ? "," : "\n");
  }
}

// A packet driver's handler carries "PKT DRVR" three bytes in.
void show_packet_drivers() {
  int found = 0;
  for (int v = 0x60; v <= 0x80; ++v) {
    uint32_t sv = get_rm_vector(v);
    uint32_t at = linear(uint16_t(sv >> 16), uint16_t(sv));
    // The signature ends 11 bytes past the entry point (3 skipped, 8 compared), so a vector whose
    // handler would reach past conventional memory is passed over before anything is read.
    if (at + 11 > conv_mem_size) continue;
    char sig[9] = {};
    dosmemget(at + 3, 8, sig);
    if (std::memcmp(sig, "PKT DRVR", 8) != 0) continue;
    printf("packet driver: vector 0x%02X at %04X:%04X", v, unsigned(sv >> 16),
           unsigned(sv & 0xFFFF));
    dpmi_regs r = call(v, 0x01FF);          // driver_info
    if (!(r.x.flags & flag_carry)) {
      char name[21] = {};
      // The driver returns its name at DS:SI. Twenty bytes are copied whatever its length, and the
      // extra zero byte ends a longer name.
      dosmemget(linear(r.x.ds, r.x.si), 20, name);
      printf(", \"%s\" version %u, class %u, level %u", name, r.x.bx, r.h.ch, r.h.al);
    }
    printf("\n");
    ++found;
  }
  if (!found) printf("packet driver: none at vectors 0x60-0x80\n");
}

}  // namespace

int main() {
  machine_init();
  printf("emuinfo: the emulated DOS machine of Kiwa-32\n");
  show_memory();
  show_dos();
  show_clock();
  show_cpu();
  show_com();
  show_packet_drivers();
  return 0;
}
