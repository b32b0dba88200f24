// Giving up the time slice (INT 2Fh AX=1680h lands here too). The stack
// spins in every wait, so on the host clock this sleeps about a millisecond
// unless a device or the keyboard has something; on a virtual clock it
// calls the test's hook, which moves time and the peers along.
#include <poll.h>

#include <cerrno>
#include <vector>

#include "platform/clock.h"
#include "platform/dos.h"
#include "platform/dpmi.h"
#include "platform/machine.h"
#include "platform/services.h"

namespace emu {

void dpmi_yield() {
  machine_init();
  interrupt_point();
  if (clock_is_virtual()) {
    run_yield_hook();
  } else {
    std::vector<int> fds;
    device_wait_fds(fds);
    int kbd = -1;
    if (keyboard_poll_fd(&kbd)) fds.push_back(kbd);
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    // A signal cuts the wait short, which is what a break should do.
    poll(p.data(), nfds_t(p.size()), 1);
  }
  interrupt_point();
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
