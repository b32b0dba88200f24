// sklog_probe: BSD socket calls with the socket debug log on, as a program
// turns it on: dbug_init, then the start-up.
//   sklog_probe NAME TCP-PORT UDP-PORT
// Looks NAME up, sends "hello\n" on a stream to the address it got and reads
// the reply, closes the stream, then sends "ping" from a datagram socket to
// UDP-PORT and reads the answer; the datagram socket is left open, so its
// port is still in use at exit. Prints each descriptor; exits 0
// when every call went as asked.
#include <sys/kiwa_socket.h>
#include <tcp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "dumps/pcdbug_dump.h"
#include "resolver/gethost.h"

using namespace kiwa;

namespace {

int failed(const char* call) {
  std::printf("%s: %s (%d)\n", call, stack_errno_name(stack_errno), stack_errno);
  return 1;
}

// The stack runs on for a while so that the peer sees what went last.
void linger() {
  for (int i = 0; i < 50; ++i) {
    tcp_tick(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: sklog_probe NAME TCP-PORT UDP-PORT\n");
    return 2;
  }
  dbug_init();
  int up = sock_init(sizeof(_tcp_Socket), sizeof(_udp_Socket));
  if (up != 0) return std::printf("sock_init: %d\n", up), 1;
  hostent* h = kiwa::gethostbyname(argv[1]);
  if (!h) return failed("gethostbyname");
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  std::memcpy(&peer.sin_addr.s_addr, h->h_addr_list[0], 4);

  int s = kiwa::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return failed("socket");
  peer.sin_port = htons(uint16_t(std::atoi(argv[2])));
  if (kiwa::connect(s, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) return failed("connect");
  std::printf("tcp %d\n", s);
  if (kiwa::send(s, "hello\n", 6, 0) != 6) return failed("send");
  char buf[64];
  int n = kiwa::recv(s, buf, sizeof buf, 0);
  if (n <= 0) return failed("recv");
  std::printf("tcp got %d\n", n);
  if (close_socket(s) != 0) return failed("close_socket");

  int u = kiwa::socket(AF_INET, SOCK_DGRAM, 0);
  if (u < 0) return failed("socket");
  peer.sin_port = htons(uint16_t(std::atoi(argv[3])));
  if (kiwa::sendto(u, "ping", 4, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 4)
    return failed("sendto");
  std::printf("udp %d\n", u);
  sockaddr_in from{};
  int from_len = sizeof from;
  n = kiwa::recvfrom(u, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n <= 0) return failed("recvfrom");
  std::printf("udp got %d\n", n);
  linger();
  return 0;
}
