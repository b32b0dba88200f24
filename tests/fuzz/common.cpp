/*
 * Sets up the ground that fuzz inputs run on and checks what the stack makes of them. The set-up
 * functions build on one another: a reset stack, then a wire link opened on it, then the clock,
 * port table and ARP for a UDP client. They open the link directly rather than through sock_init,
 * so its other start-up steps don't run. Failed set-up and broken line invariants end in abort,
 * which a fuzzer reports as a crash.
 */
#include "common.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tcp.h>

#include "core/pcconfig.h"
#include "startup/sock_ini.h"
#include "core/strings.h"
#include "link/pcsed.h"
#include "net/pcarp.h"
#include "platform/backend_wire.h"
#include "platform/clock.h"
#include "resolver/netdb.h"
#include "resolver/udp_dom.h"
#include "platform/machine.h"
#include "transport/ports.h"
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

void netdb_file_input(const uint8_t* data, size_t size, void (*parse)(char* line)) {
  fresh_stack();
  FILE* f = size ? fmemopen(const_cast<uint8_t*>(data), size, "rb") : nullptr;
  if (!f) return;
  kiwa::netdb_line line;
  while (kiwa::netdb_read_line(f, line)) {
    // Checked before parse, which may split the line in place and so put terminators of its own
    // into it.
    if (!ends_within(line, sizeof line) || std::strchr(line, '\n')) std::abort();
    parse(line);
  }
  std::fclose(f);
}

bool ends_within(const char* s, size_t size) { return memchr(s, '\0', size) != nullptr; }

std::vector<uint8_t> dns_reply_input(const uint8_t* data, size_t size, const uint8_t* question,
                                     size_t question_len) {
  if (size > kiwa::DNS_REPLY_SIZE) size = kiwa::DNS_REPLY_SIZE;
  std::vector<uint8_t> reply(data, data + size);
  // The length is tested after the cut to DNS_REPLY_SIZE. With a 20-byte question the reply needs
  // 32 bytes; a shorter one stays as it came.
  if (size >= 13 && (data[0] & 1) && reply.size() >= 12 + question_len) {
    reply[4] = 0;
    reply[5] = 1;
    std::memcpy(reply.data() + 12, question, question_len);
  }
  reply.shrink_to_fit();
  return reply;
}

// Doubling copies of what is filled so far: a frame of 64 KiB built from one
// byte costs sixteen copies, not a step per byte.
std::vector<uint8_t> repeated(const uint8_t* src, size_t have, size_t len) {
  std::vector<uint8_t> out(len);
  if (have == 0 || len == 0) return out;
  size_t done = have < len ? have : len;
  std::memcpy(out.data(), src, done);
  while (done < len) {
    // The filled part is a whole number of patterns, so each copy stays in phase, and n never
    // exceeds done, so source and target don't overlap. With have 3 and len 10, done goes 3, 6,
    // 10.
    size_t n = done < len - done ? done : len - done;
    std::memcpy(out.data() + done, out.data(), n);
    done += n;
  }
  return out;
}

void fresh_udp_client_stack() {
  fresh_wire_link();
  emu::clock_use_virtual(true);
  emu::clock_set_wall(1700000000, 0);
  quiet_output();
  kiwa::init_localport();
  kiwa::_arp_init();
}

bool clean_text(const char* s, size_t size) {
  size_t n = strnlen(s, size);
  // strnlen gives size when it finds no terminator.
  if (n == size) return false;
  for (size_t i = 0; i < n; ++i)
    if (uint8_t(s[i]) < 0x20 || s[i] == 0x7F) return false;
  return true;
}

void deliver_frame(const std::vector<uint8_t>& frame) {
  emu::wire_inject(frame.data(), frame.size());
  emu::interrupt_point();
  kiwa::tcp_tick(nullptr);
}

void deliver_ether(const uint8_t dst[6], const uint8_t src[6], uint16_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> frame(14 + payload.size());
  std::memcpy(&frame[0], dst, 6);
  std::memcpy(&frame[6], src, 6);
  frame[12] = uint8_t(type >> 8);
  frame[13] = uint8_t(type);
  // With an empty payload the frame ends at 14 bytes, and frame[14] would be out of range.
  if (!payload.empty()) std::memcpy(&frame[14], payload.data(), payload.size());
  deliver_frame(frame);
}

}  // namespace kiwa_fuzz
