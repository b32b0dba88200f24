// Starts the stack as an application does and reports the outcome:
//   startup [--return] [--survive] [--tcp-size N] [--udp-size N]
// prints "sock_init: <code> <text>" when the start-up returns, and exits
// with the code; a start-up that ends the program itself exits on its own.
#include <tcp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/hostid.h"
#include "core/netaddr.h"
#include "startup/sock_ini.h"

using namespace kiwa;

int main(int argc, char** argv) {
  size_t tcp_size = sizeof(_tcp_Socket), udp_size = sizeof(_udp_Socket);
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--return")) {
      exit_on_init_error = 0;
    } else if (!strcmp(argv[i], "--debug")) {
      dbug_init();
    } else if (!strcmp(argv[i], "--survive")) {
      survive_init_errors = 1;
    } else if (!strcmp(argv[i], "--tcp-size") && i + 1 < argc) {
      tcp_size = size_t(atoi(argv[++i]));
    } else if (!strcmp(argv[i], "--udp-size") && i + 1 < argc) {
      udp_size = size_t(atoi(argv[++i]));
    } else {
      fprintf(stderr, "usage: startup [--return] [--debug] [--survive] [--tcp-size N] [--udp-size N]\n");
      return 2;
    }
  }
  int code = sock_init(tcp_size, udp_size);
  printf("sock_init: %d %s\n", code, sock_init_result_text(code));
  printf("address: %s\n", ip4_to_text(nullptr, my_ip_addr));
  return code;
}
