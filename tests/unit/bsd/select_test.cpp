// select: time-outs short, zero and long, the standard descriptors, what
// each kind of socket is ready for, descriptors without a socket, the sets
// written back, and a non-blocking connect seen through.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "bsd/socket.h"
#include "bsd_fixture.h"
#include "platform/clock.h"
#include "platform/dos.h"
#include "platform/fsext.h"
#include "transport/pctcp.h"

namespace kiwa {
namespace {

using namespace kiwa_test;

class Select : public bsd_fixture {
 public:
  uint64_t ms_since(uint64_t t0) { return (emu::now_ns() - t0) / 1000000u; }
  int connected_dgram() {
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(connect_to(u, TCP_PEER, 7), 0) << stack_errno;
    return u;
  }
};

fd_set set_of(std::initializer_list<int> fds) {
  fd_set s{};
  for (int fd : fds) KIWA_FD_SET(fd, &s);
  return s;
}

TEST_F(Select, NothingToExamineWaitsTheTimeOut) {
  fd_set rd = set_of({7});
  timeval tv{1, 0};
  uint64_t t0 = emu::now_ns();
  EXPECT_EQ(kiwa::select(0, &rd, nullptr, nullptr, &tv), 0);
  EXPECT_GE(ms_since(t0), 1000u);
  EXPECT_LE(ms_since(t0), 1100u);
  EXPECT_TRUE(KIWA_FD_ISSET(7, &rd));   // beyond the count: left alone
  // Microseconds of a second or more are seconds.
  tv = {0, 1500000};
  t0 = emu::now_ns();
  EXPECT_EQ(kiwa::select(0, nullptr, nullptr, nullptr, &tv), 0);
  EXPECT_GE(ms_since(t0), 1500u);
  EXPECT_LE(ms_since(t0), 1600u);
}

TEST_F(Select, AZeroTimeOutPolls) {
  int u = connected_dgram();
  fd_set rd = set_of({u}), wr = set_of({u});
  timeval tv{0, 0};
  uint64_t t0 = emu::now_ns();
  EXPECT_EQ(kiwa::select(u + 1, &rd, &wr, nullptr, &tv), 1);
  EXPECT_EQ(emu::now_ns(), t0);
  EXPECT_FALSE(KIWA_FD_ISSET(u, &rd));
  EXPECT_TRUE(KIWA_FD_ISSET(u, &wr));
  rd = set_of({u});
  EXPECT_EQ(kiwa::select(u + 1, &rd, nullptr, nullptr, &tv), 0);
  EXPECT_FALSE(KIWA_FD_ISSET(u, &rd));
  close_socket(u);
}

// The longest time-out lies ahead of now: select waits for the datagram and
// tells how much of the time-out is left.
TEST_F(Select, ALongTimeOutWaits) {
  int u = connected_dgram();
  uint64_t t0 = emu::now_ns();
  bool sent = false;
  on_yield = [&] {
    if (!sent && ms_since(t0) >= 2000) {
      sent = true;
      peer_udp(7, record_of(u)->udp->own_port, text("late"));
    }
  };
  fd_set rd = set_of({u});
  timeval tv{0x7FFFFFFF, 0};
  EXPECT_EQ(kiwa::select(u + 1, &rd, nullptr, nullptr, &tv), 1);
  EXPECT_GE(ms_since(t0), 2000u);
  EXPECT_TRUE(KIWA_FD_ISSET(u, &rd));
  EXPECT_GE(tv.tv_sec, 0x7FFFFFFF - 3);
  EXPECT_LT(tv.tv_sec, 0x7FFFFFFF);
  EXPECT_GE(tv.tv_usec, 0);
  EXPECT_LT(tv.tv_usec, 1000000);
  close_socket(u);
}

TEST_F(Select, BadArguments) {
  timeval tv{0, -1};
  EXPECT_EQ(kiwa::select(1, nullptr, nullptr, nullptr, &tv), -1);
  EXPECT_EQ(stack_errno, E_INVAL);
  tv = {-1, 0};
  EXPECT_EQ(kiwa::select(1, nullptr, nullptr, nullptr, &tv), -1);
  EXPECT_EQ(stack_errno, E_INVAL);
  tv = {0, 0};
  EXPECT_EQ(kiwa::select(-1, nullptr, nullptr, nullptr, &tv), -1);
  EXPECT_EQ(stack_errno, E_INVAL);
  EXPECT_EQ(kiwa::select(1, reinterpret_cast<fd_set*>(uintptr_t(16)), nullptr, nullptr, &tv), -1);
  EXPECT_EQ(stack_errno, E_FAULT);
  EXPECT_EQ(kiwa::select(1, nullptr, nullptr, nullptr, reinterpret_cast<timeval*>(uintptr_t(16))), -1);
  EXPECT_EQ(stack_errno, E_FAULT);
  // More than the sets hold: only descriptors 0 to 4999 are examined.
  fd_set wr = set_of({1, 4999});
  stack_errno = 0;
  EXPECT_EQ(kiwa::select(6000, nullptr, &wr, nullptr, &tv), 1);
  EXPECT_TRUE(KIWA_FD_ISSET(1, &wr));
  EXPECT_FALSE(KIWA_FD_ISSET(4999, &wr));
  EXPECT_EQ(stack_errno, E_BADF);   // told, not failed
}

TEST_F(Select, TheStandardDescriptors) {
  fd_set rd = set_of({0, 1, 2}), wr = set_of({0, 1, 2});
  timeval tv{0, 0};
  EXPECT_EQ(kiwa::select(3, &rd, &wr, nullptr, &tv), 2);
  EXPECT_FALSE(KIWA_FD_ISSET(0, &rd));
  EXPECT_FALSE(KIWA_FD_ISSET(1, &rd));
  EXPECT_FALSE(KIWA_FD_ISSET(2, &rd));
  EXPECT_FALSE(KIWA_FD_ISSET(0, &wr));
  EXPECT_TRUE(KIWA_FD_ISSET(1, &wr));
  EXPECT_TRUE(KIWA_FD_ISSET(2, &wr));
  // Input waiting on a pipe, and a key, make descriptor 0 readable; what
  // waits is not taken.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  dup2(p[0], 0);
  close(p[0]);
  rd = set_of({0});
  EXPECT_EQ(kiwa::select(1, &rd, nullptr, nullptr, &tv), 0);
  ASSERT_EQ(write(p[1], "x", 1), 1);
  for (int i = 0; i < 2; ++i) {
    rd = set_of({0});
    EXPECT_EQ(kiwa::select(1, &rd, nullptr, nullptr, &tv), 1);
    EXPECT_TRUE(KIWA_FD_ISSET(0, &rd));
  }
  char c;
  ASSERT_EQ(read(0, &c, 1), 1);
  close(p[1]);
  rd = set_of({0});
  EXPECT_EQ(kiwa::select(1, &rd, nullptr, nullptr, &tv), 0);   // at its end
  emu::key_push(0x1C0D);
  rd = set_of({0});
  EXPECT_EQ(kiwa::select(1, &rd, nullptr, nullptr, &tv), 1);
  EXPECT_TRUE(emu::key_waiting());
}

TEST_F(Select, WhatEachSocketIsReadyFor) {
  int t = connected_stream();
  int u = connected_dgram();
  int r = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  int p = socket(AF_PACKET, SOCK_DGRAM, 0);
  int unconnected = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{0, 0};
  auto ready = [&](int fd) {
    fd_set rd = set_of({fd}), wr = set_of({fd});
    int n = kiwa::select(fd + 1, &rd, &wr, nullptr, &tv);
    return (n < 0 ? -1 : 0) + (KIWA_FD_ISSET(fd, &rd) ? 1 : 0) + (KIWA_FD_ISSET(fd, &wr) ? 2 : 0);
  };
  EXPECT_EQ(ready(t), 2);
  EXPECT_EQ(ready(u), 2);
  EXPECT_EQ(ready(r), 2);
  EXPECT_EQ(ready(p), 2);
  EXPECT_EQ(ready(unconnected), 0);
  EXPECT_EQ(emu::fd_ready(t), 2);   // the run-time's readiness test asks select

  peer_sends(ACK | PSH, text("data"));
  peer_udp(7, record_of(u)->udp->own_port, text("datagram"));
  store_raw(record_of(r), bytes(28, 0x45));
  store_frame(record_of(p), bytes(60, 0xFF));
  for (int fd : {t, u, r, p}) EXPECT_EQ(ready(fd), 3) << fd;
  EXPECT_EQ(emu::fd_ready(t), 3);
  char buf[100];
  EXPECT_EQ(recv(t, buf, sizeof buf, 0), 4);
  EXPECT_EQ(ready(t), 2);
  // The peer's end: readable, to read it.
  peer_sends(ACK | FIN);
  EXPECT_EQ(ready(t), 3);
  EXPECT_EQ(recv(t, buf, sizeof buf, 0), 0);
  for (int fd : {t, u, r, p, unconnected}) close_socket(fd);
}

// Only the ready conditions stay in the caller's sets; a descriptor with no
// socket is told and skipped.
TEST_F(Select, TheSetsComeBackWithTheReadyOnly) {
  int u = connected_dgram();
  int other = connected_dgram();
  peer_udp(7, record_of(u)->udp->own_port, text("x"));
  tcp_tick(nullptr);
  fd_set rd = set_of({u, other, 4321}), wr = set_of({u}), ex = set_of({u});
  timeval tv{5, 0};
  stack_errno = 0;
  EXPECT_EQ(kiwa::select(4322, &rd, &wr, &ex, &tv), 2);
  EXPECT_EQ(stack_errno, E_BADF);
  EXPECT_TRUE(KIWA_FD_ISSET(u, &rd));
  EXPECT_FALSE(KIWA_FD_ISSET(other, &rd));
  EXPECT_FALSE(KIWA_FD_ISSET(4321, &rd));
  EXPECT_TRUE(KIWA_FD_ISSET(u, &wr));
  EXPECT_FALSE(KIWA_FD_ISSET(u, &ex));
  EXPECT_EQ(tv.tv_sec, 5);   // no time passed
  for (int fd : {u, other}) close_socket(fd);
}

// A non-blocking connect whose connection came up: select reports the
// socket writable, and the next connect answers 0 at once, also when the
// daemon has not been by since.
TEST_F(Select, ANonBlockingConnectSeenThrough) {
  on_syn = syn_answer::ignore;
  for (bool through_select : {true, false}) {
    SCOPED_TRACE(through_select ? "select" : "connect alone");
    int s = socket(AF_INET, SOCK_STREAM, 0);
    Socket* sk = record_of(s);
    sk->state_bits |= SS_NONBLOCK;
    EXPECT_EQ(connect_to(s), -1);
    EXPECT_EQ(stack_errno, E_INPROGRESS);
    run_for(100);
    fd_set wr = set_of({s});
    timeval tv{0, 0};
    EXPECT_EQ(kiwa::select(s + 1, nullptr, &wr, nullptr, &tv), 0);
    EXPECT_EQ(sk->pending_errno, E_ALREADY);
    peer_accepts_last_syn();
    ASSERT_EQ(sk->tcp->state, ESTAB);
    if (through_select) {
      wr = set_of({s});
      EXPECT_EQ(kiwa::select(s + 1, nullptr, &wr, nullptr, &tv), 1);
      EXPECT_TRUE(KIWA_FD_ISSET(s, &wr));
    } else {
      ASSERT_FALSE(sk->state_bits & SS_CONNECTED);   // the daemon has not been by
    }
    EXPECT_EQ(connect_to(s), 0) << stack_errno;
    EXPECT_TRUE(sk->state_bits & SS_CONNECTED);
    EXPECT_EQ(sk->pending_errno, 0);
    EXPECT_EQ(connect_to(s), -1);
    EXPECT_EQ(stack_errno, E_ISCONN);
    close_socket(s);
  }
}

}  // namespace
}  // namespace kiwa
