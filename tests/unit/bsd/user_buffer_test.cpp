// A DGRAM socket in user-buffer mode (nothing in the stack sets the mode, so
// the tests put a record into it): its native socket receives into the
// socket's pool, through connect and through the passive open.
#include <gtest/gtest.h>

#include <string>

#include "bsd/ioctl.h"
#include "bsd/socket.h"
#include "bsd_fixture.h"
#include "core/fortify.h"
#include "link/pcsed.h"
#include "support/link_wire.h"
#include "support/udp_frames.h"
#include "transport/pcrecv.h"

namespace kiwa {
namespace {

using namespace kiwa_test;

class BsdUserBuffer : public bsd_fixture {
 protected:
  void from_peer(uint16_t sport, uint16_t dport, const char* text) {
    wire_deliver(eth_frame(_eth_own_mac, TCP_PEER_MAC, 0x0800,
                           udp_datagram({TCP_PEER, TCP_OWN, sport, dport}, kiwa_test::text(text))));
    tcp_tick(nullptr);
  }
  static std::string next(_udp_Socket* u, uint32_t* from, uint16_t* port) {
    char buf[100];
    int n = sock_recv_from(u, from, port, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : "#" + std::to_string(n);
  }
  static const recv_header* header(const _udp_Socket* u) {
    return reinterpret_cast<const recv_header*>(u->rx_data);
  }
  // A new datagram socket in the mode, with a pool of its own for `slots`
  // datagrams, connected to the peer's port.
  Socket* dgram_with_pool(int slots, uint16_t port) {
    Socket* sk = record_of(socket(AF_INET, SOCK_DGRAM, 0));
    sk->state_bits |= SS_USER_BUF;
    sk->user_pool = static_cast<uint8_t*>(KIWA_CALLOC(size_t(slots) * sizeof(recv_slot), 1));
    sk->user_pool_len = uint32_t(slots) * sizeof(recv_slot);
    EXPECT_EQ(connect_to(sk->fd, TCP_PEER, port), 0);
    return sk;
  }
};

TEST_F(BsdUserBuffer, ConnectKeepsTheNativeSocketOnItsPool) {
  const unsigned long heap = fortify_get_current();
  Socket* sk = dgram_with_pool(2, 7);
  const int fd = sk->fd;
  EXPECT_EQ(sk->state_bits & (SS_CREATED | SS_CONNECTED), SS_CONNECTED);
  ASSERT_EQ(header(sk->udp)->magic, RECV_MODE_MAGIC);
  EXPECT_EQ(header(sk->udp)->area, sk->user_pool);
  EXPECT_EQ(header(sk->udp)->slots, 2);
  from_peer(7, sk->udp->own_port, "one");
  from_peer(7, sk->udp->own_port, "two");
  uint32_t from = 0;
  uint16_t port = 0;
  EXPECT_EQ(next(sk->udp, &from, &port), "one");
  EXPECT_EQ(from, htonl(TCP_PEER));
  EXPECT_EQ(port, htons(7));
  EXPECT_EQ(next(sk->udp, &from, &port), "two");
  // Without the mode the native socket keeps its own buffer.
  int plain = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(connect_to(plain, TCP_PEER, 9), 0);
  EXPECT_EQ(sock_recv_used(record_of(plain)->udp), -1);
  close_socket(plain);
  close_socket(fd);
  run_for(600);
  EXPECT_LE(fortify_get_current(), heap);
}

// FIONREAD counts what waits in the pool, not in the native socket's own
// buffer; a record that says it is in the mode while its native socket is
// not has no count to give.
TEST_F(BsdUserBuffer, WaitingBytesAreThePools) {
  Socket* sk = dgram_with_pool(4, 7);
  const int fd = sk->fd;
  from_peer(7, sk->udp->own_port, "one");
  from_peer(7, sk->udp->own_port, "three!");
  uint32_t waiting = 0;
  ASSERT_EQ(ioctlsocket(fd, FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 9u);
  uint32_t from = 0;
  uint16_t port = 0;
  EXPECT_EQ(next(sk->udp, &from, &port), "one");
  ASSERT_EQ(ioctlsocket(fd, FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 6u);

  int plain = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(connect_to(plain, TCP_PEER, 9), 0);
  record_of(plain)->state_bits |= SS_USER_BUF;
  EXPECT_EQ(ioctlsocket(plain, FIONREAD, &waiting), -1);
  EXPECT_EQ(stack_errno, E_BADF);
  record_of(plain)->state_bits &= ~SS_USER_BUF;
  close_socket(plain);
  close_socket(fd);
}

TEST_F(BsdUserBuffer, APassiveOpenInTheModeTakesFiveDatagramsFromAnyone) {
  const unsigned long heap = fortify_get_current();
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  Socket* sk = record_of(fd);
  sk->state_bits |= SS_USER_BUF;
  ASSERT_EQ(_sock_udp_listen(sk, 0, htons(5353)), 1);
  ASSERT_NE(sk->user_pool, nullptr);
  EXPECT_EQ(sk->user_pool_len, 7740u);
  EXPECT_EQ(sk->udp->peer_ip, 0xFFFFFFFFu);
  EXPECT_EQ(header(sk->udp)->slots, 5);
  for (uint16_t i = 0; i < 6; ++i) from_peer(uint16_t(1000 + i), 5353, std::to_string(i).c_str());
  uint32_t from = 0;
  uint16_t port = 0;
  for (uint16_t i = 0; i < 5; ++i) {
    EXPECT_EQ(next(sk->udp, &from, &port), std::to_string(i));
    EXPECT_EQ(port, htons(uint16_t(1000 + i)));
  }
  EXPECT_EQ(next(sk->udp, &from, &port), "#0");
  // The same call without the mode: only the passive open.
  int plain = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(_sock_udp_listen(record_of(plain), 0, htons(5354)), 1);
  EXPECT_EQ(record_of(plain)->user_pool, nullptr);
  EXPECT_EQ(record_of(plain)->udp->peer_ip, 0u);
  close_socket(plain);
  close_socket(fd);
  run_for(600);
  EXPECT_LE(fortify_get_current(), heap);
}

// The receive calls and select take a socket in the mode from its area:
// oldest datagram first with its sender, a peek leaves it, nothing waiting
// is no data.
TEST_F(BsdUserBuffer, ReceiveAndSelectUseTheArea) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  Socket* sk = record_of(fd);
  sk->state_bits |= SS_USER_BUF | SS_NONBLOCK;
  sk->user_pool = static_cast<uint8_t*>(KIWA_CALLOC(3 * sizeof(recv_slot), 1));
  sk->user_pool_len = 3 * sizeof(recv_slot);
  ASSERT_EQ(connect_to(fd, TCP_PEER, 7), 0);
  kiwa::fd_set rd{};
  KIWA_FD_SET(fd, &rd);
  kiwa::timeval tv{0, 0};
  EXPECT_EQ(kiwa::select(fd + 1, &rd, nullptr, nullptr, &tv), 0);
  char buf[16] = {};
  EXPECT_EQ(recv(fd, buf, sizeof buf, 0), -1);
  EXPECT_EQ(stack_errno, E_WOULDBLOCK);
  from_peer(7, sk->udp->own_port, "one");
  from_peer(7, sk->udp->own_port, "two");
  KIWA_FD_SET(fd, &rd);
  EXPECT_EQ(kiwa::select(fd + 1, &rd, nullptr, nullptr, &tv), 1);
  sockaddr_in from{};
  int fromlen = sizeof from;
  EXPECT_EQ(recvfrom(fd, buf, sizeof buf, MSG_PEEK, reinterpret_cast<sockaddr*>(&from), &fromlen), 3);
  EXPECT_EQ(recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromlen), 3);
  EXPECT_EQ(std::string(buf, 3), "one");
  EXPECT_EQ(from.sin_addr.s_addr, htonl(TCP_PEER));
  EXPECT_EQ(from.sin_port, htons(7));
  EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "two");
  EXPECT_EQ(recv(fd, buf, sizeof buf, 0), -1);
  EXPECT_EQ(stack_errno, E_WOULDBLOCK);
  close_socket(fd);
}

}  // namespace
}  // namespace kiwa
