#include <gtest/gtest.h>

#include <cstring>

#include <unistd.h>

#include "platform/clock.h"
#include "platform/dos.h"
#include "platform/dpmi.h"
#include "platform/machine.h"
#include "platform/memory.h"

namespace {

using namespace emu;

// A routine that adds BX to AX, sets CF when asked by CL, and leaves a mark
// in memory at DS:SI, as real-mode code working on registers would.
void adder(dpmi_regs& r, void* ctx) {
  ++*static_cast<int*>(ctx);
  r.x.ax = uint16_t(r.x.ax + r.x.bx);
  if (r.h.cl) r.x.flags |= flag_carry;
  pokeb(linear(r.x.ds, r.x.si), 0xA5);
  r.x.es = 0x1234;
  r.x.di = 0x5678;
}

TEST(Dpmi, IntDispatchesThroughTheVectorTable) {
  int calls = 0;
  rm_bind(0x2000, 0x0010, adder, &calls);
  set_rm_vector(0x60, 0x2000, 0x0010);
  EXPECT_EQ(get_rm_vector(0x60), 0x20000010u);
  EXPECT_EQ(peekw(0x60 * 4), 0x0010);       // off:seg as on a PC
  EXPECT_EQ(peekw(0x60 * 4 + 2), 0x2000);

  dpmi_regs r{};
  r.x.ax = 40; r.x.bx = 2; r.h.cl = 1; r.x.flags = 0xFFFF;
  r.x.ds = 0x3000; r.x.si = 4;
  ASSERT_EQ(dpmi_int(0x60, &r), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.x.ax, 42);
  EXPECT_EQ(r.x.flags, flag_carry);          // cleared before, set by the handler
  EXPECT_EQ(r.x.es, 0x1234);
  EXPECT_EQ(r.x.di, 0x5678);
  EXPECT_EQ(peekb(linear(0x3000, 4)), 0xA5);
}

TEST(Dpmi, AliasesOfOneLinearAddressMeet) {
  int calls = 0;
  rm_bind(0x2000, 0x0010, adder, &calls);
  EXPECT_TRUE(rm_is_bound(0x2001, 0x0000));
  dpmi_regs r{};
  r.x.cs = 0x2001; r.x.ip = 0;
  dpmi_call_far(&r);
  EXPECT_EQ(calls, 1);
}

TEST(Dpmi, FarCallPassesRegistersBothWays) {
  int calls = 0;
  rm_bind(0x4000, 0x000C, adder, &calls);
  dpmi_regs r{};
  r.x.cs = 0x4000; r.x.ip = 0x000C;
  r.d.eax = 0xABCD0001; r.x.bx = 0x00FF; r.h.cl = 0;
  r.x.ds = 0x4000; r.x.si = 0x100;
  ASSERT_EQ(dpmi_call_far(&r), 0);
  EXPECT_EQ(r.x.ax, 0x0100);
  EXPECT_EQ(r.x.ax_hi, 0xABCD);                // the high half is untouched
  EXPECT_EQ(r.x.es, 0x1234);
  EXPECT_EQ(r.x.cs, 0x4000);
  EXPECT_EQ(peekb(linear(0x4000, 0x100)), 0xA5);
}

TEST(Dpmi, RebindingReplacesAndUnbindRemoves) {
  int first = 0, second = 0;
  rm_bind(0x5000, 0, adder, &first);
  rm_bind(0x5000, 0, adder, &second);
  dpmi_regs r{};
  r.x.cs = 0x5000;
  dpmi_call_far(&r);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  rm_unbind(0x5000, 0);
  EXPECT_FALSE(rm_is_bound(0x5000, 0));
}

TEST(Dpmi, UnusedVectorsReturnAtOnce) {
  dpmi_regs r{};
  r.x.ax = 0x1234;
  r.x.flags = flag_carry;
  dpmi_int(0x7F, &r);
  EXPECT_EQ(r.x.ax, 0x1234);
  EXPECT_EQ(r.x.flags, 0);
}

TEST(Dpmi, FarCallToUnboundAddressIsFatal) {
  dpmi_regs r{};
  r.x.cs = 0x6000; r.x.ip = 0x0042;
  EXPECT_EXIT(dpmi_call_far(&r), ::testing::ExitedWithCode(255),
              "emu: fatal: far call to 6000:0042");
}

TEST(Dpmi, VectorAtUnboundAddressIsFatal) {
  set_rm_vector(0x61, 0x6000, 0x0001);
  dpmi_regs r{};
  EXPECT_EXIT(dpmi_int(0x61, &r), ::testing::ExitedWithCode(255),
              "emu: fatal: INT 61h to 6000:0001");
}

struct counting_device {
  int pumps = 0;
  static void pump(void* ctx) { ++static_cast<counting_device*>(ctx)->pumps; }
  static int no_fd(void*) { return -1; }
};

TEST(Machine, DevicesPumpOnlyWithInterruptsEnabled) {
  counting_device dev;
  int id = device_register({"count", counting_device::pump, counting_device::no_fd, &dev});
  interrupt_point();
  EXPECT_EQ(dev.pumps, 1);
  disable();
  EXPECT_FALSE(interrupts_enabled());
  interrupt_point();
  dpmi_regs r{};
  dpmi_int(0x7F, &r);
  EXPECT_EQ(dev.pumps, 1);
  enable();                        // IF 0 -> 1 is an interrupt point
  EXPECT_EQ(dev.pumps, 2);
  dpmi_int(0x7F, &r);
  EXPECT_EQ(dev.pumps, 3);
  device_unregister(id);
  interrupt_point();
  EXPECT_EQ(dev.pumps, 3);
}

// A card with a line interrupts only when it raised it, and a raised line
// waits for interrupts to come back on.
TEST(Machine, ADeviceWithALineIsPumpedOnlyAfterRaisingIt) {
  counting_device dev;
  device_register({"line", counting_device::pump, counting_device::no_fd, &dev, device_wake::line});
  interrupt_point();               // registering raises it once
  interrupt_point();
  EXPECT_EQ(dev.pumps, 1);
  device_raise();
  interrupt_point();
  interrupt_point();
  EXPECT_EQ(dev.pumps, 2);
  disable();
  device_raise();
  interrupt_point();
  EXPECT_EQ(dev.pumps, 2);
  enable();
  EXPECT_EQ(dev.pumps, 3);
}

// A host device is looked at again once a little host time passed: what
// arrived while the program stayed out of the machine is taken at the next
// interrupt point, with the line low.
TEST(Machine, AHostDeviceIsLookedAtAgainAfterAPause) {
  counting_device dev;
  device_register(
      {"host", counting_device::pump, counting_device::no_fd, &dev, device_wake::line_or_sample});
  interrupt_point();
  EXPECT_EQ(dev.pumps, 1);
  for (int i = 0; i < 3; ++i) {
    usleep(1000);                  // far longer than the interval between looks
    interrupt_point();
    EXPECT_EQ(dev.pumps, 2 + i);
  }
}

// A host device whose look takes longer than the interval between looks, as
// a read of the TAP does here, and hands over the frames it was given.
struct slow_host_device {
  int pumps = 0, frames = 0;
  uint64_t look_cycles = 0;
  static void pump(void* ctx) {
    auto* d = static_cast<slow_host_device*>(ctx);
    ++d->pumps;
    const uint64_t end = __builtin_ia32_rdtsc() + d->look_cycles;
    while (__builtin_ia32_rdtsc() < end) {
    }
    if (d->frames > 0) {
      --d->frames;
      device_worked();
    }
  }
};

void spin_cycles(uint64_t n) {
  const uint64_t end = __builtin_ia32_rdtsc() + n;
  while (__builtin_ia32_rdtsc() < end) {
  }
}

// A burst is taken a frame a look, every look due at once after a slow one;
// the silent look that ends it starts the interval from its own end, so the
// program's work on the burst is not cut by more looks; a frame sent to the
// host makes the next interrupt point look, for an answer may follow at once.
TEST(Machine, ABurstEndsWithAWholeIntervalAndASendAsksForALook) {
  // Some 100 ms: longer than the program is likely to be kept off the
  // processor between two of these calls on a loaded machine.
  constexpr uint64_t interval = 250000000;
  setenv("KIWA_DEVICE_SAMPLE", "250000000", 1);
  slow_host_device dev;
  dev.look_cycles = 2 * interval;
  dev.frames = 2;
  device_register({"host", slow_host_device::pump, nullptr, &dev, device_wake::line_or_sample});
  ASSERT_EQ(device_sample_cycles(), interval);
  interrupt_point();               // registering raises the line: the first frame
  interrupt_point();               // the second, the last look being due already
  interrupt_point();               // silent: the burst is over
  EXPECT_EQ(dev.pumps, 3);
  EXPECT_EQ(dev.frames, 0);
  interrupt_point();               // its interval counts from its end
  EXPECT_EQ(dev.pumps, 3);
  dev.look_cycles = 0;
  spin_cycles(interval);
  interrupt_point();
  EXPECT_EQ(dev.pumps, 4);
  interrupt_point();
  EXPECT_EQ(dev.pumps, 4);
  device_sent();
  interrupt_point();
  EXPECT_EQ(dev.pumps, 5);
  interrupt_point();
  EXPECT_EQ(dev.pumps, 5);
}

// A device that, from its pump, calls into the platform again: the nested
// interrupt points must not pump it a second time.
struct reentrant_device {
  int pumps = 0;
  static void pump(void* ctx) {
    auto* d = static_cast<reentrant_device*>(ctx);
    ++d->pumps;
    dpmi_regs r{};
    dpmi_int(0x7F, &r);
    enable();
  }
};

TEST(Machine, InterruptPointsDoNotNest) {
  reentrant_device dev;
  device_register({"nest", reentrant_device::pump, nullptr, &dev});
  interrupt_point();
  EXPECT_EQ(dev.pumps, 1);
}

TEST(Machine, InitIsIdempotentAndResetClears) {
  machine_init();
  pokeb(0x20000, 7);
  machine_init();
  EXPECT_EQ(peekb(0x20000), 7);
  int sel = 0;
  dpmi_allocate_dos_memory(0x8000, &sel);
  machine_reset();
  EXPECT_EQ(peekb(0x20000), 0);
  EXPECT_EQ(dpmi_free_dos_memory(sel), -1);
  EXPECT_NE(get_rm_vector(0x1A), 0u);        // services bound again
}

}  // namespace

namespace {

using namespace emu;

struct waiting_device {
  int fds_asked = 0, pumps = 0;
  int fd = -1;
  static void pump(void* ctx) { ++static_cast<waiting_device*>(ctx)->pumps; }
  static int wait_fd(void* ctx) {
    auto* d = static_cast<waiting_device*>(ctx);
    ++d->fds_asked;
    return d->fd;
  }
};

int hook_calls = 0;
void hook(void*) {
  ++hook_calls;
  clock_advance_ms(1);
}

TEST(Yield, HostClockWaitsOnTheDevicesAndPumpsThem) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  waiting_device dev;
  dev.fd = p[0];
  device_register({"wait", waiting_device::pump, waiting_device::wait_fd, &dev});
  ASSERT_EQ(write(p[1], "x", 1), 1);        // ready: no need to sleep
  dpmi_yield();
  EXPECT_EQ(dev.fds_asked, 1);
  EXPECT_EQ(dev.pumps, 2);                   // before and after the wait
  EXPECT_EQ(last_yield_end(), yield_end::device);
  close(p[0]);
  close(p[1]);
}

// Nothing that could wake it: each yield sleeps past the edge of the time
// of day's next millisecond, which the program's clocks turn at (a wait cut
// short would have the program spin through the rest of its millisecond).
TEST(Yield, HostClockSleepsToTheNextMillisecondWithNothingToWakeIt) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  waiting_device dev;
  dev.fd = p[0];
  device_register({"wait", waiting_device::pump, waiting_device::wait_fd, &dev, device_wake::line});
  auto ms_of = [](const wall_time& t) { return t.sec * 1000 + t.usec / 1000; };
  constexpr int yields = 20;
  for (int i = 0; i < yields; ++i) {
    const wall_time before = wall_now();
    dpmi_yield();
    const wall_time after = wall_now();
    EXPECT_EQ(last_yield_end(), yield_end::time) << "yield " << i;
    EXPECT_GT(ms_of(after), ms_of(before)) << "yield " << i;
  }
  EXPECT_EQ(dev.fds_asked, yields);
  close(p[0]);
  close(p[1]);
}

// A wait that found every descriptor silent counts as a look at the host
// devices, so the looks right after it are left out; a frame that comes
// after it is still taken: at the next yield, whose wait sees it at once, or
// at the next look once a little host time passed.
TEST(Yield, AFrameAfterAQuietWaitIsTakenAtTheNextYieldOrLook) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  waiting_device dev;
  dev.fd = p[0];
  device_register(
      {"host", waiting_device::pump, waiting_device::wait_fd, &dev, device_wake::line_or_sample});
  interrupt_point();                         // registering raises the line once
  dpmi_yield();
  ASSERT_EQ(last_yield_end(), yield_end::time);
  ASSERT_EQ(write(p[1], "x", 1), 1);
  const int before = dev.pumps;
  dpmi_yield();
  EXPECT_EQ(last_yield_end(), yield_end::device);
  EXPECT_GT(dev.pumps, before);
  char c;
  ASSERT_EQ(read(p[0], &c, 1), 1);
  dpmi_yield();
  ASSERT_EQ(last_yield_end(), yield_end::time);
  usleep(2000);                              // far longer than the looks left out
  const int after_pause = dev.pumps;
  interrupt_point();
  EXPECT_EQ(dev.pumps, after_pause + 1);
  close(p[0]);
  close(p[1]);
}

// A host device with nothing to wait on (slirp's sockets) is not seen by the
// wait, so a silent wait is no look at it: it is looked at after each wait.
TEST(Yield, ASampledDeviceWithoutADescriptorIsLookedAtAfterEachWait) {
  waiting_device dev;                        // fd -1
  device_register(
      {"nat", waiting_device::pump, waiting_device::wait_fd, &dev, device_wake::line_or_sample});
  interrupt_point();                         // registering raises the line once
  const int before = dev.pumps;
  for (int i = 0; i < 5; ++i) {
    dpmi_yield();
    ASSERT_EQ(last_yield_end(), yield_end::time);
  }
  EXPECT_GE(dev.pumps - before, 5);
}

// What a device handed the program since the last yield, at the yield's own
// interrupt point or at one before it, may still wait in the program's
// queue: the yield returns at once so the program takes it in.
struct giving_device {
  int gifts = 0;
  static void pump(void* ctx) {
    auto* d = static_cast<giving_device*>(ctx);
    if (d->gifts > 0) {
      --d->gifts;
      device_worked();
    }
  }
};

TEST(Yield, HostClockDoesNotSleepWhenADeviceGaveSomethingSinceTheLastYield) {
  giving_device dev;
  device_register({"give", giving_device::pump, nullptr, &dev, device_wake::line});
  dpmi_yield();
  EXPECT_EQ(last_yield_end(), yield_end::time);
  dev.gifts = 1;
  device_raise();
  dpmi_yield();                    // given at the yield's first interrupt point
  EXPECT_EQ(last_yield_end(), yield_end::not_slept);
  dev.gifts = 1;
  device_raise();
  interrupt_point();               // given while the program ran
  dpmi_yield();
  EXPECT_EQ(last_yield_end(), yield_end::not_slept);
  dpmi_yield();                    // nothing new
  EXPECT_EQ(last_yield_end(), yield_end::time);
}

TEST(Yield, VirtualClockCallsTheHookInsteadOfSleeping) {
  hook_calls = 0;
  waiting_device dev;
  device_register({"wait", waiting_device::pump, waiting_device::wait_fd, &dev});
  clock_use_virtual(true);
  set_yield_hook(hook, nullptr);
  uint64_t t0 = now_ns();
  dpmi_yield();
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(dev.fds_asked, 0);
  EXPECT_EQ(now_ns() - t0, 1000000u);
}

TEST(Yield, DelayPassesMachineTime) {
  clock_use_virtual(true);
  uint64_t t0 = now_ns();
  delay(1000);
  EXPECT_EQ(now_ns() - t0, 1000000000u);
  clock_use_virtual(false);
  t0 = now_ns();
  delay(3);
  EXPECT_GE(now_ns() - t0, 3000000u);
}

TEST(Speaker, ToneIsKeptUntilSilenced) {
  EXPECT_EQ(speaker_frequency(), 0);
  sound(7000);
  EXPECT_EQ(speaker_frequency(), 7000);
  nosound();
  EXPECT_EQ(speaker_frequency(), 0);
  int major = 0, minor = 0;
  runtime_version(&major, &minor);
  EXPECT_EQ(major * 100 + minor, 203);
  runtime_set_version(2, 4);
  runtime_version(&major, &minor);
  EXPECT_EQ(major * 100 + minor, 204);
  machine_stop();
  runtime_version(&major, &minor);
  EXPECT_EQ(major * 100 + minor, 203);
}

}  // namespace
