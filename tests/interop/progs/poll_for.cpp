// Starts the stack from KIWANO.CFG and keeps it polling, so that the services
// start-up switched on serve their clients:
//   poll_for SECONDS    prints "up" once started, "done" at the end
// Exit 0, or the start-up's code when it failed; 2 on misuse.
#include <tcp.h>

#include <cstdio>
#include <cstdlib>

#include "core/misc.h"
#include "core/timer.h"

using namespace kiwa;

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: poll_for SECONDS\n");
    return 2;
  }
  int seconds = atoi(argv[1]);
  int code = sock_init(sizeof(_tcp_Socket), sizeof(_udp_Socket));
  if (code != 0) return code;
  printf("up\n");
  fflush(stdout);
  ms_timeout end = timer_set(uint32_t(seconds) * 1000u);
  while (!timer_expired(end)) {
    tcp_tick(nullptr);
    idle_yield();
  }
  printf("done\n");
  return 0;
}
