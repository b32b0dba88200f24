// bsd_connect [-u] HOST PORT: a BSD socket connects to HOST PORT (with -u a
// datagram socket is associated with it) and prints the outcome as the
// stack's error name and number; a connected socket is then closed with
// close_socket, and the stack runs on for a second so that the peer sees
// the close. No sock_init: the first BSD call starts the stack.
#include <sys/kiwa_socket.h>
#include <tcp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

using namespace kiwa;

namespace {

int report(const char* call, int result) {
  if (result == 0)
    std::printf("%s: 0\n", call);
  else
    std::printf("%s: %s (%d)\n", call, stack_errno_name(stack_errno), stack_errno);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  bool udp = argc > 1 && std::strcmp(argv[1], "-u") == 0;
  if (argc != (udp ? 4 : 3)) {
    std::fprintf(stderr, "usage: bsd_connect [-u] HOST PORT\n");
    return 2;
  }
  const char* host = argv[udp ? 2 : 1];
  int port = std::atoi(argv[udp ? 3 : 2]);

  int s = kiwa::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (s < 0) {
    report("socket", -1);
    return 1;
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(uint16_t(port));
  peer.sin_addr.s_addr = htonl(text_to_ip4(host));
  if (report("connect", kiwa::connect(s, reinterpret_cast<const sockaddr*>(&peer), sizeof peer)) != 0)
    return 1;
  if (report("close_socket", close_socket(s)) != 0) return 1;
  for (int i = 0; i < 100; ++i) {
    tcp_tick(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}
