// The input side of raw and packet sockets and the ICMP errors of the
// native sockets, with datagrams and frames from the wire.
#include <gtest/gtest.h>

#include <cstring>

#include "bsd/raw_input.h"
#include "bsd/socket.h"
#include "bsd_fixture.h"
#include "core/bounded.h"
#include "link/pcqueue.h"
#include "link/pcsed.h"
#include "platform/backend_wire.h"
#include "support/ip4_frames.h"
#include "support/link_wire.h"
#include "support/udp_frames.h"
#include "transport/pcbuf.h"

namespace kiwa {
namespace {

using namespace kiwa_test;

class RawInput : public bsd_fixture {
 public:
  // The datagram arrives from the peer; the stack takes it in.
  void arrives(const bytes& datagram) {
    bytes f = eth_frame(_eth_own_mac, TCP_PEER_MAC, 0x0800, datagram);
    emu::wire_inject(f.data(), f.size());
    run_for(20);
  }
  // What a raw socket's receive gives, header first; empty when nothing waits.
  bytes next(int fd) {
    record_of(fd)->state_bits |= SS_NONBLOCK;
    bytes got(70000);
    int n = recv(fd, got.data(), int(got.size()), 0);
    got.resize(n > 0 ? size_t(n) : 0);
    return got;
  }
  static bytes echo(uint8_t type, uint32_t number, size_t len = 16) {
    ip4_fields f;
    f.src = TCP_PEER;
    f.dst = TCP_OWN;
    return ip4_datagram(f, icmp_echo(type, 0x77, number, pattern(len, uint8_t(number))));
  }
  static bytes udp_to(uint16_t port, const bytes& data) {
    udp_addressing a;
    a.src = TCP_PEER;
    a.dst = TCP_OWN;
    a.sport = 5000;
    a.dport = port;
    return udp_datagram(a, data);
  }
  int echo_replies() {
    int n = 0;
    for (const bytes& f : frames()) {
      sent_ip4 ip = parse_sent(f);
      if (ip.ok && ip.proto == 1 && ip.payload.size() >= 8 && ip.payload[0] == 0) ++n;
    }
    return n;
  }
};

TEST_F(RawInput, EachSocketTakesTheProtocolsItAskedFor) {
  int icmp = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  int udp = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
  int any = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  ASSERT_GE(any, 3);
  const bytes reply = echo(0, 1), datagram = udp_to(9999, text("to nobody"));
  arrives(reply);
  arrives(datagram);
  EXPECT_EQ(next(icmp), reply);
  EXPECT_EQ(next(icmp), bytes{});
  EXPECT_EQ(next(udp), datagram);
  EXPECT_EQ(next(udp), bytes{});
  EXPECT_EQ(next(any), reply);
  EXPECT_EQ(next(any), datagram);
  for (int fd : {icmp, udp, any}) close_socket(fd);
}

// Padding after the datagram is no part of it; a total beyond the frame is
// a lie IPv4 input refuses before any socket sees it.
TEST_F(RawInput, OnlyTheBytesTheDatagramHas) {
  int r = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  bytes d = echo(0, 2, 30);
  bytes padded = d;
  padded.resize(d.size() + 40, 0xEE);
  arrives(padded);
  EXPECT_EQ(next(r), d);
  bytes liar = echo(0, 3, 30);
  put_total_length(liar, uint16_t(liar.size() + 100));
  arrives(liar);
  EXPECT_EQ(next(r), bytes{});

  // A header that claims more than the datagram IPv4 input held is cut to
  // what was held.
  Socket* sk = record_of(r);
  bytes held = echo(0, 4, 30);
  put_total_length(held, 1000);
  EXPECT_EQ(_sock_raw4_input(held.data(), unsigned(held.size())), 1);
  raw_ip4_record* rec = raw_ip4_oldest(sk->raw4);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(bytes(rec->data, rec->data + held.size() - 20), bytes(held.begin() + 20, held.end()));
  EXPECT_EQ(rec->data[held.size() - 20], 0);   // nothing copied past it
  // Shorter than a header: nothing to store.
  EXPECT_EQ(_sock_raw4_input(held.data(), 19), 0);
  close_socket(r);
}

TEST_F(RawInput, AFullChainDropsForThatSocketOnly) {
  int full = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  int drained = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  frames();
  std::vector<bytes> sent;
  for (uint32_t i = 0; i < 6; ++i) {
    sent.push_back(echo(8, 100 + i));
    arrives(sent.back());
    EXPECT_EQ(next(drained), sent.back()) << i;
  }
  // The stack answered every request, the sixth too.
  EXPECT_EQ(echo_replies(), 6);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(next(full), sent[i]) << i;
  EXPECT_EQ(next(full), bytes{});
  close_socket(full);
  close_socket(drained);
}

TEST_F(RawInput, AReassembledDatagramArrivesWhole) {
  int r = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  ip4_fields f;
  f.src = TCP_PEER;
  f.dst = TCP_OWN;
  f.id = 0x4321;
  const bytes message = icmp_echo(0, 0x77, 9, pattern(3000, 5));
  for (const bytes& piece : ip4_fragments(f, message, 1480)) arrives(piece);
  bytes got = next(r);
  ASSERT_EQ(got.size(), 20 + message.size());
  EXPECT_EQ(get_be16(got.data() + 2), got.size());
  EXPECT_EQ(bytes(got.begin() + 20, got.end()), message);
  close_socket(r);
}

// --- Packet sockets --------------------------------------------------------------

int hook_calls;
int earlier_hook(const uint8_t*) {
  ++hook_calls;
  return 1;
}

class PacketInput : public bsd_fixture {
 public:
  bytes frame(uint8_t seed, size_t len) {
    bytes f = pattern(len, seed);
    std::memcpy(f.data(), _eth_own_mac, 6);
    f[12] = 0x88;   // a type nobody handles
    f[13] = 0xB5;
    return f;
  }
  void arrives(const bytes& f) {
    emu::wire_inject(f.data(), f.size());
    run_for(20);
  }
  static bytes slot(const Socket* sk, unsigned i) {
    const uint8_t* s = reinterpret_cast<const uint8_t*>(sk->pkt_queue->buf_start) + i * SOCK_PKTQ_SLOT_SIZE;
    return bytes(s + 2, s + 2 + get_mem16(s));
  }
};

TEST_F(PacketInput, EveryRingGetsTheFrameThenTheHookBeforeThem) {
  hook_calls = 0;
  _eth_capture_hook = earlier_hook;
  int a = socket(AF_PACKET, SOCK_PACKET, 0);
  int b = socket(AF_PACKET, SOCK_PACKET, 0);
  ASSERT_GE(b, 3);
  const bytes f = frame(1, 60);
  arrives(f);
  for (int fd : {a, b}) {
    ASSERT_EQ(pktq_queued(record_of(fd)->pkt_queue), 1) << fd;
    EXPECT_EQ(slot(record_of(fd), 0), f) << fd;
  }
  EXPECT_EQ(hook_calls, 1);
  // A shorter frame after it: its own length, nothing of the one before.
  const bytes g = frame(2, 42);
  arrives(g);
  EXPECT_EQ(slot(record_of(a), 1), g);
  EXPECT_EQ(hook_calls, 2);
  close_socket(a);
  close_socket(b);
  EXPECT_EQ(_eth_capture_hook, &earlier_hook);
  _eth_capture_hook = nullptr;
}

// A frame no ring takes still reaches the hook from before.
TEST_F(PacketInput, FullAndDamagedRings) {
  hook_calls = 0;
  _eth_capture_hook = earlier_hook;
  int p = socket(AF_PACKET, SOCK_PACKET, 0);
  Socket* sk = record_of(p);
  output_capture out;
  // One slot stays free: nine frames fill the ring.
  for (uint8_t i = 0; i < 10; ++i) arrives(frame(i, 64));
  EXPECT_EQ(pktq_queued(sk->pkt_queue), 9);
  EXPECT_EQ(sk->pkt_queue->drop_count, 1u);
  EXPECT_TRUE(out.contains("SOCK_PACKET drops 1\n")) << out.text();
  EXPECT_EQ(hook_calls, 10);

  uint8_t* s = reinterpret_cast<uint8_t*>(sk->pkt_queue->buf_start);
  s[SOCK_PKTQ_SLOT_SIZE * 3 - 1] ^= 0xFF;   // the third slot's end marker
  arrives(frame(20, 64));
  EXPECT_TRUE(out.contains("SOCK_PACKET queue munged, fd " + std::to_string(p) + "\n")) << out.text();
  EXPECT_EQ(pktq_queued(sk->pkt_queue), 0);
  EXPECT_EQ(hook_calls, 11);
  close_socket(p);
  _eth_capture_hook = nullptr;
}

// A frame whose source tells no length is not stored as a guess.
TEST_F(PacketInput, AFrameOfUnknownLengthIsNotStored) {
  int p = socket(AF_PACKET, SOCK_PACKET, 0);
  Socket* sk = record_of(p);
  static bytes held;
  held = frame(3, 70);
  _eth_frame_source_hook = [](uint16_t* type) -> uint8_t* {
    if (held.empty()) return nullptr;
    *type = net16(0x88B5);
    static bytes out;
    out = held;
    held.clear();
    return out.data();
  };
  run_for(20);
  _eth_frame_source_hook = nullptr;
  EXPECT_EQ(pktq_queued(sk->pkt_queue), 0);
  close_socket(p);
}

// --- ICMP errors ------------------------------------------------------------------

class IcmpErrors : public bsd_fixture {
 public:
  // The peer's ICMP error quoting what the stack sent from `sport` to `dport`.
  void error_for(uint8_t type, uint8_t code, uint16_t sport, uint16_t dport) {
    udp_addressing a;
    a.src = TCP_OWN;
    a.dst = TCP_PEER;
    a.sport = sport;
    a.dport = dport;
    // The whole datagram quoted, as Linux does.
    const bytes quoted = udp_datagram(a, text("a datagram of ours"));
    bytes rest(4 + quoted.size(), 0);
    std::memcpy(rest.data() + 4, quoted.data(), quoted.size());
    ip4_fields f;
    f.src = TCP_PEER;
    f.dst = TCP_OWN;
    bytes d = ip4_datagram(f, icmp_message(type, code, rest));
    bytes frame = eth_frame(_eth_own_mac, TCP_PEER_MAC, 0x0800, d);
    emu::wire_inject(frame.data(), frame.size());
    run_for(20);
  }
};

TEST_F(IcmpErrors, APortUnreachableMarksTheConnectedDatagramSocket) {
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(connect_to(u, TCP_PEER, 7), 0);
  Socket* sk = record_of(u);
  const uint16_t port = sk->udp->own_port;
  error_for(3, 3, uint16_t(port + 1), 7);   // another socket's datagram
  EXPECT_EQ(sk->state_bits & SS_ERROR_RECVD, 0u);
  error_for(3, 3, port, 7);
  EXPECT_TRUE(sk->state_bits & SS_ERROR_RECVD);
  EXPECT_EQ(sk->pending_errno, E_HOSTUNREACH);
  char buf[8];
  sk->state_bits |= SS_NONBLOCK;
  EXPECT_EQ(recv(u, buf, sizeof buf, 0), -1);
  EXPECT_EQ(stack_errno, E_CONNREFUSED);
  close_socket(u);

  u = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(connect_to(u, TCP_PEER, 7), 0);
  error_for(3, 0, record_of(u)->udp->own_port, 7);
  EXPECT_EQ(record_of(u)->pending_errno, E_NETUNREACH);
  close_socket(u);
}

TEST_F(IcmpErrors, TheErrorByTypeAndCode) {
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(connect_to(u, TCP_PEER, 7), 0);
  Socket* sk = record_of(u);
  const struct {
    uint8_t type, code;
    int err;   // 0: nothing marked
  } rows[] = {{3, 0, E_NETUNREACH}, {3, 6, E_NETUNREACH}, {3, 9, E_NETUNREACH}, {3, 1, E_HOSTUNREACH},
              {3, 3, E_HOSTUNREACH}, {3, 13, E_HOSTUNREACH}, {12, 0, E_CONNREFUSED}, {11, 0, 0},
              {5, 1, 0}, {4, 0, 0}, {200, 0, 0}};
  for (const auto& r : rows) {
    sk->state_bits &= ~SS_ERROR_RECVD;
    sk->pending_errno = 0;
    icmp_callback(sk->udp, r.type, r.code);
    EXPECT_EQ(sk->pending_errno, r.err) << int(r.type) << "/" << int(r.code);
    EXPECT_EQ((sk->state_bits & SS_ERROR_RECVD) != 0, r.err != 0) << int(r.type) << "/" << int(r.code);
  }
  // A native socket no record owns marks nothing.
  _udp_Socket stranger{};
  stranger.proto_kind = PROTO_KIND_UDP;
  sk->pending_errno = 0;
  icmp_callback(&stranger, 3, 3);
  EXPECT_EQ(sk->pending_errno, 0);
  close_socket(u);
}

TEST_F(IcmpErrors, AStreamIsMarkedOnlyAtItsErrorLimit) {
  int s = connected_stream();
  Socket* sk = record_of(s);
  _tcp_Socket* t = sk->tcp;
  t->icmp_err_limit = 3;
  t->icmp_err_count = 2;
  icmp_callback(t, 3, 1);
  EXPECT_EQ(sk->pending_errno, 0);
  t->icmp_err_count = 3;
  icmp_callback(t, 12, 0);   // a parameter problem never marks a stream
  EXPECT_EQ(sk->pending_errno, 0);
  icmp_callback(t, 3, 1);
  EXPECT_EQ(sk->pending_errno, E_HOSTUNREACH);
  EXPECT_TRUE(sk->state_bits & SS_ERROR_RECVD);
  close_socket(s);
}

}  // namespace
}  // namespace kiwa
