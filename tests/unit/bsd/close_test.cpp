// The run-time's file calls on socket descriptors, the close of a socket,
// and when its record and descriptor go.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "bsd/close.h"
#include "bsd/socket.h"
#include "bsd_fixture.h"
#include "core/fortify.h"
#include "transport/pctcp.h"

namespace kiwa {
namespace {

using namespace kiwa_test;

class Close : public bsd_fixture {
 protected:
  // The peer answers the stack's FIN with its own; the connection ends
  // through TIMEWT.
  void peer_closes_after_us() {
    run_for(50);
    auto fin = std::find_if(seen.begin(), seen.end(), [](const sent_tcp& s) { return s.flags & FIN; });
    ASSERT_NE(fin, seen.end()) << "no FIN";
    our_port = fin->sport;
    peer_ack = fin->seq + 1;
    peer_sends(FIN | ACK);
  }
};

TEST_F(Close, DupThenTwoCloses) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 3);
  EXPECT_EQ(kiwa::dup(s), s);
  EXPECT_EQ(record_of(s)->dup_count, 1);
  EXPECT_EQ(kiwa::close(s), 0);   // only the extra reference
  ASSERT_NE(record_of(s), nullptr);
  EXPECT_EQ(record_of(s)->dup_count, 0);
  EXPECT_EQ(kiwa::close(s), 0);
  EXPECT_EQ(record_of(s), nullptr);
  EXPECT_FALSE(host_fd_open(s));   // the descriptor went with the socket
}

TEST_F(Close, Dup2GivesANewUnconnectedSocketOfTheSameKind) {
  int s = connected_stream();
  int target = host_open_null();
  ASSERT_GT(target, s);
  int fresh = kiwa::dup2(s, target);
  ASSERT_GE(fresh, 3);
  EXPECT_NE(fresh, s);
  Socket* sk = record_of(fresh);
  ASSERT_NE(sk, nullptr);
  EXPECT_EQ(sk->family, AF_INET);
  EXPECT_EQ(sk->type, SOCK_STREAM);
  EXPECT_EQ(sk->protocol, IPPROTO_TCP);
  EXPECT_EQ(sk->state_bits, SS_CREATED);
  EXPECT_EQ(sk->remote_addr, nullptr);
  EXPECT_EQ(record_of(s)->state_bits & SS_CONNECTED, SS_CONNECTED);   // the first one stays

  // Onto another socket: that one is closed first.
  int other = socket(AF_INET, SOCK_DGRAM, 0);
  int third = kiwa::dup2(s, other);
  EXPECT_GE(third, 3);
  EXPECT_EQ(record_of(third)->type, SOCK_STREAM);
  if (third != other) {
    EXPECT_EQ(record_of(other), nullptr);
  }

  // Onto itself it stays what it is.
  EXPECT_EQ(kiwa::dup2(s, s), s);
  EXPECT_EQ(record_of(s)->state_bits & SS_CONNECTED, SS_CONNECTED);
  for (int fd : {fresh, third}) close_socket(fd);
}

TEST_F(Close, FstatWritesOnlyTheModeWord) {
  struct {
    int type, protocol, result;
  } rows[] = {{SOCK_STREAM, 0, 0}, {SOCK_DGRAM, 0, 0}, {SOCK_RAW, 1, 0}, {SOCK_RAW, 2, 0},
              {SOCK_RAW, 0, 0}, {SOCK_RAW, 89, -1}, {SOCK_PACKET, 0, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.type << "/" << r.protocol);
    int s = socket(AF_INET, r.type, r.protocol);
    ASSERT_GE(s, 3);
    struct stat st;
    std::memset(&st, 0x5A, sizeof st);
    struct stat want;
    std::memset(&want, 0x5A, sizeof want);
    want.st_mode = 0x10000;
    EXPECT_EQ(kiwa::fstat(s, &st), r.result);
    EXPECT_EQ(std::memcmp(&st, &want, sizeof st), 0);
    EXPECT_EQ(kiwa::fstat(s, nullptr), -1);
    EXPECT_EQ(stack_errno, E_FAULT);
    close_socket(s);
  }
}

// The run-time's calls on a socket reach the socket calls: an unconnected
// stream socket has nothing to read or write and is ready for neither; the
// control calls give the socket's answers, not the null device's.
TEST_F(Close, TheRuntimeCallsReachTheSocket) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  char buf[8] = {};
  const struct {
    const char* call;
    int (*run)(int fd, char* buf);
    int result, err;
  } rows[] = {
      {"read", [](int fd, char* b) { return kiwa::read(fd, b, 8); }, -1, E_NOTCONN},
      {"write", [](int fd, char* b) { return kiwa::write(fd, b, 8); }, -1, E_NOTCONN},
      {"ready", [](int fd, char*) { return emu::fd_ready(fd); }, 0, 0},
      {"fcntl", [](int fd, char*) { return kiwa::fcntl(fd, F_SETOWN); }, -1, E_SOCKTNOSUPPORT},
      {"ioctl", [](int fd, char*) { return kiwa::ioctl(fd, FIONREAD, nullptr); }, -1, E_FAULT},
  };
  for (const auto& r : rows) {
    stack_errno = 0;
    EXPECT_EQ(r.run(s, buf), r.result) << r.call;
    EXPECT_EQ(stack_errno, r.err) << r.call;
  }
  // Descriptors without a socket are the host's.
  int plain = host_open_null();
  EXPECT_EQ(kiwa::read(plain, buf, 8), 0);
  EXPECT_EQ(kiwa::write(plain, buf, 8), 8);
  EXPECT_EQ(kiwa::close(plain), 0);
  close_socket(s);
}

TEST_F(Close, DescriptorsWithoutASocket) {
  close_socket(socket(AF_INET, SOCK_DGRAM, 0));
  const struct {
    int fd, err;
  } rows[] = {{0, E_NOTSOCK}, {1, E_NOTSOCK}, {2, E_NOTSOCK}, {4321, E_BADF}, {-1, E_BADF}, {70000, E_BADF}};
  for (const auto& r : rows) {
    EXPECT_EQ(close_socket(r.fd), -1) << r.fd;
    EXPECT_EQ(stack_errno, r.err) << r.fd;
  }
  // A character device that is no socket.
  int tty = host_open_null();
  EXPECT_EQ(close_socket(tty), -1);
  EXPECT_EQ(stack_errno, E_NOTSOCK);
  host_close(tty);
}

TEST_F(Close, ClosingTwice) {
  int unbound = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(close_socket(unbound), 0);
  EXPECT_EQ(close_socket(unbound), -1);
  EXPECT_EQ(stack_errno, E_BADF);

  int s = connected_stream();
  EXPECT_EQ(close_socket(s), 0);
  ASSERT_NE(record_of(s), nullptr);   // kept until the connection is over
  EXPECT_EQ(close_socket(s), -1);
  EXPECT_EQ(stack_errno, E_BADF);
  EXPECT_EQ(kiwa::close(s), -1);
  EXPECT_EQ(stack_errno, E_BADF);
}

TEST_F(Close, AClosedConnectionIsDeleted120SecondsAfterTheClose) {
  int s = connected_stream();
  EXPECT_EQ(close_socket(s), 0);
  Socket* sk = record_of(s);
  EXPECT_EQ(sk->state_bits & (SS_CLOSED | SS_NO_SEND | SS_NO_RECV), SS_CLOSED | SS_NO_SEND | SS_NO_RECV);
  EXPECT_NE(sk->close_time, 0u);
  peer_closes_after_us();
  run_for(118000);
  EXPECT_EQ(record_of(s)->tcp->state, CLOSED);
  EXPECT_TRUE(sock_fd_in_use(s));
  EXPECT_TRUE(host_fd_open(s));   // the number stays taken
  run_for(3000);
  EXPECT_EQ(record_of(s), nullptr);
  EXPECT_FALSE(sock_fd_in_use(s));
  EXPECT_FALSE(host_fd_open(s));
}

TEST_F(Close, AResetAfterTheCloseShortensTheWaitTo3Seconds) {
  int s = connected_stream();
  close_socket(s);
  run_for(50);
  peer_sends(RST | ACK, {}, [&](tcp_fields& f) { f.ack = seen.back().seq + 1; });
  EXPECT_EQ(record_of(s)->linger_s, 3u);
  run_for(2000);
  EXPECT_NE(record_of(s), nullptr);
  run_for(1500);
  EXPECT_EQ(record_of(s), nullptr);
}

// A reset on a socket the program still holds ends the connection, not
// the socket: the number is the program's until it closes it.
TEST_F(Close, AResetSocketStaysUntilTheProgramClosesIt) {
  int s = connected_stream();
  peer_sends(RST | ACK);
  Socket* sk = record_of(s);
  EXPECT_EQ(sk->pending_errno, E_CONNRESET);
  EXPECT_EQ(sk->state_bits & SS_ERROR_RECVD, SS_ERROR_RECVD);
  run_for(10000);
  ASSERT_EQ(record_of(s), sk);
  EXPECT_EQ(close_socket(s), 0);
  run_for(2000);
  EXPECT_NE(record_of(s), nullptr);
  run_for(1500);
  EXPECT_EQ(record_of(s), nullptr);
}

TEST_F(Close, DatagramSocketsGoWhenTheProgramClosedThem) {
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(connect_to(u, TCP_PEER, 7), 0);
  Socket* sk = record_of(u);
  sk->state_bits |= SS_NO_SEND | SS_NO_RECV;   // as a refusal or MSG_EOR leaves it
  run_for(2000);
  EXPECT_EQ(record_of(u), sk);
  EXPECT_EQ(close_socket(u), 0);
  EXPECT_EQ(record_of(u), sk);
  run_for(600);
  EXPECT_EQ(record_of(u), nullptr);
}

// Whatever the program does, once its sockets are closed and their time is
// up, the host's descriptors and the heap are as before.
TEST_F(Close, NothingIsLeftBehind) {
  close_socket(socket(AF_INET, SOCK_DGRAM, 0));
  int fds = host_descriptors();
  unsigned long heap = fortify_get_current();

  int s = connected_stream();
  int d = kiwa::dup(s);
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  connect_to(u, TCP_PEER, 7);
  sockaddr unspec{};
  connect(u, &unspec, sizeof unspec);
  connect_to(u, TCP_PEER, 9);
  int r = socket(AF_INET, SOCK_RAW, 1);
  connect_to(r, TCP_PEER, 0);
  int p = socket(AF_PACKET, SOCK_RAW, 0);
  int fresh = kiwa::dup2(u, p);
  on_syn = syn_answer::refuse;
  int refused = socket(AF_INET, SOCK_STREAM, 0);
  connect_to(refused);
  EXPECT_EQ(stack_errno, E_CONNREFUSED);

  for (int fd : {d, s, u, r, fresh, refused}) EXPECT_EQ(kiwa::close(fd), 0) << fd;
  run_for(140000);   // the FIN goes unanswered: the connection ends by time-out
  EXPECT_EQ(sk_list, nullptr);
  EXPECT_EQ(host_descriptors(), fds);
  EXPECT_EQ(fortify_get_current(), heap);
}

}  // namespace
}  // namespace kiwa
