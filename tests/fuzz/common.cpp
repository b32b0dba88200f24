#include "common.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tcp.h>

#include "core/pcconfig.h"
#include "startup/sock_ini.h"
#include "core/strings.h"
#include "link/pcsed.h"
#include "platform/backend_wire.h"
#include "platform/machine.h"
#include "platform/pktdrv.h"

namespace kiwa_fuzz {

namespace {
int no_print(const char*, ...) { return 0; }
void no_char(int) {}
}  // namespace

void quiet_output() {
  kiwa::print_hook = no_print;
  kiwa::char_out_hook = no_char;
}

void fresh_stack() {
  kiwa::stack_reset();
  emu::machine_stop();
  quiet_output();
}

void fresh_wire_link(uint8_t link_class, uint16_t mtu) {
  fresh_stack();
  emu::pktdrv_settings s;
  s.backend = "wire";
  s.identity.link_class = link_class;
  if (mtu) s.identity.mtu = mtu;
  if (!emu::pktdrv_install(s) || kiwa::_eth_init() != 0) {
    std::fprintf(stderr, "fuzz: cannot open a wire link of class %u\n", link_class);
    std::abort();
  }
}

// Doubling copies of what is filled so far: a frame of 64 KiB built from one
// byte costs sixteen copies, not a step per byte.
std::vector<uint8_t> repeated(const uint8_t* src, size_t have, size_t len) {
  std::vector<uint8_t> out(len);
  if (have == 0 || len == 0) return out;
  size_t done = have < len ? have : len;
  std::memcpy(out.data(), src, done);
  while (done < len) {
    size_t n = done < len - done ? done : len - done;
    std::memcpy(out.data() + done, out.data(), n);
    done += n;
  }
  return out;
}

void deliver_frame(const std::vector<uint8_t>& frame) {
  emu::wire_inject(frame.data(), frame.size());
  emu::interrupt_point();
  kiwa::tcp_tick(nullptr);
}

}  // namespace kiwa_fuzz
