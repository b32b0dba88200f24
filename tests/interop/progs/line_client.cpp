// line_client HOST PORT: connects, sends one line and prints the line that comes back.
#include <tcp.h>

#include <cstdio>
#include <cstdlib>

using namespace kiwa;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  if (sock_init(sizeof(_tcp_Socket), sizeof(_udp_Socket)) != 0) return 1;

  static _tcp_Socket s;
  if (!tcp_open(&s, 0, text_to_ip4(argv[1]), uint16_t(std::atoi(argv[2])), nullptr) ||
      sock_wait_for_open(&s, 10, nullptr, nullptr) != 0) {
    std::printf("cannot connect: %s\n", sock_error_text(&s));
    return 1;
  }
  sock_set_mode(&s, TCP_MODE_ASCII);            // lines end in CR LF on the wire
  sock_write_text(&s, "Hello from Kiwa-32");

  char line[256];
  int ok = sock_wait_for_data(&s, 10, nullptr, nullptr) == 0;   // a whole line is there
  if (ok) {
    sock_read_line(&s, line, sizeof line);
    std::printf("answer: %s\n", line);
  } else {
    std::printf("no answer: %s\n", sock_error_text(&s));
  }
  sock_close(&s);
  sock_wait_for_close(&s, 10, nullptr, nullptr);
  return ok ? 0 : 1;
}
