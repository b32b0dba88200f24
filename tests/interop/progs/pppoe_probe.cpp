// Starts the stack from KIWANO.CFG (over PPPoE when it says so), reports the
// session, then runs its commands in order:
//   ping HOST N        N echo requests, a second apart at most; "replies K"
//   line HOST PORT     one line by TCP and the line that comes back
//   hold S             runs the stack for S seconds
//   waitfile PATH      runs the stack until PATH exists (60 s at most)
//   touch PATH         makes PATH, for the script that waits on it
//   state              "session live" or "session ended"
// The exit status is the start-up's code, or 1 when a command failed.
#include <tcp.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/hostid.h"
#include "core/misc.h"
#include "core/netaddr.h"
#include "core/timer.h"
#include "link/pcsed.h"
#include "link/pppoe.h"
#include "net/pcping.h"
#include "startup/sock_ini.h"

using namespace kiwa;

namespace {

void run_for(uint32_t ms) {
  ms_timeout t = timer_set(ms);
  while (!timer_expired(t)) {
    tcp_tick(nullptr);
    idle_yield();
  }
}

bool ping(uint32_t host, int n) {
  int replies = 0;
  for (int i = 1; i <= n; ++i) {
    if (!_ping(host, uint32_t(i), "kiwa", 4)) continue;
    ms_timeout t = timer_set(1000);
    while (!timer_expired(t)) {
      tcp_tick(nullptr);
      uint32_t number = 0;
      if (_ping_reply_lookup(host, &number) != 0xFFFFFFFFu && number == uint32_t(i)) {
        ++replies;
        break;
      }
      idle_yield();
    }
  }
  std::printf("replies %d\n", replies);
  return replies == n;
}

bool line(uint32_t host, uint16_t port) {
  static _tcp_Socket s;
  if (!tcp_open(&s, 0, host, port, nullptr) || sock_wait_for_open(&s, 10, nullptr, nullptr) != 0) {
    std::printf("cannot connect: %s\n", sock_error_text(&s));
    return false;
  }
  sock_set_mode(&s, TCP_MODE_ASCII);
  sock_write_text(&s, "Hello over PPPoE");
  char text[256] = "";
  bool ok = sock_wait_for_data(&s, 10, nullptr, nullptr) == 0;
  if (ok) sock_read_line(&s, text, sizeof text);
  std::printf(ok ? "answer: %s\n" : "no answer%s\n", text);
  sock_close(&s);
  sock_wait_for_close(&s, 10, nullptr, nullptr);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  exit_on_init_error = 0;
  int code = sock_init(sizeof(_tcp_Socket), sizeof(_udp_Socket));
  std::printf("sock_init: %d\naddress: %s\n", code, ip4_to_text(nullptr, my_ip_addr));
  if (pppoe_state == PPPOE_STATE_SESSION)
    std::printf("session: %u %s %s\n", unsigned(net16(pppoe_session_id)), mac_to_text(pppoe_ac_mac),
                mac_to_text(_eth_own_mac));
  std::fflush(stdout);
  if (code != 0) return code;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    std::string cmd = argv[i];
    auto arg = [&](int k) { return i + k < argc ? argv[i + k] : ""; };
    if (cmd == "ping") {
      ok = ping(text_to_ip4(arg(1)), std::atoi(arg(2))) && ok;
      i += 2;
    } else if (cmd == "line") {
      ok = line(text_to_ip4(arg(1)), uint16_t(std::atoi(arg(2)))) && ok;
      i += 2;
    } else if (cmd == "hold") {
      run_for(uint32_t(std::atoi(arg(1))) * 1000u);
      i += 1;
    } else if (cmd == "waitfile") {
      struct stat st;
      ms_timeout t = timer_set(60000);
      while (stat(arg(1), &st) != 0 && !timer_expired(t)) run_for(50);
      i += 1;
    } else if (cmd == "touch") {
      if (FILE* f = std::fopen(arg(1), "w")) std::fclose(f);
      i += 1;
    } else if (cmd == "state") {
      uint8_t ac[6];
      std::printf("session %s\n", pppoe_session_next_hop(ac) ? "live" : "ended");
    } else {
      std::fprintf(stderr, "pppoe_probe: unknown command %s\n", argv[i]);
      return 2;
    }
    std::fflush(stdout);
  }
  return ok ? 0 : 1;
}
