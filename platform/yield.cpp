// Giving up the time slice (INT 2Fh AX=1680h lands here too). The stack
// spins in every wait, so on the host clock this sleeps until something can
// have changed for the program: a device has data, a key was typed, a signal
// came, or the machine's clock reaches its next millisecond (the finest step
// at which the program's time-outs fall due, so a waiting timer is never made
// late). On a virtual clock it calls the test's hook, which moves time and
// the peers along.
#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cstddef>

#include "platform/clock.h"
#include "platform/dos.h"
#include "platform/dpmi.h"
#include "platform/host_call.h"
#include "platform/machine.h"
#include "platform/services.h"

namespace emu {
namespace {

constexpr long ns_per_ms = 1000000;
// Past the edge by a little: the BIOS tick and the 8254 are derived from the
// same reading by rounding down, so the program's millisecond turns a
// microsecond or two after the host's.
constexpr long past_the_edge_ns = 10000;

// Until the program's clock shows the next millisecond: under a second.
long ns_to_next_ms() { return ns_per_ms - long(wall_ns_into_ms()) + past_the_edge_ns; }

yield_end last_end = yield_end::not_slept;
// What the devices had handed the program when the last yield returned: a
// frame given since then may still wait in the program's queue, so the
// program gets the processor back at once to take it in.
unsigned work_seen = 0;

yield_end sleep_until_something() {
  if (device_line_raised()) return yield_end::not_slept;   // it came while the program ran
  // A waiting program yields about a thousand times a second: the
  // descriptors go into fixed storage. A device beyond it is treated as one
  // without a descriptor, looked at after every wait.
  constexpr size_t room = 16;
  int fds[room];
  size_t device_fds = 0;
  // A host device with no descriptor to wait on (slirp's sockets) says
  // nothing by a silent wait: it must still be looked at after it.
  const bool every_device_waited = device_wait_fds(fds, room, &device_fds);
  pollfd p[room + 1];
  for (size_t i = 0; i < device_fds; ++i) p[i] = {fds[i], POLLIN, 0};
  size_t count = device_fds;
  int kbd = -1;
  if (keyboard_poll_fd(&kbd)) p[count++] = {kbd, POLLIN, 0};
  // A signal cuts the wait short, which is what a break should do.
  const long n = host_ppoll(p, nfds_t(count), ns_to_next_ms());
  if (n < 0) return yield_end::signal;
  if (n == 0) {
    if (every_device_waited) device_wait_found_nothing();
    return yield_end::time;
  }
  for (size_t i = 0; i < device_fds; ++i) {
    if (!p[i].revents) continue;
    device_raise();   // what woke us is delivered at once
    return yield_end::device;
  }
  return yield_end::key;
}

}  // namespace

void dpmi_yield() {
  machine_init();
  interrupt_point();
  if (clock_is_virtual()) {
    run_yield_hook();
  } else {
    last_end = detail::device_work != work_seen ? yield_end::not_slept : sleep_until_something();
  }
  interrupt_point();
  work_seen = detail::device_work;
}

yield_end last_yield_end() { return last_end; }

void yield_reset() {
  last_end = yield_end::not_slept;
  work_seen = 0;
}

void delay(unsigned ms) {
  machine_init();
  if (clock_is_virtual()) {
    clock_advance_ms(ms);
    interrupt_point();
    return;
  }
  uint64_t end = now_ns() + uint64_t(ms) * 1000000u;
  while (now_ns() < end) dpmi_yield();
}

}  // namespace emu
