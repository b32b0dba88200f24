// connect: the address checks, STREAM connections blocking and not, DGRAM
// association and its dissolving, RAW sockets, and how a connection that
// cannot be had is reported.
#include <gtest/gtest.h>

#include <cstring>

#include "bsd/connect.h"
#include "bsd/socket.h"
#include "bsd_fixture.h"
#include "core/fortify.h"
#include "core/hostid.h"
#include "diag/pcstat.h"
#include "platform/clock.h"
#include "support/link_wire.h"
#include "transport/pctcp.h"
#include "transport/ports.h"
#include "transport/sock_io.h"

namespace kiwa {
namespace {

using namespace kiwa_test;

class Connect : public bsd_fixture {};

// Takes a void pointer so that the tests can hand over things that are no sockaddr at all: null,
// bare numbers such as 16, or the middle of another structure.
const sockaddr* as_sa(const void* p) { return static_cast<const sockaddr*>(p); }

// Each row spoils one thing about an otherwise usable call and names the error it must give. The
// two checks after the loop are about the descriptor instead, so they pass a good address.
TEST_F(Connect, AddressesThatDoNotFit) {
  sockaddr_in good = address(TCP_PEER, TCP_PEER_PORT);
  // Zeroed apart from the family, so the sixteen bytes from sin6_port on read as an address of
  // family 0. That is what the AF_UNSPEC row passes, and 2 + 16 bytes still end inside the
  // structure's 28.
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  sockaddr_in other = good;
  other.sin_family = 1;
  const struct {
    const char* what;
    int type;
    const void* addr;
    int len;
    int err;
  } rows[] = {
      {"null", SOCK_STREAM, nullptr, 16, E_INVAL},
      {"15 bytes", SOCK_STREAM, &good, 15, E_INVAL},
      {"negative length", SOCK_DGRAM, &good, -16, E_INVAL},
      {"an AF_INET6 address", SOCK_STREAM, &six, sizeof six, E_AFNOSUPPORT},
      {"an unknown family", SOCK_DGRAM, &other, 16, E_AFNOSUPPORT},
      {"AF_UNSPEC on a stream", SOCK_STREAM, &six.sin6_port, 16, E_AFNOSUPPORT},
      {"a packet socket", SOCK_PACKET, &good, 16, E_AFNOSUPPORT},
      {"a low address", SOCK_STREAM, reinterpret_cast<const void*>(16), 16, E_FAULT},
      {"a wrapping address", SOCK_DGRAM, reinterpret_cast<const void*>(0xFFFFFFF8u), 16, E_FAULT},
      {"a wrapping length", SOCK_STREAM, &good, int(0x7FFFFFFF), E_FAULT},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    int s = socket(AF_INET, r.type, 0);
    ASSERT_GE(s, 3);
    // Cleared so that the number left by the row before cannot pass for this row's own.
    stack_errno = 0;
    // A wrapping length only wraps from the stack's upper addresses.
    if (r.len == int(0x7FFFFFFF) && reinterpret_cast<uintptr_t>(r.addr) < 0x80000001u) {
      // 0x80000001 + 0x7FFFFFFF is exactly 2^32, so from any lower base the end of the range does
      // not wrap and E_FAULT could not be expected. The socket still has to be closed before the
      // row is skipped.
      close_socket(s);
      continue;
    }
    EXPECT_EQ(connect(s, as_sa(r.addr), r.len), -1);
    EXPECT_EQ(stack_errno, r.err);
    // A refused address must leave no trace on the record: neither a stored peer, which would turn
    // the next connect into E_ISCONN, nor a local binding.
    EXPECT_EQ(record_of(s)->remote_addr, nullptr);
    EXPECT_EQ(record_of(s)->local_addr, nullptr);
    close_socket(s);
  }
  // A number with no descriptor behind it gives E_BADF, while 1, a descriptor that is not a
  // socket, gives E_NOTSOCK.
  EXPECT_EQ(connect(4321, as_sa(&good), 16), -1);
  EXPECT_EQ(stack_errno, E_BADF);
  EXPECT_EQ(connect(1, as_sa(&good), 16), -1);
  EXPECT_EQ(stack_errno, E_NOTSOCK);
}

TEST_F(Connect, AnAfInet6SocketNeeds28Bytes) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  Socket* sk = record_of(s);
  sk->family = AF_INET6;   // no IPv6 socket can be made yet: the record is made one
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  EXPECT_EQ(_sock_check_addr(sk, as_sa(&six), 16), -1);
  EXPECT_EQ(stack_errno, E_INVAL);
  // 27 and 28 are the two sides of the limit; 16, enough for an AF_INET address, is already
  // refused above.
  EXPECT_EQ(_sock_check_addr(sk, as_sa(&six), 27), -1);
  EXPECT_EQ(_sock_check_addr(sk, as_sa(&six), 28), 0);
  // Put back before the close, so that the socket is torn down as the AF_INET one it was created
  // as.
  sk->family = AF_INET;
  close_socket(s);
}

TEST_F(Connect, MulticastPeersOnlyForDatagrams) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(connect_to(s, ip4(224, 0, 0, 1), 80), -1);
  EXPECT_EQ(stack_errno, E_INVAL);
  // A second address, near the top of the 224 to 239 range, shows that the whole multicast block
  // is refused for streams and not just 224.0.0.1.
  EXPECT_EQ(connect_to(s, ip4(239, 255, 255, 250), 80), -1);
  EXPECT_EQ(stack_errno, E_INVAL);
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_EQ(connect_to(u, ip4(224, 0, 0, 1), 5000), 0) << stack_errno;
  for (int fd : {s, u}) close_socket(fd);
}

TEST_F(Connect, ABlockingConnectWaitsForTheConnection) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect_to(s), 0) << stack_errno;
  Socket* sk = record_of(s);
  EXPECT_EQ(sk->state_bits, SS_CONNECTED);
  EXPECT_EQ(sk->tcp->state, ESTAB);
  EXPECT_TRUE(sk->tcp->local_flags & SOCK_LF_NO_INACTIVITY);
  // This flag belongs to the non-blocking connect, where the test further down expects it set; a
  // blocking one must not carry it.
  EXPECT_FALSE(sk->tcp->local_flags & SOCK_LF_KEEP_ON_TIMEOUT);
  EXPECT_EQ(sk->tcp->max_rx_data, 16384 - 1);   // TCP.RECV_WIN bytes of buffer of its own
  EXPECT_EQ(sk->tcp->icmp_notify != nullptr, true);
  // Bound on the way: the host's address and a port of its own.
  auto* local = reinterpret_cast<const sockaddr_in*>(sk->local_addr);
  auto* remote = reinterpret_cast<const sockaddr_in*>(sk->remote_addr);
  EXPECT_EQ(local->sin_family, AF_INET);
  EXPECT_EQ(ntohl(local->sin_addr.s_addr), TCP_OWN);
  EXPECT_EQ(ntohs(local->sin_port), sk->tcp->own_port);
  EXPECT_TRUE(localport_in_use(sk->tcp->own_port, 1));
  EXPECT_EQ(ntohl(remote->sin_addr.s_addr), TCP_PEER);
  EXPECT_EQ(ntohs(remote->sin_port), TCP_PEER_PORT);
  // The stored peer alone decides this: an established stream cannot be connected again, even to
  // the same address.
  EXPECT_EQ(connect_to(s), -1);
  EXPECT_EQ(stack_errno, E_ISCONN);
  close_socket(s);
}

// One way for a blocking connect to fail: how the peer treats a SYN, whom to call, the wait
// allowed in seconds, the error expected and the longest time in milliseconds the call may take.
struct failure {
  const char* what;
  syn_answer answer;
  uint32_t peer;
  int sockdelay;
  int err;
  uint32_t longest_ms;
};

TEST_F(Connect, ConnectionsThatCannotBeHad) {
  const failure rows[] = {
      {"refused", syn_answer::refuse, TCP_PEER, 30, E_CONNREFUSED, 200},
      {"nobody answers ARP", syn_answer::accept, ip4(10, 0, 0, 77), 30, E_HOSTUNREACH, 30000},
      {"SYNs are dropped", syn_answer::ignore, TCP_PEER, 2, E_TIMEDOUT, 2600},
  };
  for (const failure& r : rows) {
    SCOPED_TRACE(r.what);
    on_syn = r.answer;
    cfg_sockdelay = r.sockdelay;
    arp_requests = 0;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // Time is read from the emulated clock in nanoseconds, so the limits hold however slow the
    // test machine is. The dropped-SYN row waits 2 s and may take 2600 ms, which leaves 600 ms for
    // the stack to notice.
    uint64_t t0 = emu::now_ns();
    EXPECT_EQ(connect_to(s, r.peer, TCP_PEER_PORT), -1);
    EXPECT_EQ(stack_errno, r.err);
    EXPECT_LE((emu::now_ns() - t0) / 1000000u, r.longest_ms);
    Socket* sk = record_of(s);
    EXPECT_EQ(sk->state_bits & (SS_CONNECTED | SS_CONNECTING), 0u);
    // Without an ARP reply the failure is also kept on the socket itself: the pending error, the
    // closed bit and the text of the TCP layer.
    if (r.err == E_HOSTUNREACH) {
      EXPECT_GE(arp_requests, 1);
      EXPECT_EQ(sk->pending_errno, E_HOSTUNREACH);
      EXPECT_TRUE(sk->state_bits & SS_CLOSED);
      EXPECT_STREQ(sock_error_text(sk->tcp), "No ARP reply");
    }
    // The peer stays stored: a second connect is refused.
    EXPECT_EQ(connect_to(s, r.peer, TCP_PEER_PORT), -1);
    EXPECT_EQ(stack_errno, E_ISCONN);
    // Read before the close, because the record and its local address are gone by the time the
    // port is looked up again.
    uint16_t port = ntohs(reinterpret_cast<sockaddr_in*>(sk->local_addr)->sin_port);
    EXPECT_EQ(close_socket(s), 0);
    run_for(r.err == E_CONNREFUSED ? 3500 : 121000);   // 3 s after a reset, else 120 s
    EXPECT_EQ(record_of(s), nullptr);
    EXPECT_FALSE(localport_in_use(port, 1));
  }
}

TEST_F(Connect, AnOpenThatFailsAtOnceGivesItsError) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  // The host's own address passes the address checks but is turned down when the connection is
  // opened, after the socket has been bound. So there is already a local port to give back.
  EXPECT_EQ(connect_to(s, TCP_OWN, 80), -1);
  EXPECT_EQ(stack_errno, E_INVAL);   // "Illegal destination"
  uint16_t port = ntohs(reinterpret_cast<sockaddr_in*>(record_of(s)->local_addr)->sin_port);
  EXPECT_TRUE(localport_in_use(port, 1));
  close_socket(s);
  run_for(121000);
  EXPECT_EQ(record_of(s), nullptr);
  EXPECT_FALSE(localport_in_use(port, 1));   // the port it was bound to goes back
}

// The non-blocking bit is set directly: the control calls come later.
TEST_F(Connect, NonBlockingInProgressThenAlreadyThenDone) {
  // With the SYN left unanswered the connection stays half made until the test itself answers it
  // below.
  on_syn = syn_answer::ignore;
  int s = socket(AF_INET, SOCK_STREAM, 0);
  Socket* sk = record_of(s);
  sk->state_bits |= SS_NONBLOCK;
  EXPECT_EQ(connect_to(s), -1);
  EXPECT_EQ(stack_errno, E_INPROGRESS);
  // The first call says E_INPROGRESS and leaves E_ALREADY behind as the answer for the calls that
  // come while the handshake is still open.
  EXPECT_EQ(sk->pending_errno, E_ALREADY);
  EXPECT_TRUE(sk->tcp->local_flags & SOCK_LF_KEEP_ON_TIMEOUT);
  run_for(100);
  // The SYN must have reached the wire by now, since the peer's answer below is made from it.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(connect_to(s), -1);
  EXPECT_EQ(stack_errno, E_ALREADY);
  EXPECT_EQ(sk->tcp->timeout, 0u);   // the layer's deadline governs now

  peer_accepts_last_syn();
  EXPECT_EQ(sk->tcp->state, ESTAB);
  run_for(600);   // the daemon sees it
  // The first connect after the handshake reports success once and clears the pending error; only
  // the one after that finds the socket connected and says E_ISCONN.
  EXPECT_EQ(connect_to(s), 0);
  EXPECT_EQ(sk->pending_errno, 0);
  EXPECT_EQ(connect_to(s), -1);
  EXPECT_EQ(stack_errno, E_ISCONN);
  close_socket(s);
}

// A blocking connect turns the same refusal into E_CONNREFUSED. Here the first call has returned
// before the reset comes in, so the error waits for the second call and has another number.
TEST_F(Connect, ANonBlockingConnectRefusedIsReportedNext) {
  on_syn = syn_answer::refuse;
  int s = socket(AF_INET, SOCK_STREAM, 0);
  record_of(s)->state_bits |= SS_NONBLOCK;
  EXPECT_EQ(connect_to(s), -1);
  EXPECT_EQ(stack_errno, E_INPROGRESS);
  run_for(100);
  EXPECT_EQ(connect_to(s), -1);
  EXPECT_EQ(stack_errno, E_CONNRESET);   // the reset is what the core reported
  close_socket(s);
}

TEST_F(Connect, DatagramSocketsAreAssociatedAndDissolved) {
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  // Taken with the socket made but not yet associated; after all the rounds below and the close,
  // no more than this may be in use.
  unsigned long heap = fortify_get_current();
  ASSERT_EQ(connect_to(u, TCP_PEER, 7), 0);
  Socket* sk = record_of(u);
  EXPECT_EQ(sk->state_bits, SS_CONNECTED);
  EXPECT_EQ(sk->udp->peer_port, 7);
  EXPECT_EQ(sk->udp->max_rx_data, 8192 - 1);
  EXPECT_EQ(connect_to(u, TCP_PEER, 9), -1);
  EXPECT_EQ(stack_errno, E_ISCONN);

  sockaddr unspec{};
  // Set by hand so that the dissolving can be seen to clear it.
  sk->state_bits |= SS_NO_SEND;
  // Dissolving returns -1 with E_AFNOSUPPORT although it has been done: the peer is gone and the
  // next connect is accepted. A caller cannot tell from the result alone.
  EXPECT_EQ(connect(u, &unspec, sizeof unspec), -1);
  EXPECT_EQ(stack_errno, E_AFNOSUPPORT);
  EXPECT_EQ(sk->remote_addr, nullptr);
  EXPECT_EQ(sk->state_bits & SS_NO_SEND, 0u);
  uint16_t port = sk->udp->own_port;
  ASSERT_EQ(connect_to(u, TCP_PEER, 9), 0);
  EXPECT_EQ(sk->udp->peer_port, 9);
  EXPECT_EQ(sk->udp->own_port, port);   // the binding stays

  // Three more rounds, to ports 10, 11 and 12, so that an address or buffer not freed on
  // dissolving would add up in the heap check.
  for (int i = 0; i < 3; ++i) {
    connect(u, &unspec, sizeof unspec);
    connect_to(u, TCP_PEER, uint16_t(10 + i));
  }
  close_socket(u);
  run_for(600);
  EXPECT_EQ(record_of(u), nullptr);
  EXPECT_LE(fortify_get_current(), heap);
}

TEST_F(Connect, RawSocketsOnlyNoteThePeer) {
  int r = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  EXPECT_EQ(connect_to(r, TCP_PEER, 0), 0);
  // The created bit stays beside the connected one, whereas the datagram socket above ends with
  // SS_CONNECTED alone.
  EXPECT_EQ(record_of(r)->state_bits, SS_CREATED | SS_CONNECTED);
  EXPECT_EQ(connect_to(r, TCP_PEER, 0), -1);
  EXPECT_EQ(stack_errno, E_ISCONN);
  EXPECT_TRUE(wire_sent().empty());
  close_socket(r);
}

}  // namespace
}  // namespace kiwa
